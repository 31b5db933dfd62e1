// The Gemini stream: the payload step, and the family the decoder frame runs
// with (running usage after each chunk, the finish held back to the end of
// input).
//
// When a stream fails mid-way, the upstream may write its error object as
// bare (often pretty-printed) JSON lines with no "data:" prefix. Such a
// document must not be skipped, or the failed stream would end like a
// complete one: it is collected line by line and, when it is an object with
// an "error" member that is not null, ends the stream with an error item and
// no finish.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/base/strings.h"
#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/json/document.h"
#include "korvel/transport/linesplit.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using transport::ProviderError;

}  // namespace

std::optional<ProviderError> decode_gemini_stream_payload(GeminiStreamState& state, json::Element payload,
                                                          std::uint32_t /*attempt*/, std::string_view request_model,
                                                          std::vector<ChatStreamEventV1>& out) {
  // An upstream failure sent as a payload must not pass for a finished stream.
  if (reported_error(payload) && !payload.get("candidates")) {
    return upstream_stream_error(payload, msg::kGeminiStreamErrorDefault);
  }

  if (!state.response_start_sent) {
    const auto id = payload.get("responseId").as_string();
    const auto model = payload.get("modelVersion").as_string();
    out.push_back(ChatStreamEventV1{ChatStreamEventV1::ResponseStart{
        .id = id ? std::optional<std::string>(*id) : std::nullopt,
        .model = std::string(model ? *model : request_model),
    }});
    state.response_start_sent = true;
  }

  const json::Element candidate = followed_choice(payload.get("candidates"), state.choice);
  if (const json::Element parts = candidate.get("content").get("parts"); parts.is_array()) {
    std::uint64_t position = 0;
    for (const json::Element part : parts.elements()) {
      if (const auto text = part.get("text").as_string()) {
        if (is_gemini_thought(part)) {
          out.push_back(ChatStreamEventV1{ChatStreamEventV1::ReasoningDelta{.delta = std::string(*text)}});
        } else {
          out.push_back(ChatStreamEventV1{ChatStreamEventV1::TextDelta{.delta = std::string(*text)}});
        }
      }
      if (const json::Element function_call = part.get("functionCall")) {
        const std::uint64_t number = std::max(position, state.next_call_index);
        state.next_call_index = number + 1;
        contract::ToolCallV1 call = read_gemini_function_call(function_call, number);
        const auto index = static_cast<std::uint32_t>(number);
        out.push_back(ChatStreamEventV1{
            ChatStreamEventV1::ToolCallStart{.index = index, .id = std::move(call.id), .name = std::move(call.name)}});
        out.push_back(ChatStreamEventV1{
            ChatStreamEventV1::ToolCallArgumentsDelta{.index = index, .delta = std::move(call.arguments)}});
        out.push_back(ChatStreamEventV1{ChatStreamEventV1::ToolCallEnd{.index = index}});
      }
      ++position;
    }
  }

  if (const auto reason = candidate.get("finishReason").as_string()) {
    state.pending_finish = map_gemini_finish_reason(*reason);
  }
  return std::nullopt;
}

namespace {

// Empty (but for white space) or a field or comment line of the event-stream
// format. Read lossily and trimmed as the "data:" reader reads the line, so
// every line that reader takes is an SSE line here.
bool is_sse_line(std::string_view line) {
  if (line.starts_with("data:")) return true;
  std::string repaired;
  const std::string_view text = trim_unicode_whitespace(utf8_lossy_view(line, repaired));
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
    if (auto read = json::Document::adopt_answer(std::move(text_)); read.ok()) {
      document = std::move(read).value();
      parsed = true;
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

// SSE lines through parse_sse_data_document (other SSE lines and invalid
// JSON give nothing), each payload through decode_gemini_stream_payload;
// bare lines through BareDocument, where only an error object counts.
class GeminiStreamFamily {
 public:
  explicit GeminiStreamFamily(StreamChoice choice) { state_.choice = choice; }

  std::optional<ProviderError> decode_line(std::string_view line, std::uint32_t attempt,
                                           std::string_view request_model, std::vector<ChatStreamEventV1>& out) {
    if (!is_sse_line(line)) return take_bare_line(line);
    bare_.drop();
    const std::optional<json::Document> payload = transport::parse_sse_data_document(line);
    if (!payload) return std::nullopt;
    payload_seen_ = true;
    return decode_gemini_stream_payload(state_, payload->root(), attempt, request_model, out);
  }

  // A partial usage event after each chunk whose running snapshot changed.
  void chunk_done(const transport::ObservedChunk& chunk, std::uint32_t attempt, std::vector<ChatStreamEventV1>& out) {
    report_running_usage(last_running_, chunk, attempt, out);
  }

  // The finish of the last payload that carried one goes out last, after
  // the final usage.
  void end_of_input(std::vector<ChatStreamEventV1>& out) {
    if (!state_.pending_finish) return;
    out.push_back(ChatStreamEventV1{ChatStreamEventV1::Finish{.reason = *state_.pending_finish}});
  }

  bool payload_seen() const noexcept { return payload_seen_; }

 private:
  // One line of a bare document. Only an error object ends the stream: any
  // other document is dropped.
  std::optional<ProviderError> take_bare_line(std::string_view line) {
    json::Document document;
    switch (bare_.take(line, document)) {
      case BareDocument::Step::ignored:
      case BareDocument::Step::more:
        return std::nullopt;
      case BareDocument::Step::over_limit:
        return line_limit_error();
      case BareDocument::Step::complete: {
        const json::Element root = document.root();
        if (!reported_error(root)) return std::nullopt;
        return upstream_stream_error(root, msg::kGeminiStreamErrorDefault);
      }
    }
    return std::nullopt;
  }

  GeminiStreamState state_;
  BareDocument bare_;
  std::optional<metering::ParsedUsage> last_running_;
  bool payload_seen_ = false;
};

}  // namespace

transport::EventStream new_gemini_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  return new_decoder_frame(std::move(bytes), std::move(request_model), GeminiStreamFamily(StreamChoice::first));
}

transport::EventStream new_gemini_candidate_zero_stream_decoder(transport::ByteStream bytes,
                                                                std::string request_model) {
  return new_decoder_frame(std::move(bytes), std::move(request_model), GeminiStreamFamily(StreamChoice::zero));
}

}  // namespace korvel::codecs
