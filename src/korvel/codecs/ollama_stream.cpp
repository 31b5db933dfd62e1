// The Ollama NDJSON stream: the payload step (one line is one payload), and
// the family the decoder frame runs with.

#include <algorithm>
#include <string>

#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/ollama.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/json/document.h"

namespace korvel::codecs {

namespace {

using Event = contract::ChatStreamEventV1;

// Returns nullopt for any line that is not one JSON document, so blank or partial lines are
// dropped without an error.
std::optional<json::Document> line_document(std::string_view line) {
  auto doc = json::Document::read_answer(line);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

}  // namespace

// Decodes one NDJSON line into stream events appended to `out`. Lines that do not parse emit
// nothing and leave payload_seen unset. A parsed line that reports an error ends the stream with
// that error. Other lines emit, in this order, a one-time ResponseStart, a non-empty text delta, a
// Start/ArgumentsDelta/End triple for each readable tool call, and a Finish when "done" is true.
std::optional<transport::ProviderError> decode_ollama_stream_line(OllamaStreamState& state, std::string_view line,
                                                                  std::string_view request_model,
                                                                  std::vector<Event>& out) {
  const std::optional<json::Document> parsed = line_document(line);
  if (!parsed) return std::nullopt;
  state.payload_seen = true;
  const json::Element doc = parsed->root();
  // Ollama reports a failure after the 200 status as a line of its own;
  // without an error item the stream would look complete.
  if (reported_error(doc)) {
    return upstream_stream_error(doc, msg::kOllamaStreamErrorDefault);
  }

  // The first parsed line of the stream also opens the response. Its id is the line's created_at
  // text and its model falls back to the request's model.
  if (!state.response_start_sent) {
    Event::ResponseStart start;
    if (const auto created = doc.get("created_at").as_string()) start.id = std::string(*created);
    start.model = doc.get("model").as_string().value_or(request_model);
    out.push_back(Event{std::move(start)});
    state.response_start_sent = true;
  }

  const json::Element message = doc.get("message");
  if (const auto content = message.get("content").as_string(); content && !content->empty()) {
    out.push_back(Event{Event::TextDelta{.delta = std::string(*content)}});
  }

  // Counts tool-call elements within this line, including any that are skipped. Fallback ids
  // combine it with the count that state carries across lines.
  std::uint64_t position = 0;
  for (const json::Element element : message.get("tool_calls").elements()) {
    const std::uint32_t index = state.next_tool_index;
    // Fallback ids never go back across lines. Two id-less calls on the first line get 0 and 1,
    // and next_fallback_id becomes 2. The first id-less call on a later line then gets max(0, 2) =
    // 2.
    const std::uint64_t fallback_id = std::max(position++, state.next_fallback_id);
    std::optional<contract::ToolCallV1> call = read_ollama_tool_call(element, fallback_id);
    // An unreadable element uses no stream index, but it still advances `position`.
    if (!call) continue;
    ++state.next_tool_index;
    // Only a call that really used the fallback advances the counter. A call with its own id
    // leaves the counter as it is.
    if (!element.get("id").as_string()) state.next_fallback_id = fallback_id + 1;
    out.push_back(Event{Event::ToolCallStart{.index = index, .id = std::move(call->id), .name = std::move(call->name)}});
    out.push_back(Event{Event::ToolCallArgumentsDelta{.index = index, .delta = std::move(call->arguments)}});
    out.push_back(Event{Event::ToolCallEnd{.index = index}});
  }

  // A missing done_reason maps as "stop". A "done" that is absent or not a boolean emits no
  // Finish.
  if (doc.get("done").as_bool() == true) {
    out.push_back(Event{Event::Finish{.reason = map_ollama_finish_reason(doc.get("done_reason").as_string().value_or("stop"))}});
  }
  return std::nullopt;
}

namespace {

// Every line through decode_ollama_stream_line.
class OllamaStreamFamily {
 public:
  // The attempt number is not used. All state lives in state_, which lasts as long as this family
  // object.
  std::optional<transport::ProviderError> decode_line(std::string_view line, std::uint32_t /*attempt*/,
                                                      std::string_view request_model, std::vector<Event>& out) {
    return decode_ollama_stream_line(state_, line, request_model, out);
  }
  bool payload_seen() const noexcept { return state_.payload_seen; }

 private:
  OllamaStreamState state_;
};

}  // namespace

// The decoder frame owns the byte stream and one OllamaStreamFamily, and feeds it each line.
transport::EventStream new_ollama_stream_decoder(transport::ByteStream bytes, std::string request_model) {
  return new_decoder_frame<OllamaStreamFamily>(std::move(bytes), std::move(request_model));
}

}  // namespace korvel::codecs
