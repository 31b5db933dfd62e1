// The circuit breaker of one provider handle: after kBreakerFailureThreshold
// failed logical calls in a row it refuses new calls for kBreakerCooldown.
// There is no single-probe half-open state: once the cooldown has passed,
// every call is let through until an outcome decides (a success closes it, a
// failure re-opens it from that instant).
//
// The decisions are pure functions over BreakerState and an instant; the
// CircuitBreaker object only puts them behind a mutex and a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "korvel/base/thread_annotations.h"
#include "korvel/runtime/fork.h"

namespace korvel::transport {

using BreakerClock = std::chrono::steady_clock;

inline constexpr std::uint32_t kBreakerFailureThreshold = 5;
inline constexpr std::chrono::seconds kBreakerCooldown{30};

struct BreakerState {
  // The instant the breaker last opened; absent while closed.
  std::optional<BreakerClock::time_point> opened_at;
  // Failed logical calls since the last success (saturating).
  std::uint32_t consecutive_failures = 0;

  friend bool operator==(const BreakerState&, const BreakerState&) = default;
};

// May a new logical call start at `now`? True while closed, or once at least
// `cooldown` has passed since opened_at (a clock reading before opened_at
// counts as no time passed).
bool breaker_allows(const BreakerState& state, BreakerClock::time_point now,
                    BreakerClock::duration cooldown) noexcept;

// A logical call failed at `now`: one more failure; at or above `threshold`
// the opening instant is (re)stamped to `now`.
void breaker_note_failure(BreakerState& state, BreakerClock::time_point now, std::uint32_t threshold) noexcept;

// A logical call succeeded: the count is reset and the breaker closes.
void breaker_note_success(BreakerState& state) noexcept;

// Shared by every call of one provider handle. Thread-safe: each operation
// holds the internal mutex for its few reads and writes only and never waits
// for anything else while holding it. The clock is injectable for tests; it
// is called with the mutex held and must not block. The state is per
// process: a child made by fork() starts closed, with a mutex of its own (a
// parent thread may have held the inherited one at the fork).
class CircuitBreaker {
 public:
  using NowFn = std::function<BreakerClock::time_point()>;

  explicit CircuitBreaker(NowFn now = &BreakerClock::now, BreakerClock::duration cooldown = kBreakerCooldown,
                          std::uint32_t failure_threshold = kBreakerFailureThreshold);

  bool allow() const;
  void record_success();
  void record_failure();

  BreakerState state() const;

 private:
  NowFn now_;
  const BreakerClock::duration cooldown_;
  const std::uint32_t failure_threshold_;
  struct Guarded {
    std::mutex mu;
    BreakerState state KORVEL_GUARDED_BY(mu);
  };
  mutable rt::ProcessLocal<Guarded> guarded_;
};

}  // namespace korvel::transport
