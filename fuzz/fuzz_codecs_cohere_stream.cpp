// The Cohere stream decoder over arbitrary bytes, delivered as the
// transport would (through the family's usage observer) in one chunk and
// again cut at sizes taken from the input: no crash, nothing after an error
// item, at most one final usage event, and the same items whichever
// way the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/codecs/cohere.h"
#include "korvel/contract/stream_event.h"
#include "stream_harness.h"

namespace {

using korvel::contract::ChatStreamEventV1;
using korvel::transport::EventStreamItem;

// The items as text, leaving out what may follow the cuts.
std::string summary(const std::vector<EventStreamItem>& items) {
  int final_usage = 0;
  return korvel::fuzz::items_summary(items, [&](const ChatStreamEventV1& event, bool) {
    if (const auto* u = std::get_if<ChatStreamEventV1::Usage>(&event.value)) {
      if (u->usage.completeness == korvel::metering::UsageCompleteness::final && ++final_usage > 1) std::abort();
    }
    return true;
  });
}

std::string decode(std::string_view body, std::size_t step) {
  auto chunks = korvel::fuzz::observed_chunks(korvel::transport::StreamFamily::cohere, body, step);
  return summary(korvel::fuzz::drain(
      korvel::codecs::new_cohere_stream_decoder(korvel::transport::vector_stream(std::move(chunks)), "model"),
      /*check_ended=*/true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvel::fuzz::check_cut_invariance(data, size, &decode);
}
