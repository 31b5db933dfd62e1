// The OpenAI Responses response decoder over arbitrary JSON bodies: it fails
// only with its one Transport message, keeps the whole body under
// "openai_responses" (and each function call item under its call), and what
// it returns can always be written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/base/strings.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/responses.h"
#include "korvel/json/reader.h"
#include "korvel/metering/usage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvel::is_valid_utf8(text)) return 0;
  auto parsed = korvel::json::parse(text);
  if (!parsed.ok()) return 0;
  const korvel::json::Value body = *parsed;
  const auto usage = korvel::metering::parse_builtin_usage("openai_responses", body);
  auto response = korvel::codecs::decode_responses_response(std::move(parsed).value(), usage, "fuzz-model");
  if (!response.ok()) {
    if (response.error().kind() != korvel::transport::ProviderErrorKind::Transport ||
        response.error().message() != korvel::codecs::msg::kResponsesNoOutput) {
      std::abort();
    }
    return 0;
  }
  const korvel::json::Value* native = response->extensions.find(korvel::codecs::kResponsesExtensionKey);
  if (native == nullptr || !(*native == body) || response->extensions.size() != 1) std::abort();
  for (const auto& call : response->output.tool_calls) {
    const korvel::json::Value* item = call.extensions.find(korvel::codecs::kResponsesExtensionKey);
    if (item == nullptr || call.extensions.size() != 1) std::abort();
  }
  std::string out;
  korvel::contract::write_chat_response_json(out, *response);
  if (!korvel::json::parse(out).ok()) std::abort();
  return 0;
}
