#include "korvel/metering/gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "korvel/base/debug_quote.h"
#include "korvel/base/log.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/metering/aggregate.h"
#include "korvel/metering/messages.h"

namespace korvel::metering {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Interned texts: every distinct text of the stored events once. Id 0 stands
// for an absent text, so "" and "absent" stay apart. Texts are never removed.
class TextPool {
 public:
  static constexpr std::uint32_t kAbsent = 0;

  TextPool() { texts_.emplace_back(); }

  std::uint32_t intern(std::string_view text) {
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    if (texts_.size() >= UINT32_MAX) throw std::length_error("gateway text pool exhausted");
    const auto id = static_cast<std::uint32_t>(texts_.size());
    const std::string& stored = texts_.emplace_back(text);  // deque: the view below stays valid
    ids_.emplace(std::string_view(stored), id);
    return id;
  }

  std::uint32_t intern_opt(const std::optional<std::string>& text) { return text ? intern(std::string_view(*text)) : kAbsent; }

  const std::string& text(std::uint32_t id) const { return texts_[id]; }
  void assign(std::optional<std::string>& out, std::uint32_t id) const {
    if (id == kAbsent)
      out.reset();
    else
      out = texts_[id];
  }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// Indexes of the interned texts of one stored event.
enum TextField : std::size_t {
  kSchemaVersion,
  kProvider,
  kModel,
  kVirtualKeyId,
  kSubjectId,
  kGroupId,
  kRoute,
  kSessionId,
  kIdempotencyKey,
  kRunId,
  kStepId,
  kParentId,
  kTraceContext,
  kOutcome,
  kUpstreamRequestId,
  kTextFieldCount,
};

// Presence bits of the optional numbers.
enum : std::uint8_t {
  kHasReasoningTokens = 1,
  kHasDuration = 2,
  kHasTtft = 4,
  kHasGpuSeconds = 8,
  kHasObservation = 16,
};

constexpr std::uint8_t kOptAbsent = 0xFF;

template <class E>
std::uint8_t opt_byte(const std::optional<E>& value) {
  return value ? static_cast<std::uint8_t>(*value) : kOptAbsent;
}
template <class E>
std::optional<E> from_opt_byte(std::uint8_t byte) {
  if (byte == kOptAbsent) return std::nullopt;
  return static_cast<E>(byte);
}

std::int64_t to_ns(WallInstant at) { return at.time_since_epoch().count(); }
WallInstant from_ns(std::int64_t ns) { return WallInstant(nanoseconds(ns)); }

}  // namespace

// One recorded event, 168 bytes: texts interned, the request id and
// occurred_at kept as the instants and sequence number they are made from.
struct StoredEvent {
  std::int64_t request_at_ns;
  std::int64_t occurred_at_ns;
  std::uint64_t sequence;
  std::uint64_t tokens_in;
  std::uint64_t tokens_out;
  std::uint64_t cache_creation_tokens;
  std::uint64_t cache_read_tokens;
  std::uint64_t reasoning_tokens;
  std::uint64_t duration_ms;
  std::uint64_t time_to_first_token_ms;
  double gpu_seconds;
  std::uint32_t texts[kTextFieldCount];
  std::uint32_t attempts;
  std::uint8_t presence;
  std::uint8_t backend;
  std::uint8_t completeness;
  std::uint8_t basis;
  std::uint8_t observation_status;
  std::uint8_t observation_source;
  std::uint8_t duration_source;       // kOptAbsent or a LatencySource
  std::uint8_t ttft_source;           // kOptAbsent or a LatencySource
  std::uint8_t reasoning_included;    // kOptAbsent, 0 or 1
};

// The event list: fixed-size chunks, so that growing it never copies the
// events already stored and never holds twice their memory.
class StoredEvents {
 public:
  static constexpr std::size_t kChunk = 4096;

  void push_back(const StoredEvent& event) {
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<StoredEvent[]>(kChunk));
    chunks_.back()[size_ % kChunk] = event;
    ++size_;
  }
  std::size_t size() const noexcept { return size_; }
  const StoredEvent& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

 private:
  std::vector<std::unique_ptr<StoredEvent[]>> chunks_;
  std::size_t size_ = 0;
};

struct Gateway::State {
  explicit State(const WallClock& clock) : ledger(clock) {}

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  KeyStore key_store;
  BudgetLedger ledger;
  std::unordered_map<std::string, HostParserHandle, Hash, std::equal_to<>> parsers;
  TextPool texts;
  StoredEvents events;

  StoredEvent compact(const UsageEvent& e, WallInstant request_at, WallInstant occurred_at, std::uint64_t sequence);
  // Overwrites every field of `out`, reusing its string buffers.
  void expand_into(const StoredEvent& s, UsageEvent& out) const;
};

StoredEvent Gateway::State::compact(const UsageEvent& e, WallInstant request_at, WallInstant occurred_at,
                                    std::uint64_t sequence) {
  StoredEvent s{};
  s.request_at_ns = to_ns(request_at);
  s.occurred_at_ns = to_ns(occurred_at);
  s.sequence = sequence;
  s.tokens_in = e.tokens_in;
  s.tokens_out = e.tokens_out;
  s.cache_creation_tokens = e.cache_creation_tokens;
  s.cache_read_tokens = e.cache_read_tokens;
  s.texts[kSchemaVersion] = texts.intern(e.schema_version);
  s.texts[kProvider] = texts.intern(e.provider);
  s.texts[kModel] = texts.intern(e.model);
  s.texts[kVirtualKeyId] = texts.intern_opt(e.virtual_key_id);
  s.texts[kSubjectId] = texts.intern_opt(e.subject_id);
  s.texts[kGroupId] = texts.intern_opt(e.group_id);
  s.texts[kRoute] = texts.intern_opt(e.route);
  s.texts[kSessionId] = texts.intern_opt(e.session_id);
  s.texts[kIdempotencyKey] = texts.intern_opt(e.idempotency_key);
  s.texts[kRunId] = texts.intern_opt(e.run_id);
  s.texts[kStepId] = texts.intern_opt(e.step_id);
  s.texts[kParentId] = texts.intern_opt(e.parent_id);
  s.texts[kTraceContext] = texts.intern_opt(e.trace_context);
  s.texts[kOutcome] = texts.intern_opt(e.outcome);
  s.texts[kUpstreamRequestId] = texts.intern_opt(e.upstream_request_id);
  s.attempts = e.attempts;
  s.backend = static_cast<std::uint8_t>(e.backend);
  s.completeness = static_cast<std::uint8_t>(e.usage_completeness);
  s.basis = static_cast<std::uint8_t>(e.usage_basis);
  if (e.cache_read_observation) {
    s.presence |= kHasObservation;
    s.observation_status = static_cast<std::uint8_t>(e.cache_read_observation->status);
    s.observation_source = static_cast<std::uint8_t>(e.cache_read_observation->source);
  }
  if (e.reasoning_tokens) {
    s.presence |= kHasReasoningTokens;
    s.reasoning_tokens = *e.reasoning_tokens;
  }
  if (e.duration_ms) {
    s.presence |= kHasDuration;
    s.duration_ms = *e.duration_ms;
  }
  if (e.time_to_first_token_ms) {
    s.presence |= kHasTtft;
    s.time_to_first_token_ms = *e.time_to_first_token_ms;
  }
  if (e.gpu_seconds) {
    s.presence |= kHasGpuSeconds;
    s.gpu_seconds = *e.gpu_seconds;
  }
  s.duration_source = opt_byte(e.duration_source);
  s.ttft_source = opt_byte(e.time_to_first_token_source);
  s.reasoning_included = opt_byte(e.reasoning_included);
  return s;
}

void Gateway::State::expand_into(const StoredEvent& s, UsageEvent& e) const {
  e.schema_version = texts.text(s.texts[kSchemaVersion]);
  e.request_id = format_request_id(from_ns(s.request_at_ns), s.sequence);
  e.occurred_at = format_rfc3339_utc(from_ns(s.occurred_at_ns));
  e.provider = texts.text(s.texts[kProvider]);
  e.model = texts.text(s.texts[kModel]);
  e.backend = static_cast<Backend>(s.backend);
  texts.assign(e.virtual_key_id, s.texts[kVirtualKeyId]);
  texts.assign(e.subject_id, s.texts[kSubjectId]);
  texts.assign(e.group_id, s.texts[kGroupId]);
  texts.assign(e.route, s.texts[kRoute]);
  texts.assign(e.session_id, s.texts[kSessionId]);
  texts.assign(e.idempotency_key, s.texts[kIdempotencyKey]);
  texts.assign(e.run_id, s.texts[kRunId]);
  texts.assign(e.step_id, s.texts[kStepId]);
  texts.assign(e.parent_id, s.texts[kParentId]);
  texts.assign(e.trace_context, s.texts[kTraceContext]);
  e.tokens_in = s.tokens_in;
  e.tokens_out = s.tokens_out;
  e.cache_creation_tokens = s.cache_creation_tokens;
  e.cache_read_tokens = s.cache_read_tokens;
  if (s.presence & kHasObservation)
    e.cache_read_observation = CacheReadObservation{static_cast<CacheReadStatus>(s.observation_status),
                                                    static_cast<CacheReadSource>(s.observation_source)};
  else
    e.cache_read_observation.reset();
  e.usage_completeness = static_cast<UsageCompleteness>(s.completeness);
  e.usage_basis = static_cast<UsageBasis>(s.basis);
  e.attempts = s.attempts;
  texts.assign(e.outcome, s.texts[kOutcome]);
  texts.assign(e.upstream_request_id, s.texts[kUpstreamRequestId]);
  e.gpu_seconds = (s.presence & kHasGpuSeconds) ? std::optional<double>(s.gpu_seconds) : std::nullopt;
  e.duration_ms = (s.presence & kHasDuration) ? std::optional<std::uint64_t>(s.duration_ms) : std::nullopt;
  e.duration_source = from_opt_byte<LatencySource>(s.duration_source);
  e.time_to_first_token_ms =
      (s.presence & kHasTtft) ? std::optional<std::uint64_t>(s.time_to_first_token_ms) : std::nullopt;
  e.time_to_first_token_source = from_opt_byte<LatencySource>(s.ttft_source);
  e.reasoning_tokens =
      (s.presence & kHasReasoningTokens) ? std::optional<std::uint64_t>(s.reasoning_tokens) : std::nullopt;
  e.reasoning_included = from_opt_byte<bool>(s.reasoning_included);
}

namespace {

[[gnu::cold]] GatewayFailure fault(std::string message) {
  return GatewayFailure{GatewayFailureKind::fault, std::move(message)};
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string budget_scope_for(const VirtualKey& key) {
  if (key.group) return std::string(msg::kGroupScopePrefix) + *key.group;
  return std::string(msg::kKeyScopePrefix) + key.id;
}

std::string format_request_id(WallInstant at, std::uint64_t sequence) {
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  std::string id = "req_";
  id += std::to_string(ms < 0 ? 0 : ms);
  id += '_';
  id += std::to_string(sequence);
  return id;
}

// Every top-level member that a built-in usage parser or cache-read
// classifier reads from a whole body. Only these are built; the rest of the
// body is checked and skipped, which accepts and rejects exactly what a full
// parse does but saves building what the parsers never look at.
constexpr std::string_view kUsageBodyKeys[] = {
    "usage", "usageMetadata", "prompt_eval_count", "eval_count", "inputTextTokenCount", "results",
};

GatewayResult<ParsedUsage> parse_response_usage(std::string_view provider, std::string_view response_json) {
  auto value = json::parse_selected(response_json, kUsageBodyKeys);
  if (!value.ok())
    return fail(GatewayFailure{GatewayFailureKind::invalid_response_json,
                               std::string(msg::kInvalidResponseJson) + value.error().to_string()});
  return parse_builtin_usage(provider, *value);
}

Gateway::Gateway(std::optional<std::string> sink_path, const WallClock& clock)
    : clock_(&clock), sink_path_(std::move(sink_path)), state_(std::make_unique<State>(clock)) {}

Gateway::~Gateway() = default;

GatewayResult<PoisonMutex::Guard> Gateway::lock() {
  auto guard = mu_.lock();
  if (!guard.ok()) return fail(fault(std::move(guard).error().message));
  return std::move(guard).value();
}

GatewayResult<void> Gateway::add_virtual_key(VirtualKey key) {
  auto guard = KORVEL_TRY(lock());
  auto inserted = state_->key_store.insert(std::move(key));
  if (!inserted.ok()) return fail(fault(std::move(inserted).error().message));
  return {};
}

GatewayResult<void> Gateway::set_budget(std::string_view scope, std::uint64_t tokens) {
  auto guard = KORVEL_TRY(lock());
  state_->ledger.set_budget(scope, Budget{tokens, false, std::nullopt});
  return {};
}

GatewayResult<bool> Gateway::check_budget(std::string_view scope, std::uint64_t add) {
  auto guard = KORVEL_TRY(lock());
  return !state_->ledger.check(scope, add).has_value();
}

GatewayResult<std::uint64_t> Gateway::spent(std::string_view scope) {
  auto guard = KORVEL_TRY(lock());
  return state_->ledger.spent(scope);
}

GatewayResult<HostParserHandle> Gateway::register_parser(std::string_view provider, HostParserHandle parser) {
  auto guard = KORVEL_TRY(lock());
  auto [it, inserted] = state_->parsers.try_emplace(std::string(provider), parser);
  if (inserted) return HostParserHandle{nullptr};
  return std::exchange(it->second, parser);
}

GatewayResult<HostParserHandle> Gateway::find_parser(std::string_view provider, void (*retain)(HostParserHandle)) {
  auto guard = KORVEL_TRY(lock());
  auto it = state_->parsers.find(provider);
  if (it == state_->parsers.end()) return HostParserHandle{nullptr};
  retain(it->second);
  return it->second;
}

void Gateway::append_sink_line(const UsageEvent& event) const {
  std::string line = json::new_document_buffer();
  write_usage_event_json(line, event);
  line.push_back('\n');
  const std::string& path = *sink_path_;
  // One open-append-close per event: the file is never held between events,
  // and a deleted or moved file is created again by the next one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  bool written = false;
  int error = 0;
  if (fd >= 0) {
    written = write_all(fd, line.data(), line.size());
    if (!written) error = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      error = errno;
    }
  } else {
    error = errno;
  }
  if (!written && log::enabled()) {
    log::emit(log::Level::warn, msg::kSinkTarget, msg::kSinkAppendFailed,
              {{"path", std::string(path)}, {"error", std::string(std::strerror(error))}});
  }
}

GatewayResult<UsageEvent> Gateway::record_usage_event(const MeterCall& call, const ParsedUsage& parsed) {
  auto guard = KORVEL_TRY(lock());
  auto found = state_->key_store.get(call.virtual_key);
  if (!found.ok()) return fail(fault(std::move(found).error().message));
  if (!found->has_value())
    return fail(GatewayFailure{GatewayFailureKind::unknown_virtual_key,
                               std::string(msg::kUnknownVirtualKey) + std::string(call.virtual_key)});
  VirtualKey key = std::move(**found);
  const std::string scope = budget_scope_for(key);

  const std::uint64_t sequence = sequence_.fetch_add(1);
  const WallInstant request_at = clock_->now();
  const WallInstant occurred_at = clock_->now();

  UsageEvent event = UsageEvent::make(format_request_id(request_at, sequence), format_rfc3339_utc(occurred_at),
                                      call.provider, call.model, Backend::external);
  // The attribution setters, applied in place: the event is large, and each
  // by-value setter would move all of it.
  event.virtual_key_id = std::move(key.id);
  event.subject_id = std::move(key.subject);
  event.group_id = std::move(key.group);
  if (call.session_id) event.session_id.emplace(*call.session_id);
  if (call.route) event.route.emplace(*call.route);
  event = apply_parsed_usage(std::move(event), parsed);

  if (sink_path_) append_sink_line(event);

  state_->ledger.record(scope, call_billable_tokens(event));
  state_->events.push_back(state_->compact(event, request_at, occurred_at, sequence));
  return event;
}

GatewayResult<std::vector<UsageEvent>> Gateway::events() {
  auto guard = KORVEL_TRY(lock());
  std::vector<UsageEvent> out(state_->events.size());
  for (std::size_t i = 0; i < out.size(); ++i) state_->expand_into(state_->events[i], out[i]);
  return out;
}

GatewayResult<std::string> Gateway::usage_snapshot_json(std::string_view dimension,
                                                        std::optional<std::uint64_t> cap) {
  const auto parsed = parse_dimension(dimension);
  if (!parsed)
    return fail(GatewayFailure{GatewayFailureKind::unknown_dimension,
                               std::string(msg::kUnknownDimension) + debug_quoted(dimension) +
                                   std::string(msg::kUnknownDimensionExpected)});
  auto guard = KORVEL_TRY(lock());
  UsageAggregator aggregator(*parsed, cap.value_or(kDefaultAggregateCap));
  UsageEvent scratch;
  for (std::size_t i = 0; i < state_->events.size(); ++i) {
    state_->expand_into(state_->events[i], scratch);
    aggregator.fold(scratch);
  }
  std::string out = json::new_document_buffer();
  write_aggregate_rows(out, aggregator.rows());
  return out;
}

std::vector<HostParserHandle> Gateway::take_parsers() noexcept {
  // Runs from the owner's destructor: no other thread can hold the object,
  // so the map is taken without the (possibly poisoned) mutex.
  std::vector<HostParserHandle> out;
  try {
    out.reserve(state_->parsers.size());
    for (auto& [provider, parser] : state_->parsers) out.push_back(parser);
  } catch (...) {
    // Out of memory while tearing down: the handles leak rather than crash.
  }
  state_->parsers.clear();
  return out;
}

int Gateway::visit_parsers(int (*visit)(HostParserHandle, void*), void* arg) {
  auto guard = mu_.lock();
  if (!guard.ok()) return 0;
  for (auto& [provider, parser] : state_->parsers)
    if (const int rc = visit(parser, arg)) return rc;
  return 0;
}

void Gateway::poison_for_testing() {
  try {
    auto guard = mu_.lock();
    throw std::runtime_error("poisoned for testing");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace korvel::metering
