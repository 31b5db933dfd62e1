// A wall clock that tests set and advance by hand.
#pragma once

#include <chrono>

#include "korvel/metering/clock.h"

namespace korvel::metering::testing {

class ManualClock final : public WallClock {
 public:
  explicit ManualClock(WallInstant start = WallInstant(std::chrono::seconds(1'767'225'600))) : now_(start) {}
  WallInstant now() const override { return now_; }
  void set(WallInstant t) { now_ = t; }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }

 private:
  WallInstant now_;
};

}  // namespace korvel::metering::testing
