/*
 * Implements the Gateway on top of a poisonable mutex: lock() turns a poisoned mutex into a fault
 * failure, and most operations hold its guard while they work on State (keys, the budget ledger,
 * parser handles and stored events). record_usage_event is the main path: key look-up, a sequence
 * number and clock readings, the event itself, the sink line, the budget charge, then storage.
 * events() and usage_snapshot_json read the store back by expanding one event at a time.
 * take_parsers and visit_parsers serve the owner's teardown and traversal of the opaque parser
 * handles.
 */
#include "korvel/metering/gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "korvel/base/debug_quote.h"
#include "korvel/base/log.h"
#include "korvel/base/strings.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/metering/aggregate.h"
#include "korvel/metering/event_store.h"
#include "korvel/metering/messages.h"

namespace korvel::metering {

struct Gateway::State {
  explicit State(const WallClock& clock) : ledger(clock) {}

  KeyStore key_store;
  BudgetLedger ledger;
  // std::equal_to<> with StringHash allows heterogeneous look-up, so find_parser can search by the
  // string_view provider without building a std::string.
  std::unordered_map<std::string, HostParserHandle, StringHash, std::equal_to<>> parsers;
  EventStore events;
};

namespace {

// Every lock and key-store error is reported through this as kind fault, keeping only the message.
[[gnu::cold]] GatewayFailure fault(std::string message) {
  return GatewayFailure{GatewayFailureKind::fault, std::move(message)};
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size) {
  // Short writes advance the pointer and retry the rest; EINTR retries the same write.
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
  // A present group wins even when it is empty, so every key of one group shares a single budget
  // scope.
  if (key.group) return std::string(msg::kGroupScopePrefix) + *key.group;
  return std::string(msg::kKeyScopePrefix) + key.id;
}

GatewayResult<ParsedUsage> parse_response_usage(std::string_view provider, std::string_view response_json) {
  auto doc = json::Document::parse(response_json);
  if (!doc.ok())
    return fail(GatewayFailure{GatewayFailureKind::invalid_response_json,
                               std::string(msg::kInvalidResponseJson) + doc.error().to_string()});
  return parse_builtin_usage(provider, doc->root());
}

Gateway::Gateway(std::optional<std::string> sink_path, const WallClock& clock)
    : clock_(&clock), sink_path_(std::move(sink_path)), state_(std::make_unique<State>(clock)) {}

Gateway::~Gateway() = default;

GatewayResult<PoisonMutex::Guard> Gateway::lock() {
  auto guard = mu_.lock();
  // The guard is moved out to the caller, so the mutex stays held until the caller's guard goes
  // out of scope.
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
  // The ledger's check yields a value only when the add would be refused; no value means the call
  // is allowed.
  return !state_->ledger.check(scope, add).has_value();
}

GatewayResult<std::uint64_t> Gateway::spent(std::string_view scope) {
  auto guard = KORVEL_TRY(lock());
  return state_->ledger.spent(scope);
}

GatewayResult<HostParserHandle> Gateway::register_parser(std::string_view provider, HostParserHandle parser) {
  auto guard = KORVEL_TRY(lock());
  auto [it, inserted] = state_->parsers.try_emplace(std::string(provider), parser);
  // A new provider has no old handle to return; a repeat swaps the new handle in and hands back
  // the old one for the caller to release outside the mutex.
  if (inserted) return HostParserHandle{nullptr};
  return std::exchange(it->second, parser);
}

GatewayResult<HostParserHandle> Gateway::find_parser(std::string_view provider, void (*retain)(HostParserHandle)) {
  auto guard = KORVEL_TRY(lock());
  if (state_->parsers.empty()) return HostParserHandle{nullptr};  // the common case needs no hash
  auto it = state_->parsers.find(provider);
  if (it == state_->parsers.end()) return HostParserHandle{nullptr};
  retain(it->second);
  return it->second;
}

void Gateway::append_sink_line(const UsageEvent& event) const {
  std::string line = json::new_document_buffer();
  write_usage_event_json(line, event);
  line.push_back('\n');
  // Called only when sink_path_ holds a path.
  const std::string& path = *sink_path_;
  // One open-append-close per event: the file is never held between events,
  // and a deleted or moved file is created again by the next one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  bool written = false;
  int error = 0;
  if (fd >= 0) {
    written = write_all(fd, line.data(), line.size());
    if (!written) error = errno;
    // A close error counts only after a full write, so the errno of the first failure is the one
    // reported.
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
  VirtualKey& key = **found;  // the store's copy, ours to take apart
  const std::string scope = budget_scope_for(key);

  // Drawn while the mutex is held, so sequence numbers follow the order in which events reach the
  // store.
  const std::uint64_t sequence = sequence_.fetch_add(1);
  const WallInstant request_at = clock_->now();
  // Read separately from request_at: one instant feeds the request id, the other the timestamp,
  // and the store keeps both so it can rebuild each text exactly.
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
  apply_parsed_usage_in_place(event, parsed);

  // The sink line is written before the charge and the store; a failed write is only logged and
  // never stops the event.
  if (sink_path_) append_sink_line(event);

  // The charge is the event's billable tokens, taken after the parsed usage has been applied to
  // it.
  state_->ledger.record(scope, call_billable_tokens(event));
  state_->events.push_back(event, request_at, occurred_at, sequence);
  return event;
}

GatewayResult<std::vector<UsageEvent>> Gateway::events() {
  auto guard = KORVEL_TRY(lock());
  // Sized first so each event expands straight into its own slot, in store order, oldest first.
  std::vector<UsageEvent> out(state_->events.size());
  for (std::size_t i = 0; i < out.size(); ++i) state_->events.expand_into(i, out[i]);
  return out;
}

GatewayResult<std::string> Gateway::usage_snapshot_json(std::string_view dimension,
                                                        std::optional<std::uint64_t> cap) {
  // Checked before the mutex, so an unknown dimension fails even on a poisoned Gateway.
  const auto parsed = parse_dimension(dimension);
  if (!parsed)
    return fail(GatewayFailure{GatewayFailureKind::unknown_dimension,
                               std::string(msg::kUnknownDimension) + debug_quoted(dimension) +
                                   std::string(msg::kUnknownDimensionExpected)});
  auto guard = KORVEL_TRY(lock());
  UsageAggregator aggregator(*parsed, cap.value_or(kDefaultAggregateCap));
  // One scratch event is reused for every expansion, so its string buffers are reused rather than
  // allocated again per event.
  UsageEvent scratch;
  for (std::size_t i = 0; i < state_->events.size(); ++i) {
    state_->events.expand_into(i, scratch);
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
  // Cleared even if the copy failed, so no handle can be returned or visited again.
  state_->parsers.clear();
  return out;
}

int Gateway::visit_parsers(int (*visit)(HostParserHandle, void*), void* arg) {
  auto guard = mu_.lock();
  // A poisoned mutex visits nothing and reports success.
  if (!guard.ok()) return 0;
  for (auto& [provider, parser] : state_->parsers)
    if (const int rc = visit(parser, arg)) return rc;
  return 0;
}

void Gateway::poison_for_testing() {
  try {
    auto guard = mu_.lock();
    // Throwing while the guard is held lets the guard's unwinding mark the mutex poisoned; the
    // exception is caught right here.
    throw std::runtime_error("poisoned for testing");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace korvel::metering
