// Unsigned arithmetic that stops at the type's largest value instead of
// wrapping, for counters and sums that must never turn small by overflow.
#pragma once

#include <cstdint>
#include <limits>

namespace korvel {

// a + b, or 2^64-1 when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace korvel
