// The raw cursor the compact writers append through: one capacity check per
// piece instead of one per std::string call. Internal to this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/json/scan.h"

namespace korvel::json {

namespace sink_detail {

// High bit of byte k set when byte k of `w` is '"', '\\' or below 0x20, for
// words of 4 or 8 bytes (`ones` = 0x01 in each byte). The lowest set bit
// marks the first such byte exactly (borrows only spill into higher bytes),
// so the word is clean exactly when the result is 0.
inline std::uint64_t special_bytes(std::uint64_t w, std::uint64_t ones) noexcept {
  const std::uint64_t high = ones << 7;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t slash = w ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w)) & high;
}

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint32_t load4(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline constexpr std::uint64_t kOnes8 = 0x0101010101010101ULL;
inline constexpr std::uint64_t kOnes4 = 0x01010101ULL;

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace sink_detail

// Appends to `out`. While a Sink is alive `out` may hold uncommitted room
// past what was written; the destructor trims it. One Sink per string at a
// time, and `out` is not touched otherwise until the Sink is gone.
//
// A Sink made with kFresh writes a new document instead: the text goes into
// blocks of 64 KiB (a longer piece would get a block of its own size), and
// finish() copies it once into `out` at its exact size. Growing one string
// by doubling would copy the text on every step, zero-fill the room ahead
// and, past the allocator's mapping threshold, fault in new pages on every
// document. Each thread keeps up to two spare blocks (128 KiB) for its
// next documents; they are freed when the thread ends.
class Sink {
 public:
  struct Fresh {};
  static constexpr Fresh kFresh{};
  // `out` must stay untouched until finish(); without finish() nothing is
  // written to it.
  Sink(std::string& out, Fresh) noexcept : out_(out), p_(nullptr), end_(nullptr), blocks_(true) {}
  // Fresh mode: appends the blocks to `out`; the Sink takes no more text.
  void finish();

  explicit Sink(std::string& out) noexcept : out_(out), p_(out.data() + out.size()), end_(p_) {}
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for `n` more bytes.
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  // Unchecked appends: need() first.
  void put(char c) noexcept { *p_++ = c; }
  void put(const char* data, std::size_t n) noexcept {
    std::memcpy(p_, data, n);
    p_ += n;
  }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }

  // Checked appends of whole values, by the writer's rules.
  void text(std::string_view s) {
    need(s.size());
    put(s);
  }
  void string(std::string_view s) { p_ = string_at(p_, s); }
  void u64(std::uint64_t v) { p_ = u64_at(room(p_, 20), v); }
  void i64(std::int64_t v) { p_ = i64_at(room(p_, 21), v); }
  void f64(double v) { p_ = f64_at(room(p_, kF64Room), v); }

  // The same through a cursor the caller keeps in a local (a store through
  // char* would make the compiler reload a member cursor): take() it, pass
  // it along, give() it back before any other call on the Sink.
  char* take() const noexcept { return p_; }
  void give(char* p) noexcept { p_ = p; }
  // Room for `n` more bytes at `p`; the cursor to go on with.
  char* room(char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) < n) [[unlikely]] {
      p_ = p;
      grow(n);
      return p_;
    }
    return p;
  }
  // Checks its own room and leaves room for at least 16 more bytes.
  [[gnu::always_inline]] char* string_at(char* p, std::string_view s) {
    // Keys and short values: up to 16 bytes with nothing to escape are two
    // words that may overlap, stored whole.
    using namespace sink_detail;
    const std::size_t n = s.size();
    if (n > 16) return long_string_at(p, s);
    p = room(p, n + 2 + 16);
    const char* q = s.data();
    if (n >= 8) {
      const std::uint64_t w1 = load8(q);
      const std::uint64_t w2 = load8(q + n - 8);
#if defined(__SSE2__)
      // Both words checked at once.
      if (string_special_mask(_mm_set_epi64x(static_cast<long long>(w2), static_cast<long long>(w1))) != 0)
        return long_string_at(p, s);
#else
      if ((special_bytes(w1, kOnes8) | special_bytes(w2, kOnes8)) != 0) return long_string_at(p, s);
#endif
      std::memcpy(p + 1, &w1, 8);
      std::memcpy(p + 1 + n - 8, &w2, 8);
    } else if (n >= 4) {
      const std::uint32_t w1 = load4(q);
      const std::uint32_t w2 = load4(q + n - 4);
      // Both halves checked as one word.
      if (special_bytes(w1 | (std::uint64_t{w2} << 32), kOnes8) != 0) return long_string_at(p, s);
      std::memcpy(p + 1, &w1, 4);
      std::memcpy(p + 1 + n - 4, &w2, 4);
    } else if (n > 0) {
      const char a = q[0], b = q[n >> 1], c = q[n - 1];
      if ((static_cast<unsigned>(kStringSpecial[static_cast<unsigned char>(a)]) |
           static_cast<unsigned>(kStringSpecial[static_cast<unsigned char>(b)]) |
           static_cast<unsigned>(kStringSpecial[static_cast<unsigned char>(c)])) != 0)
        return long_string_at(p, s);
      p[1] = a;
      p[1 + (n >> 1)] = b;
      p[n] = c;
    }
    p[0] = '"';
    p[n + 1] = '"';
    return p + n + 2;
  }
  // These need room first: 20 bytes, 21 bytes, kF64Room bytes.
  [[gnu::always_inline]] static char* u64_at(char* p, std::uint64_t v) noexcept {
    // Below 1000 (counts, indexes, bytes) without the general digit loop.
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    if (v < 100) {
      std::memcpy(p, sink_detail::kDigitPairs + v * 2, 2);
      return p + 2;
    }
    if (v < 1000) {
      const std::uint64_t hundreds = v / 100;
      *p = static_cast<char>('0' + hundreds);
      std::memcpy(p + 1, sink_detail::kDigitPairs + (v - hundreds * 100) * 2, 2);
      return p + 3;
    }
    return long_u64_at(p, v);
  }
  static char* i64_at(char* p, std::int64_t v) noexcept;
  static char* f64_at(char* p, double v) noexcept;
  static constexpr std::size_t kF64Room = 48;
  // These make their own room.
  [[gnu::always_inline]] char* null_at(char* p) {
    p = room(p, 4);
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  [[gnu::always_inline]] char* bool_at(char* p, bool b) {
    p = room(p, 5);
    if (b) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  }

 private:
  // Any string, escapes included.
  [[gnu::noinline]] char* long_string_at(char* p, std::string_view s);
  static char* long_u64_at(char* p, std::uint64_t v) noexcept;
  void grow(std::size_t n);

  std::string& out_;
  char* p_;
  char* end_;
  // Room is added in steps that double from 64 bytes up to 64 KiB, so a
  // small write into a large buffer zero-fills little beyond itself. Fresh
  // mode: the size of the open block.
  std::size_t step_ = 64;
  bool blocks_ = false;
  char* block_ = nullptr;  // the open block
  struct Filled {
    char* data;
    std::size_t used;
    std::size_t size;
  };
  std::vector<Filled> filled_;
};

}  // namespace korvel::json
