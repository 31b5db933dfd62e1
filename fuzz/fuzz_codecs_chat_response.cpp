// The Chat Completions response decoder over arbitrary JSON bodies (checks in
// response_harness.h): it fails only with its one Transport message, keeps
// the whole body under "openai" and nothing else, and what it returns can
// always be written.
#include <cstddef>
#include <cstdint>

#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/messages.h"
#include "response_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korvel::fuzz::ResponseDecoderCase kCase{"openai", {korvel::codecs::msg::kOpenAiNoMessage}, false};
  return korvel::fuzz::check_response_decoder(data, size, kCase, korvel::codecs::decode_chat_response);
}
