// The Ollama response decoder over arbitrary JSON bodies (checks in
// response_harness.h).
#include <cstddef>
#include <cstdint>

#include "korvel/codecs/ollama.h"
#include "korvel/codecs/messages.h"
#include "response_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korvel::fuzz::ResponseDecoderCase kCase{"ollama", {korvel::codecs::msg::kOllamaNoMessage}, true};
  return korvel::fuzz::check_response_decoder(data, size, kCase, korvel::codecs::decode_ollama_response);
}
