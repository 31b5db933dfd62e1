// The cache-read observation: whether, and from where, a call's prompt-cache
// read count was observed, next to the counts themselves.
//
// Everything here is a pure function or a plain value: any thread may call
// it without locks (the classifiers read a document as its own threads rule
// says), nothing allocates except the value and text forms (and the sorted
// index a document builds on a look-up in a large object), and nothing fails
// except the readers of text and value forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/value.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage_dialect.h"

namespace korvel::metering {

// Declaration order is the number; text forms are the value names.
enum class CacheReadStatus : std::uint8_t {
  reported = 0,     // counter present and valid
  absent = 1,       // container or counter not present
  malformed = 2,    // present but of the wrong type or out of range
  unsupported = 3,  // declared not to exist for this call
};

enum class CacheReadSource : std::uint8_t {
  origin_usage = 0,         // the origin's usage object
  caller_supplied = 1,      // given by the caller with the counts
  explicit_capability = 2,  // stated from a declared capability
};

// The statuses an origin's usage object can yield. A separate type so that
// origin_cache_read_observation cannot be handed `unsupported`: the
// combination (origin_usage, unsupported) is not expressible through it.
enum class OriginCacheReadStatus : std::uint8_t {
  reported = 0,
  absent = 1,
  malformed = 2,
};

constexpr CacheReadStatus to_cache_read_status(OriginCacheReadStatus s) noexcept {
  return static_cast<CacheReadStatus>(s);
}

struct CacheReadObservation {
  CacheReadStatus status = CacheReadStatus::absent;
  CacheReadSource source = CacheReadSource::origin_usage;
  friend bool operator==(const CacheReadObservation&, const CacheReadObservation&) = default;
};

// Calls of one aggregate row by coverage class; the five always add up to
// the row's number of calls.
struct CacheReadCoverage {
  std::uint64_t reported = 0;
  std::uint64_t absent = 0;
  std::uint64_t malformed = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t unknown = 0;
  friend bool operator==(const CacheReadCoverage&, const CacheReadCoverage&) = default;
};

// Counters read from provider bodies above this are implausible and read as 0.
inline constexpr std::uint64_t MAX_PLAUSIBLE_USAGE_COUNT = 50'000'000'000ULL;

// The value of a valid usage counter: an unsigned-integer JSON number of at
// most MAX_PLAUSIBLE_USAGE_COUNT (so not -1, -0, 5.0, 1e3 or "12"). A missing
// value and every other value give nullopt.
std::optional<std::uint64_t> valid_usage_counter(json::Element value) noexcept;

// True for exactly five pairs: origin_usage with reported/absent/malformed,
// caller_supplied with reported, explicit_capability with unsupported.
bool is_allowed_cache_read_pair(CacheReadObservation observation) noexcept;

// (origin_usage, status). Always an allowed pair.
constexpr CacheReadObservation origin_cache_read_observation(OriginCacheReadStatus status) noexcept {
  return CacheReadObservation{to_cache_read_status(status), CacheReadSource::origin_usage};
}

// Whole-body (or usage-holder) classification for one dialect; the source is
// always origin_usage. `value` is only read during the call; a missing value
// classifies as JSON null does.
CacheReadObservation classify_cache_read(UsageDialect dialect, json::Element value);

// One stream chunk (an SSE data payload or an NDJSON line): nullopt when the
// chunk does not carry the call's final usage, else classify_cache_read of
// the chunk or of the object inside it that holds the usage.
std::optional<CacheReadObservation> classify_stream_chunk_cache_read(UsageDialect dialect, json::Element chunk);

// Text forms ("reported", "origin_usage", ...). The returned views are static.
std::string_view cache_read_status_text(CacheReadStatus status) noexcept;
std::string_view cache_read_source_text(CacheReadSource source) noexcept;

// Exact, case-sensitive reads of the text forms; any other text fails with
// "unknown variant `x`, expected one of `a`, `b`, ..." (no position).
json::ReadResult<CacheReadStatus> cache_read_status_from_text(std::string_view text);
json::ReadResult<CacheReadSource> cache_read_source_from_text(std::string_view text);

// {"status":"<text>","source":"<text>"} as a generic object value.
json::Value cache_read_observation_to_value(CacheReadObservation observation);

// Reads an object with members "status" and "source" (any order, other
// members skipped unseen). Each is a text form, or an object with exactly one
// member named by the text form whose value is null. Missing "status" is
// reported before missing "source". Does not test is_allowed_cache_read_pair:
// the caller does. Errors carry no position.
json::ReadResult<CacheReadObservation> cache_read_observation_from_value(const json::Value& value);

// {"status":...,"source":...}, appended to `out`.
void write_cache_read_observation(std::string& out, CacheReadObservation observation);
// {"reported":N,"absent":N,"malformed":N,"unsupported":N,"unknown":N}.
void write_cache_read_coverage(std::string& out, const CacheReadCoverage& coverage);

// Entry writers of the write_entry_* family; the opt members write null for
// an absent value (record writers skip absent fields before calling them).
void write_entry_cache_read_status(json::ObjectWriter& obj, std::string_view key, CacheReadStatus status);
void write_entry_cache_read_source(json::ObjectWriter& obj, std::string_view key, CacheReadSource source);
void write_entry_opt_cache_read_observation(json::ObjectWriter& obj, std::string_view key,
                                            const std::optional<CacheReadObservation>& observation);
void write_entry_opt_coverage(json::ObjectWriter& obj, std::string_view key,
                              const std::optional<CacheReadCoverage>& coverage);

}  // namespace korvel::metering
