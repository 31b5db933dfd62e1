// The Gemini stream decoder over arbitrary bytes, delivered as the
// transport would (through the family's usage observer) in one chunk and
// again cut at sizes taken from the input: no crash, nothing after an error
// item, at most one final usage event, the finish only as
// the last event, and the same items whichever
// way the bytes are cut (but for the partial usage events, one per chunk
// in which the running usage changed). The first input byte picks the cut
// size, and with 0x40 the decoder of a request for several candidates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/codecs/gemini.h"
#include "korvel/contract/stream_event.h"
#include "stream_harness.h"

namespace {

using korvel::contract::ChatStreamEventV1;
using korvel::transport::EventStreamItem;

// The items as text, leaving out what may follow the cuts.
std::string summary(const std::vector<EventStreamItem>& items) {
  int final_usage = 0;
  return korvel::fuzz::items_summary(items, [&](const ChatStreamEventV1& event, bool last) {
    if (const auto* u = std::get_if<ChatStreamEventV1::Usage>(&event.value)) {
      if (u->usage.completeness == korvel::metering::UsageCompleteness::final && ++final_usage > 1) std::abort();
      if (u->usage.completeness == korvel::metering::UsageCompleteness::partial) return false;
    }
    if (std::holds_alternative<ChatStreamEventV1::Finish>(event.value) && !last) std::abort();
    return true;
  });
}

std::string decode(std::string_view body, std::size_t step, bool several) {
  auto chunks = korvel::fuzz::observed_chunks(korvel::transport::StreamFamily::gemini, body, step);
  auto make = several ? &korvel::codecs::new_gemini_candidate_zero_stream_decoder
                      : &korvel::codecs::new_gemini_stream_decoder;
  return summary(korvel::fuzz::drain(make(korvel::transport::vector_stream(std::move(chunks)), "model"),
                                     /*check_ended=*/true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool several = size > 0 && (data[0] & 0x40) != 0;
  return korvel::fuzz::check_cut_invariance(
      data, size, [several](std::string_view body, std::size_t step) { return decode(body, step, several); });
}
