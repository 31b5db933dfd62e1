// The Ollama NDJSON stream: the line step.

#include <string>

#include "korvel/base/strings.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/ollama.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/codecs/upstream_error.h"
#include "korvel/json/reader.h"

namespace korvel::codecs {

namespace {

using Event = contract::ChatStreamEventV1;

// The members a line is read for; "created_at" and "model" only until the
// response has started. Other members are checked but not built.
constexpr std::string_view kFirstLineKeys[] = {"created_at", "done", "done_reason", "error", "message", "model"};
constexpr std::string_view kLaterLineKeys[] = {"done", "done_reason", "error", "message"};

std::optional<json::Value> line_document(std::string_view line, bool started) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto value = started ? json::parse_selected(line, kLaterLineKeys) : json::parse_selected(line, kFirstLineKeys);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

}  // namespace

std::optional<transport::ProviderError> decode_ollama_stream_line(OllamaStreamState& state, std::string_view line,
                                                                  std::string_view request_model,
                                                                  std::vector<Event>& out) {
  std::optional<json::Value> doc = line_document(line, state.response_start_sent);
  if (!doc) return std::nullopt;
  // Ollama reports a failure after the 200 status as a line of its own;
  // without an error item the stream would look complete.
  if (doc->is_object() && doc->get("error") != nullptr) {
    return transport::ProviderError::transport(upstream_stream_error_message(*doc, msg::kOllamaStreamErrorDefault));
  }

  if (!state.response_start_sent) {
    Event::ResponseStart start;
    const json::Value* created = doc->get("created_at");
    const json::Value* model = doc->get("model");
    if (created && created->is_string()) start.id = *created->as_string();
    start.model = model && model->is_string() ? *model->as_string() : std::string(request_model);
    out.push_back(Event{std::move(start)});
    state.response_start_sent = true;
  }

  const json::Value* message = doc->get("message");
  if (const json::Value* content = message ? message->get("content") : nullptr;
      content && content->is_string() && !content->as_string()->empty()) {
    out.push_back(Event{Event::TextDelta{.delta = *content->as_string()}});
  }

  if (const json::Value* calls = message ? message->get("tool_calls") : nullptr; calls && calls->is_array()) {
    for (const json::Value& element : *calls->as_array()) {
      const std::uint32_t index = state.next_tool_index;
      std::optional<contract::ToolCallV1> call = read_ollama_tool_call(element, index);
      if (!call) continue;
      ++state.next_tool_index;
      out.push_back(Event{Event::ToolCallStart{.index = index, .id = std::move(call->id), .name = std::move(call->name)}});
      out.push_back(Event{Event::ToolCallArgumentsDelta{.index = index, .delta = std::move(call->arguments)}});
      out.push_back(Event{Event::ToolCallEnd{.index = index}});
    }
  }

  if (const json::Value* done = doc->get("done"); done && done->as_bool() == true) {
    const json::Value* reason = doc->get("done_reason");
    out.push_back(Event{Event::Finish{
        .reason = map_ollama_done_reason(reason && reason->is_string() ? std::string_view(*reason->as_string()) : "stop")}});
  }
  return std::nullopt;
}

namespace {

class OllamaStreamFamily {
 public:
  std::optional<transport::ProviderError> decode_line(std::string_view line, std::uint32_t /*attempt*/,
                                                      std::string_view request_model, std::vector<Event>& out) {
    return decode_ollama_stream_line(state_, line, request_model, out);
  }
  bool final_usage_sent() const noexcept { return final_usage_sent_; }
  void mark_final_usage_sent() noexcept { final_usage_sent_ = true; }

 private:
  OllamaStreamState state_;
  bool final_usage_sent_ = false;
};

}  // namespace

transport::EventStream new_ollama_stream_decoder(transport::ByteStream inner, std::string request_model) {
  return std::make_unique<DecoderFrame<OllamaStreamFamily>>(std::move(inner), std::move(request_model));
}

}  // namespace korvel::codecs
