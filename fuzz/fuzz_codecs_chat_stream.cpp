// The Chat Completions stream decoder over arbitrary bytes: it never fails,
// yields nothing after an error item, and gives the same items however the
// bytes are cut into chunks (the first input byte picks the cut stride, with
// 0x80 whether the transport's closing item carries a usage snapshot, and
// with 0x40 the decoder of a request for several choices).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/chat_completions.h"
#include "stream_harness.h"

namespace tr = korvel::transport;

namespace {

std::vector<std::string> decode(std::string_view body, std::size_t stride, bool snapshot, bool several) {
  std::vector<tr::ByteStreamItem> chunks;
  for (std::size_t at = 0; at < body.size(); at += stride) {
    tr::ObservedChunk chunk;
    chunk.bytes = tr::SharedBytes(std::string(body.substr(at, stride)));
    chunk.attempt = 2;
    chunks.emplace_back(std::move(chunk));
  }
  if (snapshot) {  // the transport's closing item with a usage snapshot
    tr::ObservedChunk closing;
    korvel::metering::ParsedUsage usage;
    usage.tokens_in = 5;
    usage.tokens_out = 7;
    closing.final_usage = usage;
    closing.attempt = 2;
    closing.is_final = true;
    chunks.emplace_back(std::move(closing));
  }
  auto make = several ? &korvel::codecs::new_chat_choice_zero_stream_decoder : &korvel::codecs::new_chat_stream_decoder;
  auto stream = make(tr::vector_stream(std::move(chunks)), "fuzz-model");
  return korvel::fuzz::item_lines(korvel::fuzz::drain(std::move(stream)),
                                  [](const korvel::contract::ChatStreamEventV1&) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool snapshot = size > 0 && (data[0] & 0x80) != 0;
  const bool several = size > 0 && (data[0] & 0x40) != 0;
  return korvel::fuzz::check_cut_invariance(data, size, [snapshot, several](std::string_view body, std::size_t stride) {
    return decode(body, stride, snapshot, several);
  });
}
