// The Gemini stream decoder. It runs the common decoder frame (LF lines,
// the unterminated-line limit, final usage from the snapshot, one end pass
// over a last line without LF) with two additions the shared frame has no
// place for: a partial usage event after each chunk whose running snapshot
// changed, and the finish held back until the end of the stream.
#include <deque>
#include <memory>
#include <utility>

#include "korvel/codecs/gemini.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/transport/linesplit.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using transport::EventStreamItem;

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
        if (state_.pending_finish) {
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
      lines_.append(chunk.bytes.view());
      if (!take_lines(chunk.final_usage ? &*chunk.final_usage : nullptr)) continue;
      if (!chunk.final_usage && chunk.latest_usage && chunk.latest_usage != last_running_) {
        last_running_ = chunk.latest_usage;
        metering::UsageV2 usage = usage_from_snapshot(*chunk.latest_usage, attempt_);
        usage.completeness = metering::UsageCompleteness::partial;
        usage.outcome.reset();
        pending_.emplace_back(ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = std::move(usage)}});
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
      std::optional<json::Value> payload = transport::parse_sse_data_json(*line);
      if (!payload) continue;
      std::optional<std::string> error = decode_gemini_stream_payload(state_, *payload, request_model_, events_);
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

  void finish() {
    ended_ = true;
    inner_.reset();
    lines_.clear();
  }

  transport::ByteStream inner_;
  std::string request_model_;
  GeminiStreamState state_;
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
