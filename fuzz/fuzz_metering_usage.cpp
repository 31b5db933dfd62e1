// Usage parsers and cache-read classifiers over arbitrary JSON documents:
// they never fail, every observation they give is an allowed origin pair,
// and each parser's own observation equals the whole-body one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/base/strings.h"
#include "korvel/json/document.h"
#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage.h"

namespace m = korvel::metering;

// Only valid UTF-8 that parses as a document reaches the checks below; any other input returns 0
// at once, so every check runs on a real root element.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvel::is_valid_utf8(text)) return 0;
  auto parsed = korvel::json::Document::parse(text);
  if (!parsed.ok()) return 0;
  const korvel::json::Element e = parsed->root();
  // An observation passes only when its source is origin_usage and is_allowed_cache_read_pair
  // accepts it.
  const auto origin_ok = [](const m::CacheReadObservation& o) {
    return o.source == m::CacheReadSource::origin_usage && m::is_allowed_cache_read_pair(o);
  };
  // Each dialect index from 0 to kUsageDialectCount - 1 is cast to UsageDialect and run on the
  // same element: the parser's observation must be allowed and equal the standalone classifier's,
  // and a parsed usage must carry that same observation.
  for (std::size_t d = 0; d < m::kUsageDialectCount; ++d) {
    const auto dialect = static_cast<m::UsageDialect>(d);
    const m::DialectUsage r = m::parse_usage_for_dialect(dialect, e);
    if (!origin_ok(r.observation) || r.observation != m::classify_cache_read(dialect, e)) std::abort();
    if (r.usage && r.usage->cache_read_observation != r.observation) std::abort();
    // The stream-chunk classifier may return nothing; only an observation it does return is
    // checked.
    if (auto chunk = m::classify_stream_chunk_cache_read(dialect, e); chunk && !origin_ok(*chunk)) std::abort();
  }
  // Each built-in slug's parser may leave the observation empty, and only a present one is
  // checked.
  for (const char* slug : {"openai", "responses", "anthropic", "gemini", "cohere", "ollama", "bedrock"}) {
    const m::ParsedUsage u = m::parse_builtin_usage(slug, e);
    if (u.cache_read_observation && !origin_ok(*u.cache_read_observation)) std::abort();
  }
  (void)m::check_chat_usage_consistency(e);

  // Any observation that reads from the body's value must survive to_value and a second read
  // unchanged.
  const korvel::json::Value v = e.to_value();
  if (auto o = m::cache_read_observation_from_value(v); o.ok()) {
    auto back = m::cache_read_observation_from_value(m::cache_read_observation_to_value(*o));
    if (!back.ok() || *back != *o) std::abort();
  }
  return 0;
}
