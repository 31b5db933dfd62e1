// The budget ledger: tokens spent per budget scope, an optional budget per
// scope, and rolling windows after which a scope's spend starts again.
//
// A scope is an opaque string ("group:<g>" or "vk:<id>" from the Gateway;
// never parsed here). Spending is tracked for every scope charged, budgeted
// or not. Nothing is ever removed.
//
// Thread rules: no lock of its own. One ledger belongs to one Gateway and is
// used only under the Gateway mutex. Every operation may change the ledger
// (a lazy window roll), so all of them are non-const.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel/base/strings.h"
#include "korvel/metering/clock.h"

namespace korvel::metering {

enum class BudgetPeriod : std::uint8_t {
  Daily = 0,    // 86,400 s
  Monthly = 1,  // 2,592,000 s (30 days)
};

// Window length of a period. Windows run from the instant they started and
// are not aligned to calendar days or months.
std::chrono::seconds budget_period_length(BudgetPeriod period) noexcept;

struct Budget {
  std::optional<std::uint64_t> limit;  // tokens per window; nullopt: no limit
  bool unenforced = false;             // true: never reported as exceeded
  std::optional<BudgetPeriod> period;  // nullopt: the spend never resets
  friend bool operator==(const Budget&, const Budget&) = default;
};

// Result of a failed check.
struct BudgetExceeded {
  std::string scope;
  std::uint64_t limit = 0;
  std::uint64_t spent = 0;  // in the current window, before `add`
  std::uint64_t add = 0;
  friend bool operator==(const BudgetExceeded&, const BudgetExceeded&) = default;
};

// The roll rule, pure: true when a window that began at `start` has ended by
// `now` (elapsed time at least the period's length). A clock that went back
// (now before start) never ends a window.
bool budget_window_ended(WallInstant start, WallInstant now, BudgetPeriod period) noexcept;

// The exceeded test, pure, for a scope whose current spend is `spent`:
// nullopt when `budget` is absent or has no limit, when spent + add
// (saturating) is at most the limit, or when the budget is unenforced.
std::optional<BudgetExceeded> budget_exceeded(std::string_view scope, const Budget* budget,
                                              std::uint64_t spent, std::uint64_t add);

class BudgetLedger {
 public:
  // Reads time from `clock`, which must outlive the ledger.
  explicit BudgetLedger(const WallClock& clock = system_wall_clock()) noexcept : clock_(&clock) {}

  // Sets (or replaces whole) the scope's budget and starts its window now.
  // The scope's spend is kept: a new budget counts what was already spent.
  void set_budget(std::string_view scope, Budget budget);

  // Rolls the scope's window if it ended, then adds `tokens` to its spend.
  // The spend saturates at 2^64-1: an overflow never wraps a spent budget
  // back to a small number.
  void record(std::string_view scope, std::uint64_t tokens);

  // Rolls, then applies the exceeded test to spend + `add`. Records nothing.
  std::optional<BudgetExceeded> check(std::string_view scope, std::uint64_t add);

  // Rolls, then returns the scope's spend in its current window (0 when
  // never charged).
  std::uint64_t spent(std::string_view scope);

 private:
  template <class V>
  using ScopeMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // Lazy roll: a window that ended is closed here and the next one starts
  // now, not at the old start plus whole periods.
  void roll_window(std::string_view scope);

  const WallClock* clock_;
  ScopeMap<Budget> budgets_;
  ScopeMap<std::uint64_t> spent_;
  ScopeMap<WallInstant> window_starts_;
};

}  // namespace korvel::metering
