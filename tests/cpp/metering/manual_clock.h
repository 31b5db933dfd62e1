// The one wall clock of the metering tests: it stands still until a test
// sets or advances it, or, when told to, moves on by a fixed step after
// every read (so a test can tell which read fed which field). Safe to read
// and set from any thread, as a WallClock must be.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "korvel/metering/clock.h"

namespace korvel::metering::testing {

class ManualClock final : public WallClock {
 public:
  // The default start is 2026-01-01T00:00:00Z.
  explicit ManualClock(WallInstant start = WallInstant(std::chrono::seconds(1'767'225'600))) : now_(start) {}

  WallInstant now() const override {
    std::lock_guard lock(mu_);
    ++reads_;
    const WallInstant at = now_;
    now_ += step_;
    return at;
  }

  void set(WallInstant t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
  // Every later read returns the current instant, then moves on by `d`.
  template <class Rep, class Period>
  void step_each_read(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    step_ = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
  std::size_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  mutable WallInstant now_;
  mutable std::size_t reads_ = 0;
  std::chrono::nanoseconds step_{0};
};

}  // namespace korvel::metering::testing
