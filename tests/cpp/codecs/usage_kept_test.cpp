// Usage is never lost on a streamed call, for every family with a typed
// backend, end to end against a real HTTP server: a stream read to its end
// yields its usage event; a stream the upstream cuts after its usage was seen
// still yields that usage before the transport error; a stream the caller
// drops early releases its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/ollama.h"
#include "korvel/codecs/provider_factories.h"
#include "korvel/contract/reader.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/factories.h"
#include "family_stream.h"
#include "stream_support.h"
#include "transport/loopback_server.h"

namespace korvel::codecs {
namespace {

namespace lt = korvel::transport::testing;
using namespace std::chrono_literals;

using Backend = std::shared_ptr<const transport::TypedBackend>;

// One parameter of the UsageKept suite. `name` is also the test-name suffix and what PrintTo
// prints. `build` makes a typed backend aimed at the loopback server's origin. `content_type` is
// the header the server announces. The body is split in two so a test can send only `with_usage`
// and then cut or stall. Every `with_usage` ends with 14 input and 30 output tokens, which is
// where the expected "usage 14/30" lines come from.
struct FamilyStream {
  const char* name;
  // Takes the server origin at test time, because the loopback server's port is only known once it
  // is running.
  std::function<Backend(const std::string& origin)> build;
  std::string content_type;
  // The stream up to and including the payload that carries the final usage,
  // and what a well-behaved upstream sends after it.
  std::string with_usage;
  std::string rest;
};

// Unwraps a factory result into its backend. A failed result is reported as a non-fatal failure
// through EXPECT_TRUE before `backend` is read.
Backend from_factory(transport::ProviderResult<transport::TypedProviderHandle> handle) {
  EXPECT_TRUE(handle.ok());
  return handle->backend;
}

// Builds one complete SSE event: an "event:" line, a single "data:" line and the blank line that
// ends the event. For example, sse("a", "{}") gives "event: a\ndata: {}\n\n". `data` has to stay
// on one line for the event to have a single data line.
std::string sse(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// Builds the six family cases afresh on each call. Both INSTANTIATE_TEST_SUITE_P and the decoder
// test call it, the latter to look up a body by name.
std::vector<FamilyStream> families() {
  std::vector<FamilyStream> out;
  // The shared prefix of every Chat Completions chunk, up to the delta's value. Each payload
  // appends only its delta and finish reason. The third payload has empty choices and carries the
  // usage, and `rest` is the [DONE] line.
  const std::string chat_delta =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)";
  out.push_back({
      .name = "chat_completions",
      .build = [](const std::string& origin) {
        // The only entry that leaves `.family` unset. It is named "local" and sends a credential.
        return from_factory(new_typed_provider({.provider_name = "local", .base_url = origin, .credential = "sk-test"}));
      },
      .content_type = "text/event-stream",
      .with_usage = chat_delta + R"({"role":"assistant","content":"Hello"},"finish_reason":null}]})" "\n\n" +
                    chat_delta + R"({},"finish_reason":"stop"}]})" "\n\n" +
                    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[],)"
                    R"("usage":{"prompt_tokens":14,"completion_tokens":30,"total_tokens":44}})" "\n\n",
      .rest = "data: [DONE]\n\n",
  });
  // Input tokens arrive in message_start and output tokens in message_delta's usage. The full
  // 14/30 therefore exists only after both events are seen, and message_stop is the part left for
  // `rest`.
  out.push_back({
      .name = "anthropic",
      .build = [](const std::string& origin) {
        return from_factory(new_typed_provider({.family = transport::TransportFamily::anthropic,
                                                .provider_name = "anthropic",
                                                .base_url = origin,
                                                .credential = "sk-ant"}));
      },
      .content_type = "text/event-stream",
      .with_usage =
          sse("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                               R"("model":"claude-x","content":[],"stop_reason":null,)"
                               R"("usage":{"input_tokens":14,"output_tokens":1}}})") +
          sse("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
          sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})") +
          sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
          sse("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":30}})"),
      .rest = sse("message_stop", R"({"type":"message_stop"})"),
  });
  // Newline-delimited JSON with one object per line and no SSE framing. The counts ride on the
  // line with "done":true, so `rest` is empty. No credential is given.
  out.push_back({
      .name = "ollama",
      .build = [](const std::string& origin) { return from_factory(new_typed_provider(
          {.family = transport::TransportFamily::ollama, .provider_name = "ollama", .base_url = origin})); },
      .content_type = "application/x-ndjson",
      .with_usage =
          R"({"model":"m","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":"Hello"},"done":false})"
          "\n"
          R"({"model":"m","created_at":"2025-01-01T00:00:01Z","message":{"role":"assistant","content":""},"done":true,)"
          R"("done_reason":"stop","prompt_eval_count":14,"eval_count":30})"
          "\n",
      .rest = "",
  });
  // Events end with CRLF pairs rather than bare newlines. The first payload already carries
  // usageMetadata with 1 candidate token and the second carries 30, so the reader has to keep the
  // last one seen to reach 14/30.
  out.push_back({
      .name = "gemini",
      .build = [](const std::string& origin) {
        return from_factory(new_typed_provider({.family = transport::TransportFamily::gemini,
                                                .provider_name = "gemini",
                                                .base_url = origin,
                                                .credential = "gk-test"}));
      },
      .content_type = "text/event-stream",
      .with_usage =
          R"(data: {"candidates":[{"content":{"parts":[{"text":"Hello"}],"role":"model"}}],)"
          R"("usageMetadata":{"promptTokenCount":14,"candidatesTokenCount":1,"totalTokenCount":15},"responseId":"r1"})"
          "\r\n\r\n"
          R"(data: {"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP"}],)"
          R"("usageMetadata":{"promptTokenCount":14,"candidatesTokenCount":30,"totalTokenCount":44},"responseId":"r1"})"
          "\r\n\r\n",
      .rest = "",
  });
  // The usage sits inside message-end's delta, both as billed_units and as tokens, with the same
  // counts.
  out.push_back({
      .name = "cohere",
      .build = [](const std::string& origin) { return from_factory(new_typed_provider({.family = transport::TransportFamily::cohere,
                                                .provider_name = "cohere",
                                                .base_url = origin,
                                                .credential = "co-test"})); },
      .content_type = "text/event-stream",
      .with_usage =
          sse("message-start", R"({"id":"m1","type":"message-start","delta":{"message":{"role":"assistant"}}})") +
          sse("content-start",
              R"({"type":"content-start","index":0,"delta":{"message":{"content":{"type":"text","text":""}}}})") +
          sse("content-delta",
              R"({"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"Hello"}}}})") +
          sse("content-end", R"({"type":"content-end","index":0})") +
          sse("message-end", R"({"type":"message-end","delta":{"finish_reason":"COMPLETE","usage":)"
                             R"({"billed_units":{"input_tokens":14,"output_tokens":30},)"
                             R"("tokens":{"input_tokens":14,"output_tokens":30}}}})"),
      .rest = "",
  });
  // The usage rides inside the response object of response.completed. That is the last event, so
  // `rest` is empty.
  out.push_back({
      .name = "responses",
      .build = [](const std::string& origin) {
        return from_factory(new_typed_provider({.family = transport::TransportFamily::responses,
                                                .provider_name = "openai",
                                                .base_url = origin,
                                                .credential = "sk-test"}));
      },
      .content_type = "text/event-stream",
      .with_usage = sse("response.created", R"({"type":"response.created","response":{"id":"resp_1","model":"m"}})") +
                    sse("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"Hello"})") +
                    sse("response.completed", R"({"type":"response.completed","response":{"id":"resp_1",)"
                                              R"("status":"completed","usage":{"input_tokens":14,"output_tokens":30}}})"),
      .rest = "",
  });
  return out;
}

// A minimal request with one user message. `.value()` relies on this fixed text always reading
// successfully.
contract::ChatRequestV1 request() {
  return contract::read_chat_request_json(
             R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"max_output_tokens":64})")
      .value();
}

// One line per item: the event's JSON without its timing members, or the error.
std::string drain_text(const Backend& backend, std::size_t stop_after = SIZE_MAX) {
  // Opens and reads the stream inside block_on. It writes one line per item through item_text and
  // stops after `limit` items or at the end of the stream. A failed open gives a single "open
  // error:" line with no newline. When the limit is reached, the coroutine returns and the stream
  // is dropped unfinished, which the drop test relies on.
  auto got = rt::block_on([](Backend b, std::size_t limit) -> rt::Task<std::string> {
    auto opened = co_await b->stream(request(), {});
    if (!opened.ok()) co_return "open error: " + transport::format_provider_error(opened.error());
    transport::EventStream stream = std::move(opened).value();
    std::string out;
    std::size_t n = 0;
    while (n < limit) {
      auto item = co_await stream->next();
      // Only an empty optional ends the loop. An error arrives as an item, so it is written as an
      // "error:" line and reading continues.
      if (!item) break;
      out += test::item_text(*item) + "\n";
      ++n;
    }
    co_return out;
  }(backend, stop_after));
  // A failed block_on fails the test, and the empty text returned then matches no expected usage
  // line.
  EXPECT_TRUE(got.ok());
  return got.ok() ? *got : "";
}

// The last usage event of `text` (its counts and completeness), then any
// error items: how many running usage events come before depends on how the
// bytes were split on the way.
std::string usage_lines(const std::string& text) {
  std::string out;
  std::string last_usage;
  std::size_t start = 0;
  // Walks `text` line by line. For a last line without a newline, `end` is npos, so substr takes
  // the rest and `start` jumps to the size, which ends the loop.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // The rfind at position 0 is a prefix test. Error lines are kept in order, while each usage
    // event overwrites `last_usage`. The result is the last usage followed by all errors, whatever
    // their positions in the text.
    if (line.rfind("error: ", 0) == 0) {
      out += line + "\n";
      continue;
    }
    if (line.find(R"("event":"usage")") == std::string::npos) continue;
    // Finds the first `"key":` in the line and returns the value up to the next comma, quote or
    // brace, skipping an opening quote so strings come out bare. For example, `"tokens_in":14,`
    // gives 14, `"completeness":"final"` gives final, and a missing key gives "-". Only flat
    // scalar values come out whole.
    auto member = [&](std::string_view key) {
      const std::string pattern = "\"" + std::string(key) + "\":";
      const auto at = line.find(pattern);
      if (at == std::string::npos) return std::string("-");
      auto begin = at + pattern.size();
      if (line[begin] == '"') ++begin;
      return line.substr(begin, line.find_first_of(",\"}", begin) - begin);
    };
    last_usage = "usage " + member("tokens_in") + "/" + member("tokens_out") + " " + member("completeness") + "\n";
  }
  return last_usage + out;
}

// gtest prints a parameter with this overload, so failure messages show the family name rather
// than the struct's bytes.
void PrintTo(const FamilyStream& f, std::ostream* out) { *out << f.name; }

class UsageKept : public ::testing::TestWithParam<FamilyStream> {};

// The full body is sent as chunked-transfer chunks of 37 bytes, the last one possibly shorter.
// Payload lines therefore straddle chunk boundaries. After kLastChunk the body ends cleanly, so
// the expected text is the final usage with no error line.
TEST_P(UsageKept, StreamReadToTheEndYieldsItsUsage) {
  const FamilyStream& f = GetParam();
  const std::string body = f.with_usage + f.rest;
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    // A failed write means the client has gone away, so the handler returns without writing more.
    if (!c.write(lt::chunked_head(200, {{"content-type", f.content_type}}))) return;
    for (std::size_t at = 0; at < body.size(); at += 37) {
      if (!c.write(lt::chunk(std::string_view(body).substr(at, 37)))) return;
    }
    c.write(lt::kLastChunk);
  });
  const std::string text = drain_text(f.build(server.origin()));
  EXPECT_EQ(usage_lines(text), "usage 14/30 final\n") << text;
}

// Families whose payloads carry their usage give it as they decode it; the
// others give the transport's running snapshot, marked partial, before the
// error.
TEST_P(UsageKept, StreamCutAfterItsUsageStillYieldsIt) {
  // Sends `with_usage` as a single chunk and closes the connection. The usage payload has arrived,
  // but the body never gets its terminating chunk.
  const FamilyStream& f = GetParam();
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200, {{"content-type", f.content_type}}))) return;
    c.write(lt::chunk(f.with_usage));
    c.close_after();  // no last chunk: the body ends in a transport error
  });
  const std::string text = drain_text(f.build(server.origin()));
  // Only the chat_completions and responses names expect a final usage here. The other four expect
  // the 14/30 marked partial. In both cases the usage line comes before the transport error's
  // exact text.
  const bool payload_usage = f.name == std::string_view("chat_completions") || f.name == std::string_view("responses");
  EXPECT_EQ(usage_lines(text), std::string(payload_usage ? "usage 14/30 final\n" : "usage 14/30 partial\n") +
                                   "error: transport error: request or response body error\n")
      << text;
}

TEST_P(UsageKept, StreamDroppedEarlyReleasesItsConnection) {
  const FamilyStream& f = GetParam();
  // Set by the handler thread and polled by the test thread, hence atomic.
  std::atomic<bool> released{false};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    // Never ends the body, so only the client closing the connection ends this exchange.
    if (!c.write(lt::chunked_head(200, {{"content-type", f.content_type}}))) return;
    c.write(lt::chunk(f.with_usage));
    // Never ends the body: only the client's close ends this exchange.
    released = lt::eventually([&] { return c.peer_closed() || c.stopping(); }, 10s) && !c.stopping();
  });
  // Reads exactly one item and then drops the stream while the body is still open. The first item
  // has to be the response_start event.
  const std::string first = drain_text(f.build(server.origin()), 1);
  EXPECT_NE(first.find(R"("event":"response_start")"), std::string::npos) << first;
  // Waits for the handler to report that the client closed the connection. A server shutdown does
  // not count, because `released` requires `!c.stopping()`.
  EXPECT_TRUE(lt::eventually([&] { return released.load(); }, 10s));
}

TEST_P(UsageKept, StreamCancelledWhileWaitingReleasesItsConnection) {
  const FamilyStream& f = GetParam();
  std::atomic<bool> released{false};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200, {{"content-type", f.content_type}}))) return;
    c.write(lt::chunk(f.with_usage));
    // True only if the peer closed within 10 s while the server was not stopping. The stop at the
    // end of the test therefore cannot pass for a release.
    released = lt::eventually([&] { return c.peer_closed() || c.stopping(); }, 10s) && !c.stopping();
  });
  const Backend backend = f.build(server.origin());
  // Counts the items read by the spawned task. The test waits on `finished` before returning, so
  // `items` outlives the task that holds it by reference.
  std::atomic<std::size_t> items{0};
  // The promise is shared with the completion callback, which may run on another thread. The
  // future is taken before spawning so the result cannot be missed.
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  // Reads until the end, which never comes: only the cancel stops it.
  rt::TaskHandle task = rt::spawn(
      [](Backend b, std::atomic<std::size_t>& count) -> rt::Task<void> {
        // An open failure returns early, and the test then times out at the items check.
        auto opened = co_await b->stream(request(), {});
        if (!opened.ok()) co_return;
        transport::EventStream stream = std::move(opened).value();
        while (co_await stream->next()) ++count;
      }(backend, items),
      [done](rt::TaskResult<void> result) { done->set_value(result.ok()); });
  // Waiting until at least one item was read means the task is parked in next() on a body that
  // never ends when the cancel arrives.
  ASSERT_TRUE(lt::eventually([&] { return items.load() > 0; }, 10s));
  task.cancel();
  // The task has to finish within 10 s of the cancel. Its result must not be ok, which separates a
  // cancel from an ordinary end of stream.
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(finished.get());  // it ended by the cancel, not by an end of stream
  EXPECT_TRUE(lt::eventually([&] { return released.load(); }, 10s));
}

// The decoder frame alone: the observed chunks of a body cut after its usage,
// then the byte stream's error.
std::string decode_cut(test::DecoderConstructor decoder, const std::string& body,
                       transport::StreamFamily family) {
  // Observes the whole body with no cuts. The last observed item is then replaced by a byte-stream
  // error, so the decoder sees every payload followed by a failure instead of a clean end.
  std::vector<transport::ByteStreamItem> items = test::observe(body, {}, family);
  items.pop_back();  // the end-of-body item never comes
  // `fail` turns the ProviderError into an error item. The error's text "cut" shows up in the
  // expected "transport error: cut" line.
  items.emplace_back(fail(transport::ProviderError::transport("cut")));
  return usage_lines(test::decode_text(decoder, std::move(items)));
}

TEST(UsageKeptDecoder, ByteStreamErrorAfterUsageGivesTheSnapshotOnceMarkedPartial) {
  // Looks up a family's `with_usage` by name, with an empty string for an unknown name.
  const auto all = families();
  auto body = [&](std::string_view name) {
    for (const auto& f : all) {
      if (f.name == name) return f.with_usage;
    }
    return std::string();
  };
  // Usage only from the snapshot: it goes out, partial, before the error.
  EXPECT_EQ(decode_cut(&new_ollama_stream_decoder, body("ollama"), transport::StreamFamily::ollama),
            "usage 14/30 partial\nerror: transport error: cut\n");
  EXPECT_EQ(decode_cut(&new_cohere_stream_decoder, body("cohere"), transport::StreamFamily::cohere),
            "usage 14/30 partial\nerror: transport error: cut\n");
  // A payload already gave the usage: nothing more.
  EXPECT_EQ(decode_cut(&new_chat_stream_decoder, body("chat_completions"), transport::StreamFamily::chat_completions),
            "usage 14/30 final\nerror: transport error: cut\n");
  // Running usage already went out after the chunk: no second copy.
  std::vector<transport::ByteStreamItem> anthropic =
      test::observe(body("anthropic"), {}, transport::StreamFamily::anthropic);
  // Same cut as decode_cut, kept inline so the full decoded text is available for the single-usage
  // check below.
  anthropic.pop_back();
  anthropic.emplace_back(fail(transport::ProviderError::transport("cut")));
  const std::string text = test::decode_text(&new_anthropic_stream_decoder, std::move(anthropic));
  EXPECT_EQ(usage_lines(text), "usage 14/30 partial\nerror: transport error: cut\n");
  // find and rfind of the usage marker agree only when it occurs once, so a second usage copy
  // would fail here.
  EXPECT_EQ(text.find(R"("event":"usage")"), text.rfind(R"("event":"usage")")) << text;
  // Nothing observed: no usage event.
  std::vector<transport::ByteStreamItem> bare = test::observe(
      R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"Hi"},"done":false})" "\n", {},
      transport::StreamFamily::ollama);
  // This Ollama line has no "done":true and no counts, so nothing is observed and the only line
  // expected is the error.
  bare.pop_back();
  bare.emplace_back(fail(transport::ProviderError::transport("cut")));
  EXPECT_EQ(usage_lines(test::decode_text(&new_ollama_stream_decoder, std::move(bare))),
            "error: transport error: cut\n");
}

// The name generator makes each instance's suffix its family name, for example
// Families/UsageKept.StreamCutAfterItsUsageStillYieldsIt/ollama. Each name is distinct and uses
// only letters and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Families, UsageKept, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<FamilyStream>& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::codecs
