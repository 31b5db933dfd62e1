// The Anthropic Messages response decoder over arbitrary JSON bodies (checks in
// response_harness.h).
#include <cstddef>
#include <cstdint>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/messages.h"
#include "response_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korvel::fuzz::ResponseDecoderCase kCase{"anthropic", {korvel::codecs::msg::kAnthropicNoContent}, true};
  return korvel::fuzz::check_response_decoder(data, size, kCase, korvel::codecs::decode_anthropic_response);
}
