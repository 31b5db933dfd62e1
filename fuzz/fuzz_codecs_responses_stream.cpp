// The Responses stream decoder over arbitrary bytes, observed as the
// transport observes them: it never fails, yields nothing after an error
// item, ends with a finish event whenever it ends without one, and gives the
// same items however the bytes are cut into chunks (the first input byte
// picks the cut stride). Its events also go through the Codex fold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/codecs/responses.h"
#include "korvel/codecs/responses_fold.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "stream_harness.h"

namespace tr = korvel::transport;
namespace ct = korvel::contract;

namespace {

std::vector<std::string> decode(std::string_view body, std::size_t stride) {
  auto chunks = korvel::fuzz::observed_chunks(tr::StreamFamily::responses, body, stride, 2);
  auto stream = korvel::codecs::new_responses_stream_decoder(tr::vector_stream(std::move(chunks)), "fuzz-model");
  korvel::codecs::CodexStreamAggregate fold;
  bool finished = false;
  const auto items = korvel::fuzz::drain(std::move(stream));
  std::vector<std::string> out = korvel::fuzz::item_lines(items, [&](const ct::ChatStreamEventV1& event) {
    if (std::holds_alternative<ct::ChatStreamEventV1::Finish>(event.value)) finished = true;
    if (fold.apply(event)) std::abort();  // the decoder builds no error events
    return true;
  });
  const bool errored = !items.empty() && !items.back().ok();
  if (!errored && !finished) std::abort();
  std::string folded;
  ct::write_chat_response_json(folded, std::move(fold).finish());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvel::fuzz::check_cut_invariance(data, size, &decode);
}
