// The usage-observing stream over real response bodies from a local server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korvel/transport/usage_observer.h"
#include "recorded_streams.h"
#include "runtime/test_server.h"

namespace korvel::transport {
namespace {

using korvel::testing::Connection;
using korvel::testing::Request;
using korvel::testing::TestServer;

struct Observed {
  std::string bytes;
  // Once the first error or final item arrives, every item from then on is kept in order.
  std::vector<ByteStreamItem> closing;  // the final chunk and anything after it, errors included
};

// Sends a GET, wraps the body with observe_usage for the family and drains it. A failed send comes
// back as the HTTP error, while body errors arrive as items inside Observed.
Task<http::HttpResult<Observed>> fetch_observed(http::HttpClient client, std::string url, StreamFamily family) {
  auto response = co_await client.send(http::HttpRequest("GET", std::move(url)));
  if (!response.ok()) co_return fail(response.error());
  ByteStream stream = observe_usage(body_source(response.value().into_stream()), family);
  Observed out;
  while (auto item = co_await stream->next()) {
    if (item->ok()) out.bytes += (*item)->bytes.view();
    // Once closing is non-empty every later item is kept too, so whatever follows the final chunk
    // is recorded.
    if (!item->ok() || (*item)->is_final || !out.closing.empty()) out.closing.push_back(std::move(*item));
  }
  co_return out;
}

TEST(UsageObservingStreamOverHttp, RecordedStreamInOddChunks) {
  const std::string body = testing::read_fixture("openai_chat/stream/parallel_tool_calls.sse");
  TestServer server([&](const Request&, Connection& c) {
    if (!c.write(korvel::testing::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
    // Chunks of 37 bytes cut SSE lines and their JSON at arbitrary points, so the observer has to
    // join lines across chunks while the bytes still pass through unchanged.
    for (std::size_t at = 0; at < body.size(); at += 37) {
      if (!c.write(korvel::testing::chunk(body.substr(at, 37)))) return;
    }
    c.write(korvel::testing::kLastChunk);
  });
  auto client = http::HttpClient::build();
  ASSERT_TRUE(client.ok());
  auto result = rt::block_on(fetch_observed(client.value(), server.url("/stream"), StreamFamily::chat_completions));
  // The outer result is block_on's and the inner one is the coroutine's HTTP result.
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->ok()) << result->error().message();
  const Observed& o = result->value();
  EXPECT_EQ(o.bytes, body);
  ASSERT_FALSE(o.closing.empty());
  ASSERT_TRUE(o.closing.front().ok());
  ASSERT_TRUE(o.closing.front()->final_usage);
  EXPECT_EQ(o.closing.front()->final_usage->tokens_in, 149u);
  EXPECT_EQ(o.closing.front()->final_usage->tokens_out, 60u);
  for (const auto& later : o.closing) ASSERT_TRUE(later.ok());  // no end-of-body item after [DONE]
}

TEST(UsageObservingStreamOverHttp, CutBodyBecomesOneTransportItem) {
  TestServer server([](const Request&, Connection& c) {
    if (!c.write(korvel::testing::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
    c.write(korvel::testing::chunk("data: {\"candidates\":[]}\n\n"));
    c.close_after();  // no last chunk: the body ends early
  });
  auto client = http::HttpClient::build();
  ASSERT_TRUE(client.ok());
  auto result = rt::block_on(fetch_observed(client.value(), server.url("/cut"), StreamFamily::gemini));
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->ok()) << result->error().message();
  const Observed& o = result->value();
  EXPECT_EQ(o.bytes, "data: {\"candidates\":[]}\n\n");
  // The cut body gives exactly one closing item, and it is the error, so no final item with usage
  // came before or after it.
  ASSERT_EQ(o.closing.size(), 1u);
  ASSERT_FALSE(o.closing[0].ok());
  // The HTTP body error reaches the caller as a transport ProviderError with this message.
  EXPECT_EQ(o.closing[0].error(), ProviderError::transport("request or response body error"));
}

}  // namespace
}  // namespace korvel::transport
