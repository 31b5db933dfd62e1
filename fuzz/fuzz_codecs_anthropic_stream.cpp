// The Anthropic stream decoder over arbitrary bytes observed by the
// transport's Anthropic usage observer: it never fails, yields nothing after
// an error item, emits at most one final usage event, and gives the same
// items however the bytes are cut into chunks (the first input byte picks
// the cut stride), partial usage events aside: those follow the chunks in
// which the running usage changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/codecs/anthropic.h"
#include "stream_harness.h"

namespace tr = korvel::transport;
using korvel::contract::ChatStreamEventV1;

namespace {

std::vector<std::string> decode(std::string_view body, std::size_t stride) {
  auto chunks = korvel::fuzz::observed_chunks(tr::StreamFamily::anthropic, body, stride, 3);
  auto stream = korvel::codecs::new_anthropic_stream_decoder(tr::vector_stream(std::move(chunks)), "fuzz-model");
  int finals = 0;
  return korvel::fuzz::item_lines(korvel::fuzz::drain(std::move(stream)), [&](const ChatStreamEventV1& event) {
    if (const auto* usage = std::get_if<ChatStreamEventV1::Usage>(&event.value)) {
      if (usage->usage.completeness == korvel::metering::UsageCompleteness::partial) return false;
      if (++finals > 1) std::abort();
    }
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvel::fuzz::check_cut_invariance(data, size, &decode);
}
