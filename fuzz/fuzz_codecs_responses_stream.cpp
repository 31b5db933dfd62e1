// The Responses stream decoder over arbitrary bytes, observed as the
// transport observes them: it never fails, yields nothing after an error
// item, ends with a finish event whenever it ends without one, and gives the
// same items however the bytes are cut into chunks (the first input byte
// picks the cut stride). Its events also go through the Codex fold.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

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
#include "korvel/transport/usage_observer.h"

namespace tr = korvel::transport;
namespace ct = korvel::contract;

namespace {

std::vector<std::string> decode(std::string_view body, std::size_t stride) {
  tr::UsageObserver observer(tr::StreamFamily::responses);
  std::vector<tr::ByteStreamItem> chunks;
  for (std::size_t at = 0; at < body.size(); at += stride) {
    tr::ObservedChunk chunk = observer.on_chunk(tr::SharedBytes(std::string(body.substr(at, stride))));
    chunk.attempt = 2;
    chunks.emplace_back(std::move(chunk));
  }
  if (auto closing = observer.on_end()) chunks.emplace_back(std::move(*closing));
  auto stream = korvel::codecs::new_responses_stream_decoder(tr::vector_stream(std::move(chunks)), "fuzz-model");
  std::vector<std::string> out;
  korvel::codecs::CodexStreamAggregate fold;
  bool errored = false;
  bool finished = false;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await stream->next()) {
          if (errored) std::abort();  // nothing after an error item
          if (!item->ok()) {
            errored = true;
            out.push_back("error: " + tr::format_provider_error(item->error()));
            continue;
          }
          if (std::holds_alternative<ct::ChatStreamEventV1::Finish>(item->value().value)) finished = true;
          std::string text;
          ct::write_stream_event_json(text, item->value());
          out.push_back(std::move(text));
          if (fold.apply(item->value())) std::abort();  // the decoder builds no error events
        }
      },
      asio::detached);
  ctx.run();
  if (!errored && !finished) std::abort();
  std::string folded;
  ct::write_chat_response_json(folded, std::move(fold).finish());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t stride = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = decode(body, body.size() + 1);
  if (decode(body, stride) != whole) std::abort();
  return 0;
}
