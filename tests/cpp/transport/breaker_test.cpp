// The circuit breaker, driven by scripts of outcomes and clock moves against
// a fake clock.
#include "korvel/transport/breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fork_child.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  BreakerClock::time_point now{std::chrono::hours(1000)};
  CircuitBreaker::NowFn fn() {
    return [this] { return now; };
  }
};

// One step of a script: 'F' failure, 'S' success, '+N' advance N ms,
// 'a' expect allowed, 'r' expect refused.
struct Script {
  std::string name;
  std::vector<std::string> steps;
};

void run(const Script& script) {
  FakeClock clock;
  CircuitBreaker breaker(clock.fn());
  int i = 0;
  for (const auto& step : script.steps) {
    SCOPED_TRACE(script.name + " step " + std::to_string(i++) + " '" + step + "'");
    if (step == "F") {
      breaker.record_failure();
    } else if (step == "S") {
      breaker.record_success();
    } else if (step == "a") {
      EXPECT_TRUE(breaker.allow());
    } else if (step == "r") {
      EXPECT_FALSE(breaker.allow());
    } else if (step[0] == '+') {
      clock.now += std::chrono::milliseconds(std::stoll(step.substr(1)));
    } else {
      FAIL() << "bad step";
    }
  }
}

TEST(CircuitBreaker, Scripts) {
  const std::vector<Script> scripts = {
      {"closed at start", {"a"}},
      {"four failures keep it closed", {"F", "F", "F", "F", "a"}},
      {"four, success, four never opens", {"F", "F", "F", "F", "S", "F", "F", "F", "F", "a"}},
      {"fifth failure opens", {"F", "F", "F", "F", "F", "r"}},
      {"refused just before the cooldown", {"F", "F", "F", "F", "F", "+29999", "r"}},
      {"allowed at exactly the cooldown", {"F", "F", "F", "F", "F", "+30000", "a"}},
      {"probing lets every call through", {"F", "F", "F", "F", "F", "+30000", "a", "a", "a", "+100000", "a"}},
      {"failure while probing re-opens from then",
       {"F", "F", "F", "F", "F", "+30000", "F", "r", "+29999", "r", "+1", "a"}},
      {"success while probing closes and resets the count",
       {"F", "F", "F", "F", "F", "+30000", "S", "a", "F", "F", "F", "F", "a", "F", "r"}},
      {"late failure while open moves the instant forward",
       {"F", "F", "F", "F", "F", "+20000", "F", "+10000", "r", "+20000", "a"}},
      {"late success while open closes at once", {"F", "F", "F", "F", "F", "+1", "r", "S", "a"}},
      {"refusals change nothing", {"F", "F", "F", "F", "F", "r", "r", "r", "+30000", "a"}},
  };
  for (const auto& script : scripts) run(script);
}

TEST(CircuitBreaker, StateCountsAndStamps) {
  FakeClock clock;
  CircuitBreaker breaker(clock.fn());
  for (int i = 0; i < 4; ++i) breaker.record_failure();
  EXPECT_EQ(breaker.state(), (BreakerState{std::nullopt, 4}));
  clock.now += 5s;
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), (BreakerState{clock.now, 5}));
  clock.now += 5s;
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), (BreakerState{clock.now, 6}));
  breaker.record_success();
  EXPECT_EQ(breaker.state(), BreakerState{});
}

TEST(CircuitBreaker, PureRules) {
  const auto t0 = BreakerClock::time_point(std::chrono::hours(10));
  BreakerState s;
  s.consecutive_failures = 0xFFFFFFFFu;
  breaker_note_failure(s, t0, 5);
  EXPECT_EQ(s.consecutive_failures, 0xFFFFFFFFu);  // saturates
  EXPECT_EQ(s.opened_at, t0);
  // A clock reading before the opening instant counts as no time passed.
  EXPECT_FALSE(breaker_allows(s, t0 - 1h, 30s));
  EXPECT_TRUE(breaker_allows(s, t0 + 30s, 30s));
  EXPECT_TRUE(breaker_allows(BreakerState{}, t0, 30s));
}

TEST(CircuitBreaker, ConcurrentFailuresAllCount) {
  CircuitBreaker breaker;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        breaker.record_failure();
        (void)breaker.allow();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(breaker.state().consecutive_failures, 8000u);
  EXPECT_FALSE(breaker.allow());
}

// A child made by fork() while a parent thread held the breaker's mutex (its
// clock is read under it) gets a breaker of its own, closed, instead of
// waiting forever for a thread it does not have.
TEST(CircuitBreaker, AForkedChildStartsClosedWhileTheParentHoldsTheLock) {
  std::latch inside(1), leave(1);
  std::atomic<int> readings{0};
  FakeClock clock;
  CircuitBreaker breaker([&] {
    // The parent's allow() below is the first reading after the failures.
    if (readings.fetch_add(1) == kBreakerFailureThreshold) {
      inside.count_down();
      leave.wait();
    }
    return clock.now;
  });
  for (std::uint32_t i = 0; i < kBreakerFailureThreshold; ++i) breaker.record_failure();
  std::thread holder([&] { EXPECT_FALSE(breaker.allow()); });
  inside.wait();
  EXPECT_EQ(fork_test::run_in_child([&] {
              const bool closed = breaker.state() == BreakerState{} && breaker.allow();
              breaker.record_failure();
              return closed && breaker.state().consecutive_failures == 1;
            }),
            fork_test::ChildEnd::passed);
  leave.count_down();
  holder.join();
  EXPECT_EQ(breaker.state().consecutive_failures, kBreakerFailureThreshold);
}

}  // namespace
}  // namespace korvel::transport
