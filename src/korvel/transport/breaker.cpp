/*
 * Implements the breaker's decisions as free functions over a BreakerState, plus the
 * CircuitBreaker wrapper. Each wrapper method takes the per-process guarded cell, locks its mutex,
 * and feeds the matching function the injected clock reading and the configured limits.
 */
#include "korvel/transport/breaker.h"

#include <limits>
#include <utility>

namespace korvel::transport {

bool breaker_allows(const BreakerState& state, BreakerClock::time_point now,
                    BreakerClock::duration cooldown) noexcept {
  if (!state.opened_at) return true;
  // Subtracting a later opened_at from an earlier steady_clock reading would give a negative
  // duration, so it is clamped to zero. Example with a 30s cooldown and opened_at at 100s:
  // now=129s gives 29s and refuses; now=130s allows.
  const auto elapsed = now > *state.opened_at ? now - *state.opened_at : BreakerClock::duration::zero();
  return elapsed >= cooldown;
}

void breaker_note_failure(BreakerState& state, BreakerClock::time_point now, std::uint32_t threshold) noexcept {
  // Saturates instead of wrapping, because wrapping to 0 would drop the count below the threshold
  // and let an open breaker close on a failure.
  if (state.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++state.consecutive_failures;
  // Every failure at or past the threshold restamps opened_at. A failure in the free-for-all
  // window after the cooldown therefore starts a full new cooldown from `now`.
  if (state.consecutive_failures >= threshold) state.opened_at = now;
}

void breaker_note_success(BreakerState& state) noexcept {
  state.consecutive_failures = 0;
  state.opened_at.reset();
}

CircuitBreaker::CircuitBreaker(NowFn now, BreakerClock::duration cooldown, std::uint32_t failure_threshold)
    : now_(std::move(now)), cooldown_(cooldown), failure_threshold_(failure_threshold) {}

bool CircuitBreaker::allow() const {
  Guarded& g = guarded_.get();
  std::lock_guard lock(g.mu);
  return breaker_allows(g.state, now_(), cooldown_);
}

void CircuitBreaker::record_success() {
  Guarded& g = guarded_.get();
  std::lock_guard lock(g.mu);
  breaker_note_success(g.state);
}

void CircuitBreaker::record_failure() {
  Guarded& g = guarded_.get();
  std::lock_guard lock(g.mu);
  breaker_note_failure(g.state, now_(), failure_threshold_);
}

BreakerState CircuitBreaker::state() const {
  Guarded& g = guarded_.get();
  std::lock_guard lock(g.mu);
  return g.state;
}

}  // namespace korvel::transport
