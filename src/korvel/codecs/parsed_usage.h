// The usage block that a buffered native decoder builds from the counts the
// transport's usage parser read out of the same response body.
//
// Pure function; any thread.
#pragma once

#include "korvel/metering/usage.h"
#include "korvel/metering/usage_v2.h"

namespace korvel::codecs {

// Counters copied; the observation only when it is an allowed pair;
// reasoning_tokens only when not 0; reasoning_included copied; durations
// copied with source origin; completeness final, basis provider_reported,
// attempts 0, no outcome and no upstream request id (the call body sets
// attempts and outcome). Audio and prediction counters stay absent.
metering::UsageV2 buffered_usage_from_parsed(const metering::ParsedUsage& usage);

}  // namespace korvel::codecs
