/*
 * Keeps each scope's spend, budget and window start in three string-keyed maps that share scope
 * keys. Every public ledger call first runs roll_window, which lazily zeroes a periodic scope's
 * spend once its window has ended, so record, check and spent all see the current window. The pure
 * helpers budget_window_ended and budget_exceeded hold the roll and limit rules. check only reads
 * the spend; charging is left to record.
 */
#include "korvel/metering/budget.h"

#include "korvel/base/saturating.h"

namespace korvel::metering {
namespace {

// The value stored under `scope`, inserting `init` when there is none.
template <class Map, class V>
V& entry(Map& map, std::string_view scope, V init) {
  auto it = map.find(scope);
  // The map is searched first, so a std::string key is built only when a new entry is inserted.
  if (it == map.end()) it = map.emplace(std::string(scope), init).first;
  return it->second;
}

}  // namespace

std::chrono::seconds budget_period_length(BudgetPeriod period) noexcept {
  switch (period) {
    case BudgetPeriod::Daily: return std::chrono::seconds(86'400);
    case BudgetPeriod::Monthly: return std::chrono::seconds(2'592'000);
  }
  // Reached only for a value outside the enumerators, which gets the daily length.
  return std::chrono::seconds(86'400);
}

bool budget_window_ended(WallInstant start, WallInstant now, BudgetPeriod period) noexcept {
  // now - start as a signed nanosecond count overflows for instants more than
  // about 292 years apart, so the elapsed time is taken in unsigned
  // arithmetic once the clock is known not to have gone back.
  const std::int64_t from = start.time_since_epoch().count();
  const std::int64_t to = now.time_since_epoch().count();
  if (to < from) return false;
  const std::uint64_t elapsed = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(budget_period_length(period));
  return elapsed >= static_cast<std::uint64_t>(length.count());
}

std::optional<BudgetExceeded> budget_exceeded(std::string_view scope, const Budget* budget,
                                              std::uint64_t spent, std::uint64_t add) {
  if (budget == nullptr || !budget->limit) return std::nullopt;
  // Example: limit 100, spent 60: add 40 gives 100, not exceeded; add 41 gives 101, exceeded.
  // Saturation keeps a huge add from wrapping below the limit.
  if (saturating_add(add, spent) <= *budget->limit) return std::nullopt;
  if (budget->unenforced) return std::nullopt;
  return BudgetExceeded{std::string(scope), *budget->limit, spent, add};
}

void BudgetLedger::set_budget(std::string_view scope, Budget budget) {
  const WallInstant now = clock_->now();
  // Insert-or-assign: an existing start is also moved to now, so setting a budget always restarts
  // the window.
  entry(window_starts_, scope, now) = now;
  entry(budgets_, scope, Budget{}) = budget;
}

void BudgetLedger::roll_window(std::string_view scope) {
  if (budgets_.empty()) return;  // the common case needs no hash of the scope
  auto budget = budgets_.find(scope);
  if (budget == budgets_.end() || !budget->second.period) return;
  const WallInstant now = clock_->now();
  // With no stored start, now is inserted, so the window begins at this call and has not ended.
  WallInstant& start = entry(window_starts_, scope, now);
  if (budget_window_ended(start, now, *budget->second.period)) {
    // The new window starts at now, not at start plus whole periods, so idle time is never carried
    // forward.
    entry(spent_, scope, std::uint64_t{0}) = 0;
    start = now;
  }
}

void BudgetLedger::record(std::string_view scope, std::uint64_t tokens) {
  roll_window(scope);
  // A spend entry is created even for a scope with no budget.
  std::uint64_t& spent = entry(spent_, scope, std::uint64_t{0});
  spent = saturating_add(spent, tokens);
}

std::optional<BudgetExceeded> BudgetLedger::check(std::string_view scope, std::uint64_t add) {
  roll_window(scope);
  auto budget = budgets_.find(scope);
  if (budget == budgets_.end()) return std::nullopt;
  auto spent = spent_.find(scope);
  // A scope never charged counts as 0 spent.
  return budget_exceeded(scope, &budget->second, spent == spent_.end() ? 0 : spent->second, add);
}

std::uint64_t BudgetLedger::spent(std::string_view scope) {
  roll_window(scope);
  auto it = spent_.find(scope);
  return it == spent_.end() ? 0 : it->second;
}

}  // namespace korvel::metering
