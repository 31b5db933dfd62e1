// The metering logic behind the Python `Gateway` class: virtual keys,
// budgets per scope, host-parser registrations, one UsageEvent per metered
// call (kept in memory and appended to an optional JSON-lines sink), and
// usage snapshots.
//
// Thread and lock rules: one Gateway mutex guards all state; the KeyStore's
// own mutex nests inside it (GIL, then Gateway, then KeyStore). Nothing here
// touches Python: host parsers are opaque handles that the binding owns, and
// the binding calls them with no Gateway lock held. Every operation that
// takes the mutex fails with a `fault` once a fault poisoned it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/poison_mutex.h"
#include "korvel/base/result.h"
#include "korvel/base/thread_annotations.h"
#include "korvel/metering/budget.h"
#include "korvel/metering/clock.h"
#include "korvel/metering/event_store.h"
#include "korvel/metering/keys.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_event.h"

namespace korvel::metering {

// A host parser as the Gateway sees it: an opaque, non-null handle whose
// lifetime the caller manages (a strong Python reference in the binding).
using HostParserHandle = void*;

enum class GatewayFailureKind : std::uint8_t {
  unknown_virtual_key,    // KeyError in Python
  invalid_response_json,  // ValueError
  unknown_dimension,      // ValueError
  fault,                  // internal fault (a poisoned lock)
};

struct GatewayFailure {
  GatewayFailureKind kind;
  std::string message;
  friend bool operator==(const GatewayFailure&, const GatewayFailure&) = default;
};

template <class T>
using GatewayResult = Result<T, GatewayFailure>;

// The identity of one metered call; views are read during the call only.
struct MeterCall {
  std::string_view virtual_key;
  std::string_view provider;
  std::string_view model;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> route;
};

// The budget scope of a key: "group:<group>" when it has a group (an empty
// one included), else "vk:<id>".
std::string budget_scope_for(const VirtualKey& key);

// The built-in parsing road: `response_json` read as one JSON value, then
// parse_builtin_usage for the exact provider text. Fails with
// invalid_response_json "response_json is not valid JSON: " + the reader's
// error with its position. Takes no lock.
GatewayResult<ParsedUsage> parse_response_usage(std::string_view provider, std::string_view response_json);

class Gateway {
 public:
  // `sink_path` absent: no sink. Opens, creates or checks no file. `clock`
  // must outlive the Gateway.
  explicit Gateway(std::optional<std::string> sink_path, const WallClock& clock = system_wall_clock());
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Registers (or replaces whole) the key.
  GatewayResult<void> add_virtual_key(VirtualKey key);

  // An enforced budget with `tokens` as its limit and no window; the scope's
  // spend is kept.
  GatewayResult<void> set_budget(std::string_view scope, std::uint64_t tokens);
  // False when the scope's budget would be exceeded by `add` more tokens.
  GatewayResult<bool> check_budget(std::string_view scope, std::uint64_t add);
  GatewayResult<std::uint64_t> spent(std::string_view scope);

  // Stores `parser` under the exact provider text. Returns the handle it
  // replaced (nullptr when none), which the caller releases after this
  // returns, never under the mutex.
  GatewayResult<HostParserHandle> register_parser(std::string_view provider, HostParserHandle parser);

  // The parser registered under exactly `provider`, or nullptr. `retain`
  // runs on a found handle while the mutex is held, so that a concurrent
  // register_parser cannot release it before the caller owns a reference;
  // it must not call back into this Gateway.
  GatewayResult<HostParserHandle> find_parser(std::string_view provider, void (*retain)(HostParserHandle));

  // Records one event for `parsed` under one hold of the mutex: key look-up
  // (unknown_virtual_key, nothing changed), sequence number, request id,
  // occurred_at, attribution, sink line, budget charge, event list. A sink
  // that cannot be written loses its line only; a WARN event of target
  // korvel.usage.sink reports it. Returns the recorded event.
  GatewayResult<UsageEvent> record_usage_event(const MeterCall& call, const ParsedUsage& parsed);

  // A copy of every recorded event, oldest first.
  GatewayResult<std::vector<UsageEvent>> events();

  // The UsageAggregateV1 rows of every recorded event for `dimension` as one
  // compact JSON array; `cap` absent means the default of 1,024 keys. The
  // dimension is checked before the mutex is taken.
  GatewayResult<std::string> usage_snapshot_json(std::string_view dimension, std::optional<std::uint64_t> cap);

  // Removes and returns every registered parser handle, for the owner to
  // release when it is destroyed. Works on a poisoned Gateway too.
  std::vector<HostParserHandle> take_parsers() noexcept;

  // Calls `visit` on every registered parser handle under the mutex and
  // returns the first non-zero result (0 when all return 0, or when the
  // mutex is poisoned). For the owner's garbage-collector traversal; `visit`
  // must not call back into this Gateway.
  int visit_parsers(int (*visit)(HostParserHandle, void*), void* arg);

  // Marks the mutex poisoned as a fault while it is held would; for tests.
  void poison_for_testing();

 private:
  // The guarded state; events are kept in an EventStore.
  struct State;

  GatewayResult<PoisonMutex::Guard> lock();
  void append_sink_line(const UsageEvent& event) const;

  const WallClock* clock_;
  const std::optional<std::string> sink_path_;
  std::atomic<std::uint64_t> sequence_{0};  // changed only under mu_

  PoisonMutex mu_;
  std::unique_ptr<State> state_ KORVEL_GUARDED_BY(mu_);
};

}  // namespace korvel::metering
