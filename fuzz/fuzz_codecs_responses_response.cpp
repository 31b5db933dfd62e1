// The OpenAI Responses response decoder over arbitrary JSON bodies: it fails
// only with its own Transport message, keeps the whole body (and nothing else)
// under "openai_responses", and what it returns can always be written
// (checks in response_harness.h).
#include <cstddef>
#include <cstdint>

#include "korvel/codecs/messages.h"
#include "korvel/codecs/responses.h"
#include "response_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korvel::fuzz::ResponseDecoderCase kCase{
      "openai_responses", {korvel::codecs::msg::kResponsesNoOutput, {}}, false};
  return korvel::fuzz::check_response_decoder(data, size, kCase, korvel::codecs::decode_responses_response);
}
