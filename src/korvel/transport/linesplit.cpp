/*
 * Implements LineSplitter's buffer with two positions, plus the SSE payload reader and the usage
 * pre-test. next_line searches for LF from scan_, so bytes already searched are not searched
 * again. Compaction erases consumed bytes only when they are many, keeping the cost of erasing
 * low.
 */
#include "korvel/transport/linesplit.h"

#include <cstring>

#include "korvel/base/strings.h"
#include "korvel/json/reader.h"

namespace korvel::transport {

namespace {
constexpr std::size_t kCompactAtLeast = 4096;
}

void LineSplitter::append(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

void LineSplitter::compact() noexcept {
  // Erases only when consumed is at least 4,096 and at least half the buffer; with a 10,000-byte
  // buffer, 5,000 consumed compacts and 4,000 does not.
  if (consumed_ < kCompactAtLeast || 2 * consumed_ < buffer_.size()) return;
  buffer_.erase(0, consumed_);
  scan_ -= consumed_;
  consumed_ = 0;
}

std::optional<std::string_view> LineSplitter::next_line() noexcept {
  const char* base = buffer_.data();
  const void* lf = std::memchr(base + scan_, '\n', buffer_.size() - scan_);
  if (lf == nullptr) {
    // With no LF, scan_ jumps to the end, so the search after the next append covers only the new
    // bytes.
    scan_ = buffer_.size();
    return std::nullopt;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
  // The line runs from consumed_ through the LF inclusive.
  const std::string_view line(base + consumed_, end - consumed_);
  consumed_ = scan_ = end;
  return line;
}

std::optional<std::string> LineSplitter::split_next_line() {
  auto view = next_line();
  if (!view) return std::nullopt;
  // The copy comes before compact because erasing would invalidate the view into buffer_.
  std::string line(*view);
  compact();
  return line;
}

void LineSplitter::clear() noexcept {
  buffer_.clear();
  consumed_ = scan_ = 0;
}

std::optional<json::Document> parse_sse_data_document(std::string_view line) {
  std::string repaired;
  std::string_view text = trim_unicode_whitespace(utf8_lossy_view(line, repaired));
  if (text.size() < 5 || text.substr(0, 5) != "data:") return std::nullopt;
  text = trim_unicode_whitespace(text.substr(5));
  if (text == "[DONE]") return std::nullopt;
  // A repaired line dies with this call: the document then keeps its payload.
  auto doc = repaired.empty() ? json::Document::parse_answer(text) : json::Document::adopt_answer(std::string(text));
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

bool chunk_mentions_usage(std::string_view bytes) noexcept {
  // Fewer than 5 bytes cannot hold "usage", and "eval_count" needs 10.
  if (bytes.size() < 5) return false;
  if (bytes.find("usage") != std::string_view::npos) return true;
  return bytes.size() >= 10 && bytes.find("eval_count") != std::string_view::npos;
}

}  // namespace korvel::transport
