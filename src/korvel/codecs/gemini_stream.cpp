// The Gemini stream decoder. It runs the common decoder frame (LF lines,
// the unterminated-line limit, final usage from the snapshot, one end pass
// over a last line without LF) with two additions the shared frame has no
// place for: a partial usage event after each chunk whose running snapshot
// changed, and the finish held back until the end of the stream.
//
// When a stream fails mid-way, the upstream may write its error object as
// bare (often pretty-printed) JSON lines with no "data:" prefix. Such a
// document must not be skipped, or the failed stream would end like a
// complete one: it is collected line by line and, when it is an object with
// an "error" member, ends the stream with an error item and no finish.
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "korvel/base/strings.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/json/document.h"
#include "korvel/transport/linesplit.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using transport::EventStreamItem;

// Empty (but for white space) or a field or comment line of the event-stream
// format. Valid UTF-8 trimmed as the "data:" reader trims it, so every line
// that reader takes is an SSE line here; a line that is not valid UTF-8 is
// one only when it starts with "data:" (a payload the reader then refuses).
bool is_sse_line(std::string_view line) noexcept {
  if (line.starts_with("data:")) return true;
  if (!is_valid_utf8(line)) return false;
  const std::string_view text = trim_unicode_whitespace(line);
  for (std::string_view field : {"data:", "event:", "id:", "retry:", ":"}) {
    if (text.starts_with(field)) return true;
  }
  return text.empty();
}

// A JSON document written as bare lines between the SSE lines. A document
// starts at a non-SSE line whose first non-white-space byte is "{" and takes
// every following non-SSE line until its outermost object closes (braces and
// brackets counted outside strings). Only then is the text parsed: text that
// does not parse once the outermost object has closed never will. A document
// cut short by an SSE line or by the end of the stream, and one that does
// not parse, are dropped like any other line that is not a payload.
class BareDocument {
 public:
  enum class Step { ignored, more, over_limit, complete };

  // Takes one non-SSE line (with its LF). complete: `document` holds the
  // parsed document, which owns its text; the collector is closed again
  // either way.
  Step take(std::string_view line, json::Document& document) {
    if (!open_) {
      const std::size_t first = line.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos || line[first] != '{') return Step::ignored;
      open_ = true;
    }
    if (text_.size() + line.size() > MAX_UNTERMINATED_LINE_BYTES) {
      drop();
      return Step::over_limit;
    }
    text_.append(line);
    if (!scan(line)) return Step::more;
    bool parsed = false;
    if (is_valid_utf8(text_)) {
      if (auto read = json::Document::adopt(std::move(text_)); read.ok()) {
        document = std::move(read).value();
        parsed = true;
      }
    }
    drop();
    return parsed ? Step::complete : Step::ignored;
  }

  void drop() noexcept {
    if (!open_) return;
    open_ = false;
    in_string_ = false;
    escaped_ = false;
    depth_ = 0;
    text_.clear();
    text_.shrink_to_fit();
  }

 private:
  // True once the outermost object has closed.
  bool scan(std::string_view line) noexcept {
    for (char c : line) {
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return true;
      }
    }
    return false;
  }

  std::string text_;
  std::uint64_t depth_ = 0;
  bool open_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
};

class GeminiStreamDecoder final : public transport::Stream<EventStreamItem> {
 public:
  GeminiStreamDecoder(transport::ByteStream inner, std::string request_model)
      : inner_(std::move(inner)), request_model_(std::move(request_model)) {}

  transport::Task<std::optional<EventStreamItem>> next() override {
    for (;;) {
      if (!pending_.empty()) {
        EventStreamItem item = std::move(pending_.front());
        pending_.pop_front();
        co_return item;
      }
      if (ended_) co_return std::nullopt;
      if (input_ended_) {
        if (tail_pending_) {
          tail_pending_ = false;
          take_lines(nullptr);
          continue;
        }
        if (std::optional<transport::ProviderError> error = body_start_.end_error()) {
          pending_.emplace_back(fail(std::move(*error)));
        } else if (state_.pending_finish) {
          pending_.emplace_back(ChatStreamEventV1{ChatStreamEventV1::Finish{.reason = *state_.pending_finish}});
        }
        finish();
        continue;
      }
      std::optional<transport::ByteStreamItem> item = co_await inner_->next();
      if (!item) {
        input_ended_ = true;
        if (lines_.unconsumed() != 0) {
          lines_.append("\n");
          tail_pending_ = true;
        }
        continue;
      }
      if (!item->ok()) {
        pending_.emplace_back(fail(std::move(*item).error()));
        finish();
        continue;
      }
      transport::ObservedChunk& chunk = item->value();
      attempt_ = chunk.attempt;
      body_start_.keep(chunk.bytes.view());
      lines_.append(chunk.bytes.view());
      if (!take_lines(chunk.final_usage ? &*chunk.final_usage : nullptr)) continue;
      if (!chunk.final_usage && chunk.latest_usage && chunk.latest_usage != last_running_) {
        last_running_ = chunk.latest_usage;
        pending_.emplace_back(partial_usage_event(*chunk.latest_usage, attempt_));
      }
    }
  }

  transport::SizeHint size_hint() const override {
    if (ended_ && pending_.empty()) return {0, 0};
    return {pending_.size(), std::nullopt};
  }

 private:
  // The lines of one chunk (or of the end pass), then its final usage; false
  // when the stream failed on the way.
  bool take_lines(const metering::ParsedUsage* final_usage) {
    while (std::optional<std::string_view> line = lines_.next_line()) {
      if (!is_sse_line(*line)) {
        if (!take_bare_line(*line)) return false;
        continue;
      }
      bare_.drop();
      std::optional<json::Document> payload = transport::parse_sse_data_document(*line);
      if (!payload) continue;
      body_start_.payload_read();
      std::optional<std::string> error = decode_gemini_stream_payload(state_, payload->root(), request_model_, events_);
      for (ChatStreamEventV1& event : events_) pending_.emplace_back(std::move(event));
      events_.clear();
      if (error) {
        pending_.emplace_back(fail(transport::ProviderError::transport(std::move(*error))));
        finish();
        return false;
      }
    }
    if (lines_.over_limit()) {
      pending_.emplace_back(fail(line_limit_error()));
      finish();
      return false;
    }
    if (final_usage != nullptr && !final_usage_sent_) {
      pending_.emplace_back(ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = usage_from_snapshot(*final_usage, attempt_)}});
      final_usage_sent_ = true;
    }
    return true;
  }

  // One line of a bare document; false when it ended the stream. Only an
  // error object counts: any other document is dropped.
  bool take_bare_line(std::string_view line) {
    json::Document document;
    switch (bare_.take(line, document)) {
      case BareDocument::Step::ignored:
      case BareDocument::Step::more:
        return true;
      case BareDocument::Step::over_limit:
        pending_.emplace_back(fail(line_limit_error()));
        break;
      case BareDocument::Step::complete: {
        const json::Element root = document.root();
        if (!root.is_object() || !root.get("error")) return true;
        pending_.emplace_back(fail(transport::ProviderError::transport(gemini_stream_error_message(root))));
        break;
      }
    }
    finish();
    return false;
  }

  void finish() {
    ended_ = true;
    bare_.drop();
    inner_.reset();
    lines_.clear();
  }

  transport::ByteStream inner_;
  std::string request_model_;
  GeminiStreamState state_;
  BareDocument bare_;
  BodyStart body_start_;
  std::optional<metering::ParsedUsage> last_running_;
  transport::LineSplitter lines_{MAX_UNTERMINATED_LINE_BYTES};
  std::deque<EventStreamItem> pending_;
  std::vector<ChatStreamEventV1> events_;
  std::uint32_t attempt_ = 1;
  bool final_usage_sent_ = false;
  bool input_ended_ = false;
  bool tail_pending_ = false;
  bool ended_ = false;
};

}  // namespace

transport::EventStream new_gemini_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  return std::make_unique<GeminiStreamDecoder>(std::move(bytes), std::move(request_model));
}

}  // namespace korvel::codecs
