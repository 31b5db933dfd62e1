/*
 * Drives BudgetLedger through a ManualClock to pin down its spend and window rules, and tests
 * budget_window_ended on its own. record, check and spent each roll an ended window first, which
 * zeroes the spend and starts the new window at the instant of that call. set_budget also restarts
 * the window but keeps the spend. check only reports an overrun and never records, and every sum
 * saturates at the uint64 maximum.
 */
#include "korvel/metering/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "metering/manual_clock.h"

namespace korvel::metering {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ManualClock;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds an enforced budget; leaving out the period gives a window that never rolls.
Budget limit_of(std::uint64_t limit, std::optional<BudgetPeriod> period = std::nullopt) {
  return Budget{.limit = limit, .unenforced = false, .period = period};
}

// Daily is 86,400 s and monthly 2,592,000 s. The window ends once now minus start reaches that
// length, so one nanosecond short is still open, and a now before start never ends it.
TEST(BudgetWindowEnded, EndsExactlyAtThePeriodLength) {
  const WallInstant start{seconds(1'000'000)};
  struct Case {
    std::chrono::nanoseconds elapsed;
    BudgetPeriod period;
    bool ended;
  } cases[] = {
      {seconds(86'399), BudgetPeriod::Daily, false},
      {seconds(86'400) - std::chrono::nanoseconds(1), BudgetPeriod::Daily, false},
      {seconds(86'400), BudgetPeriod::Daily, true},
      {seconds(2'591'999), BudgetPeriod::Monthly, false},
      {seconds(2'592'000), BudgetPeriod::Monthly, true},
      {days(90), BudgetPeriod::Monthly, true},
      {seconds(-1), BudgetPeriod::Daily, false},      // clock moved back
      {-days(400), BudgetPeriod::Monthly, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budget_window_ended(start, start + c.elapsed, c.period), c.ended) << c.elapsed.count();
  }
}

TEST(BudgetWindowEnded, InstantsFarApartDoNotOverflowTheElapsedTime) {
  // The whole nanosecond range spans about 584 years: a signed difference
  // of these instants would wrap.
  const WallInstant earliest = WallInstant::min();
  const WallInstant latest = WallInstant::max();
  struct Case {
    WallInstant start;
    WallInstant now;
    bool ended;
  } cases[] = {
      {earliest, latest, true},
      {latest, earliest, false},  // clock moved back by centuries
      {earliest, earliest + seconds(86'399), false},
      {earliest, earliest + seconds(86'400), true},
      {latest - seconds(86'400), latest, true},
      {WallInstant{-days(200 * 365)}, WallInstant{days(200 * 365)}, true},
      {WallInstant{days(200 * 365)}, WallInstant{-days(200 * 365)}, false},
  };
  // 200 years either side of the epoch is a 400-year gap, which also overflows a signed nanosecond
  // difference, so those rows need the same care as the extremes.
  for (const auto& c : cases) {
    EXPECT_EQ(budget_window_ended(c.start, c.now, BudgetPeriod::Daily), c.ended)
        << c.start.time_since_epoch().count() << " -> " << c.now.time_since_epoch().count();
  }
}

// From the earliest to the latest instant the gap fits in no signed difference, yet the monthly
// window must still count as ended.
TEST(BudgetLedger, WindowStartedCenturiesAgoRolls) {
  ManualClock clock(WallInstant::min());
  BudgetLedger ledger(clock);
  ledger.set_budget("vk:a", limit_of(10, BudgetPeriod::Monthly));
  ledger.record("vk:a", 9);
  clock.set(WallInstant::max());
  EXPECT_EQ(ledger.check("vk:a", 10), std::nullopt);  // reset to 0, then tested
  EXPECT_EQ(ledger.spent("vk:a"), 0u);
  clock.set(WallInstant::min());  // back again: never a reset
  ledger.record("vk:a", 7);
  EXPECT_EQ(ledger.spent("vk:a"), 7u);
}

// Without a budget the scope still accumulates spend, and check accepts any add, even kMax.
TEST(BudgetLedger, ScopeWithoutBudgetIsAlwaysWithin) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  EXPECT_EQ(ledger.spent("vk:a"), 0u);
  ledger.record("vk:a", 1'000);
  for (std::uint64_t add : {std::uint64_t{0}, std::uint64_t{1}, kMax}) {
    EXPECT_EQ(ledger.check("vk:a", add), std::nullopt);
    EXPECT_EQ(ledger.check("vk:never", add), std::nullopt);
  }
  EXPECT_EQ(ledger.spent("vk:a"), 1'000u);
  EXPECT_EQ(ledger.spent("vk:never"), 0u);
}

// Spend is recorded before the budget is set, and it survives the budget. BudgetExceeded holds
// scope, limit, spent and add. The test is spent + add > limit, with the sum capped at kMax, so 1
// + kMax is within a kMax limit but over kMax - 1. A budget with no limit, or one marked
// unenforced, never reports.
TEST(BudgetLedger, ExceededTestTable) {
  struct Case {
    std::uint64_t spent;
    Budget budget;
    std::uint64_t add;
    std::optional<BudgetExceeded> result;
  } cases[] = {
      {100, limit_of(100), 0, std::nullopt},  // reaching the limit exactly is within
      {100, limit_of(100), 1, BudgetExceeded{"s", 100, 100, 1}},
      {150, limit_of(100), 0, BudgetExceeded{"s", 100, 150, 0}},  // spent before the budget was set
      {1, limit_of(kMax), kMax, std::nullopt},                     // the sum saturates at the limit
      {1, limit_of(kMax - 1), kMax, BudgetExceeded{"s", kMax - 1, 1, kMax}},
      {500, Budget{.limit = std::nullopt, .unenforced = false, .period = std::nullopt}, kMax, std::nullopt},
      {500, Budget{.limit = 10, .unenforced = true, .period = std::nullopt}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    BudgetLedger ledger(clock);
    ledger.record("s", c.spent);
    ledger.set_budget("s", c.budget);
    EXPECT_EQ(ledger.check("s", c.add), c.result) << c.spent << " + " << c.add;
    EXPECT_EQ(ledger.spent("s"), c.spent);  // check records nothing
  }
}

// Scopes compare byte for byte, so the capitalised name is a separate scope with no budget.
TEST(BudgetLedger, SetBudgetKeepsTheSpendAndScopesAreExactBytes) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  ledger.record("group:platform", 500);
  ledger.set_budget("group:platform", limit_of(400));
  EXPECT_EQ(ledger.spent("group:platform"), 500u);
  EXPECT_EQ(ledger.check("group:Platform", 1), std::nullopt);
  EXPECT_EQ(ledger.check("group:platform", 0), (BudgetExceeded{"group:platform", 400, 500, 0}));
  ledger.set_budget("group:platform", limit_of(1'000));  // replaced whole
  EXPECT_EQ(ledger.check("group:platform", 500), std::nullopt);
}

// kMax - 1 plus 5 stops at kMax, which is over the kMax - 1 limit even with nothing added.
TEST(BudgetLedger, SpendSaturatesInsteadOfWrapping) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  ledger.set_budget("vk:a", limit_of(kMax - 1));
  ledger.record("vk:a", kMax - 1);
  EXPECT_EQ(ledger.check("vk:a", 0), std::nullopt);
  ledger.record("vk:a", 5);  // would wrap to 3 with plain addition
  EXPECT_EQ(ledger.spent("vk:a"), kMax);
  EXPECT_EQ(ledger.check("vk:a", 0), (BudgetExceeded{"vk:a", kMax - 1, kMax, 0}));
  ledger.record("vk:a", kMax);
  EXPECT_EQ(ledger.spent("vk:a"), kMax);
}

TEST(BudgetLedger, DailyWindowRollsLazilyAndRestartsAtTheRoll) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  ledger.record("vk:a", 70);
  ledger.set_budget("vk:a", limit_of(100, BudgetPeriod::Daily));
  clock.advance(seconds(86'399));
  // At 86,399 s the window is still open: 70 + 31 = 101 exceeds 100, and the refused check leaves
  // the spend at 70.
  EXPECT_EQ(ledger.check("vk:a", 31), (BudgetExceeded{"vk:a", 100, 70, 31}));
  EXPECT_EQ(ledger.spent("vk:a"), 70u);

  clock.advance(seconds(1) + milliseconds(250));  // 86,400.25 s after the start
  EXPECT_EQ(ledger.check("vk:a", 31), std::nullopt);  // reset to 0, then tested
  EXPECT_EQ(ledger.spent("vk:a"), 0u);

  // The new window began at that check, not at start + 86,400 s.
  ledger.record("vk:a", 40);
  clock.advance(seconds(86'399));
  // This is 172,799.25 s after the first start but only 86,399 s after the roll, so the window is
  // still open.
  EXPECT_EQ(ledger.spent("vk:a"), 40u);
  clock.advance(seconds(1));
  ledger.record("vk:a", 3);  // rolls first, then adds
  EXPECT_EQ(ledger.spent("vk:a"), 3u);
}

// The roll after 90 days starts one new window at that record rather than stepping forward by
// whole periods, so 29 days later the spend is 4 + 4.
TEST(BudgetLedger, MonthlyWindowUntouchedFor90DaysResetsOnce) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  ledger.set_budget("vk:a", limit_of(10, BudgetPeriod::Monthly));
  ledger.record("vk:a", 9);
  clock.advance(days(90));
  ledger.record("vk:a", 4);
  EXPECT_EQ(ledger.spent("vk:a"), 4u);
  clock.advance(days(29));
  ledger.record("vk:a", 4);
  EXPECT_EQ(ledger.spent("vk:a"), 8u);
}

// After going back a year and forward again the clock is 23 h past the start, still inside the
// day.
TEST(BudgetLedger, ClockMovingBackNeverResets) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  ledger.set_budget("vk:a", limit_of(10, BudgetPeriod::Daily));
  ledger.record("vk:a", 9);
  clock.advance(-days(365));
  EXPECT_EQ(ledger.spent("vk:a"), 9u);
  clock.advance(days(365) + hours(23));
  EXPECT_EQ(ledger.spent("vk:a"), 9u);
}

// set_budget at 23 h restarts the window; spent drops to 0 only 24 h after that point.
TEST(BudgetLedger, NewBudgetRestartsTheWindow) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  ledger.set_budget("vk:a", limit_of(10, BudgetPeriod::Daily));
  ledger.record("vk:a", 9);
  clock.advance(hours(23));
  ledger.set_budget("vk:a", limit_of(20, BudgetPeriod::Daily));
  clock.advance(hours(2));  // 25 h after the first start, 2 h into the new window
  EXPECT_EQ(ledger.spent("vk:a"), 9u);
  clock.advance(hours(22));
  EXPECT_EQ(ledger.spent("vk:a"), 0u);
}

// Ten years pass with no reset.
TEST(BudgetLedger, BudgetWithoutPeriodNeverRolls) {
  ManualClock clock;
  BudgetLedger ledger(clock);
  ledger.set_budget("vk:a", limit_of(10));
  ledger.record("vk:a", 9);
  clock.advance(days(3650));
  EXPECT_EQ(ledger.spent("vk:a"), 9u);
}

}  // namespace
}  // namespace korvel::metering
