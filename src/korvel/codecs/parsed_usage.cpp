/*
 * Builds the usage block of a buffered response from parsed counts, taking the snapshot form and
 * then clearing its outcome.
 */
#include "korvel/codecs/parsed_usage.h"

#include "korvel/codecs/stream_frame.h"

namespace korvel::codecs {

metering::UsageV2 buffered_usage_from_parsed(const metering::ParsedUsage& usage) {
  metering::UsageV2 out = usage_from_snapshot(usage, 0);
  // The outcome is left empty so that the call body can set it; usage_from_snapshot may have
  // filled one in.
  out.outcome.reset();
  return out;
}

}  // namespace korvel::codecs
