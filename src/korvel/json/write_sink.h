// The raw cursor the compact writers append through: one capacity check per
// piece instead of one per std::string call. Internal to this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvel::json {

// Appends to `out`. While a Sink is alive `out` may hold uncommitted room
// past what was written; the destructor trims it. One Sink per string at a
// time, and `out` is not touched otherwise until the Sink is gone.
class Sink {
 public:
  explicit Sink(std::string& out) noexcept : out_(out), p_(out.data() + out.size()), end_(p_) {}
  ~Sink() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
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
  char* string_at(char* p, std::string_view s);
  // These need room first: 20 bytes, 21 bytes, kF64Room bytes.
  static char* u64_at(char* p, std::uint64_t v) noexcept;
  static char* i64_at(char* p, std::int64_t v) noexcept;
  static char* f64_at(char* p, double v) noexcept;
  static constexpr std::size_t kF64Room = 48;

 private:
  void grow(std::size_t n);

  std::string& out_;
  char* p_;
  char* end_;
  // Room is added in steps that double from 64 bytes up to 64 KiB, so a
  // small write into a large buffer zero-fills little beyond itself.
  std::size_t step_ = 64;
};

}  // namespace korvel::json
