// The Chat Completions stream decoder over arbitrary bytes: it never fails,
// yields nothing after an error item, and gives the same items however the
// bytes are cut into chunks (the first input byte picks the cut stride and
// whether the transport's closing item carries a usage snapshot).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/chat_completions.h"
#include "korvel/contract/stream_event.h"

namespace tr = korvel::transport;

namespace {

std::vector<std::string> decode(std::string_view body, std::size_t stride, bool snapshot) {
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
  auto stream = korvel::codecs::new_chat_stream_decoder(tr::vector_stream(std::move(chunks)), "fuzz-model");
  std::vector<std::string> out;
  bool errored = false;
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
          std::string text;
          korvel::contract::write_stream_event_json(text, item->value());
          out.push_back(std::move(text));
        }
      },
      asio::detached);
  ctx.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t stride = 1 + data[0] % 64;
  const bool snapshot = (data[0] & 0x80) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = decode(body, body.size() + 1, snapshot);
  if (decode(body, stride, snapshot) != whole) std::abort();
  return 0;
}
