// Line splitting of streamed response bodies (SSE and JSON lines), the SSE
// "data:" payload reader and the cheap usage pre-test.
//
// A LineSplitter belongs to one reader of one stream and is not
// thread-safe. The free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/document.h"

namespace korvel::transport {

// The most unconsumed bytes without a line feed that any reader tolerates.
inline constexpr std::uint64_t kMaxUnterminatedLine = 8'388'608;

// Splits appended bytes into lines ended by LF (a CR is an ordinary byte, so
// a CR LF line keeps its CR). It does not enforce max_unterminated: after a
// search finds no line feed, the owner compares unconsumed() with it
// (over_limit()) and applies its own rule.
class LineSplitter {
 public:
  explicit LineSplitter(std::uint64_t max_unterminated = kMaxUnterminatedLine) noexcept
      : max_unterminated_(max_unterminated) {}

  // Appends a received chunk (copied into the buffer).
  void append(std::string_view bytes);

  // The next complete line with its LF, as a new string; nullopt when no
  // line feed follows the consumed part (the next search then starts at the
  // end of what is buffered). Compacts the buffer when consumed is at least
  // 4,096 bytes and at least half of the buffer.
  std::optional<std::string> split_next_line();

  // As split_next_line, but a view into the buffer, valid until the next
  // call of append, split_next_line or clear. Compaction waits for the next
  // append.
  std::optional<std::string_view> next_line() noexcept;

  // The unterminated part: the bytes after the last line handed out.
  std::string_view unterminated() const noexcept {
    return std::string_view(buffer_).substr(consumed_);
  }
  std::size_t unconsumed() const noexcept { return buffer_.size() - consumed_; }
  bool over_limit() const noexcept { return unconsumed() > max_unterminated_; }
  std::uint64_t max_unterminated() const noexcept { return max_unterminated_; }

  // Empties the buffer; both positions return to 0.
  void clear() noexcept;

  // For tests: the buffer length and the two positions.
  std::size_t buffer_size() const noexcept { return buffer_.size(); }
  std::size_t consumed() const noexcept { return consumed_; }
  std::size_t scan() const noexcept { return scan_; }

 private:
  void compact() noexcept;

  std::string buffer_;
  std::size_t consumed_ = 0;  // consumed_ <= scan_ <= buffer_.size()
  std::size_t scan_ = 0;
  std::uint64_t max_unterminated_;
};

// The JSON payload of one SSE "data:" line (terminator included or not),
// read into a document that borrows `line` (the line must outlive it and its
// elements). The line is read lossily: each ill-formed UTF-8 sequence counts
// as U+FFFD (the document then keeps a repaired copy of its payload) and so
// does an escaped lone surrogate (json::Document::parse_answer). Trimmed of
// Unicode white space it must start with "data:" exactly; the rest, trimmed
// again, must be one JSON document other than the text [DONE]. Anything else
// gives nullopt.
std::optional<json::Document> parse_sse_data_document(std::string_view line);

// True when `bytes` contains "usage" or "eval_count" (exact, case-sensitive).
bool chunk_mentions_usage(std::string_view bytes) noexcept;

}  // namespace korvel::transport
