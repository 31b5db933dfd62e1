// Typed providers against upstreams that misbehave: cut connections, huge
// or endless answers, stalls, broken framing, redirects, rate-limit storms,
// a peer that never reads, over-long stream lines and malformed stream
// payloads. For each: the exact outcome the caller gets, the call ends
// (bounded), no transfer stays attached to the provider's HTTP client, and
// the next call on the same provider succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/chat_backend.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/ollama.h"
#include "korvel/contract/reader.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/factories.h"
#include "raw_server.h"
#include "stream_support.h"
#include "transport/loopback_server.h"

namespace korvel::codecs {
namespace {

namespace lt = korvel::transport::testing;
using testing::RawServer;
using namespace std::chrono_literals;

// Runs `task` on the runtime; a call that has not ended within `limit` is a
// failure (it is cancelled; one that ignores the cancel aborts the run).
template <class T>
std::optional<T> bounded(rt::Task<T> task, std::chrono::seconds limit = 20s) {
  // The promise is shared so that the completion callback holds its own reference and can set the
  // value whatever happens to this frame. The future is taken before the spawn, which leaves only
  // one place that can fulfil it.
  auto promise = std::make_shared<std::promise<rt::TaskResult<T>>>();
  auto future = promise->get_future();
  rt::TaskHandle handle =
      rt::spawn(std::move(task), [promise](rt::TaskResult<T> result) { promise->set_value(std::move(result)); });
  // The first wait uses `limit`. A call still running after that is cancelled and given 10 more
  // seconds to report. If it still has not ended, the whole process aborts rather than letting the
  // test continue while a provider call is still in flight.
  if (future.wait_for(limit) != std::future_status::ready) {
    handle.cancel();
    if (future.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "a provider call ignored its cancellation\n");
      std::abort();
    }
    ADD_FAILURE() << "a provider call did not end within " << limit.count() << " s";
    return std::nullopt;
  }
  // Getting here means the task finished. A failed TaskResult is a fault of the task itself. A
  // provider error is not: that is carried inside T and is returned as a value.
  auto result = future.get();
  if (!result.ok()) {
    ADD_FAILURE() << "the call's task failed";
    return std::nullopt;
  }
  // For `complete` the T is the provider's own result, so an upstream error still comes back as a
  // value for the caller to format.
  return std::move(result).value();
}

// A provider handle as the factories build it (endpoint, resilient wrapper
// from the configuration, backend), keeping a copy of its HTTP client.
struct Provider {
  // Passed both to the endpoint and kept here, so it reports the transfers of exactly this
  // provider.
  http::HttpClient client;
  std::shared_ptr<const transport::TypedBackend> backend;
};

// Chooses the codec and transport family in make_provider. It also chooses the well-behaved bodies
// that serve_healthy sends and the order of words the test expects.
enum class Family { chat, ollama, anthropic, gemini, cohere };

// Every family gets a FamilyEndpoint on `base_url` with a fixed test key, wrapped by
// wrap_resilient_endpoint using the case's `config`. Chat goes behind ChatCompletionsBackend. The
// others go behind FamilyBackend with their codec constant.
Provider make_provider(Family family, const std::string& base_url, const transport::ProviderConfig& config) {
  // The same freshly built client is given to the endpoint and returned in Provider, so both sides
  // observe one connection pool.
  http::HttpClient client = transport::build_endpoint_client().value();
  // Chat is the only family whose endpoint and backend are given the provider name "hostile". The
  // other families pass an empty name.
  if (family == Family::chat) {
    auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::chat_completions, "hostile", base_url, "sk-test", client);
    return {client, std::make_shared<ChatCompletionsBackend>(
                        "hostile", transport::wrap_resilient_endpoint(std::move(endpoint), config))};
  }
  if (family == Family::anthropic) {
    auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::anthropic, "", base_url, "sk-ant", client);
    return {client, std::make_shared<FamilyBackend>(kAnthropicCodec, transport::wrap_resilient_endpoint(std::move(endpoint), config))};
  }
  if (family == Family::gemini) {
    auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::gemini, "", base_url, "gk-test", client);
    return {client, std::make_shared<FamilyBackend>(kGeminiCodec, transport::wrap_resilient_endpoint(std::move(endpoint), config))};
  }
  if (family == Family::cohere) {
    auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::cohere, "", base_url, "co-test", client);
    return {client, std::make_shared<FamilyBackend>(kCohereCodec, transport::wrap_resilient_endpoint(std::move(endpoint), config))};
  }
  // Any family not matched above, which is Ollama, ends up here, with an empty key.
  auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::ollama, "", base_url, "", client);
  return {client, std::make_shared<FamilyBackend>(kOllamaCodec, transport::wrap_resilient_endpoint(std::move(endpoint), config))};
}

// With 0 bytes the message is "Hi". Otherwise it is `content_bytes` copies of 'x', spliced
// straight into the JSON text, which works because 'x' needs no escaping. The 32 MiB case uses
// this to send a request body that a non-reading peer will never drain.
contract::ChatRequestV1 chat_request(std::size_t content_bytes = 0) {
  const std::string content = content_bytes > 0 ? std::string(content_bytes, 'x') : "Hi";
  return contract::read_chat_request_json(R"({"model":"m","max_output_tokens":64,"messages":[{"role":"user","content":")" +
                                          content + R"("}]})")
      .value();
}

// "ok: <content>" (long contents as their size), or "error: " and the
// error's display text.
std::string buffered_outcome(const Provider& provider, contract::ChatRequestV1 request = chat_request()) {
  // The empty braces are default call options. A nullopt from bounded has already been recorded as
  // a failure, and here it becomes the word "hung".
  auto got = bounded(provider.backend->complete(std::move(request), {}));
  if (!got) return "hung";
  if (!got->ok()) return "error: " + transport::format_provider_error(got->error());
  // The response may have no content, or content that is not text. Both give "ok: no text".
  const auto& content = got->value().output.content;
  const std::string* text = content ? content->text() : nullptr;
  if (text == nullptr) return "ok: no text";
  // Anything over 64 bytes is reported by its size. The 100 MB case therefore expects "ok:
  // 104857600 bytes", which is 100 × 1024 × 1024.
  if (text->size() > 64) return "ok: " + std::to_string(text->size()) + " bytes";
  return "ok: " + *text;
}

// One word per item: the event kind (usage events with their counts and
// completeness), or "error: " and the error's display text; "open error: "
// when the stream does not open.
std::string item_word(const transport::EventStreamItem& item) {
  // An item that is an error becomes the formatted provider error. Otherwise the item's JSON text
  // is searched with plain substring matching for the members that are needed.
  if (!item.ok()) return "error: " + transport::format_provider_error(item.error());
  const std::string text = test::item_text(item);
  // Finds the first `"key":`, skips an opening quote if there is one, and reads up to the next
  // comma, quote or closing brace. For example, in `{"event":"usage","tokens_in":14,...}`,
  // "tokens_in" gives "14" and "event" gives "usage". A missing key gives "-".
  auto member = [&](std::string_view key) -> std::string {
    const std::string pattern = "\"" + std::string(key) + "\":";
    const auto at = text.find(pattern);
    if (at == std::string::npos) return "-";
    auto begin = at + pattern.size();
    if (text[begin] == '"') ++begin;
    const auto end = text.find_first_of(",\"}", begin);
    return text.substr(begin, end - begin);
  };
  std::string word = member("event");
  // Usage events become, for example, "usage 14/30 final". Text deltas carry their delta. Every
  // other event is just its kind, such as "response_start" or "finish".
  if (word == "usage") word += " " + member("tokens_in") + "/" + member("tokens_out") + " " + member("completeness");
  if (word == "text_delta") word += " " + member("delta");
  return word;
}

// The backend is passed as a parameter, not captured. That puts the shared_ptr into the coroutine
// frame, which outlives the temporary lambda whose captures would otherwise dangle after its first
// suspension.
std::string stream_outcome(const Provider& provider) {
  auto got = bounded([](std::shared_ptr<const transport::TypedBackend> backend) -> rt::Task<std::string> {
    // A stream that fails to open is reported as "open error: ". This is different from an error
    // item inside an opened stream, which appears as a word after the events that were already
    // delivered.
    auto opened = co_await backend->stream(chat_request(), {});
    if (!opened.ok()) co_return "open error: " + transport::format_provider_error(opened.error());
    transport::EventStream stream = std::move(opened).value();
    std::string out;
    // The loop ends when next() yields an empty result. Each item before that, including an error
    // item, becomes one word.
    while (auto item = co_await stream->next()) {
      std::string word = item_word(*item);
      // Running usage comes once per received chunk: how many depends on how
      // the bytes were split on the way (the usage tests cover them).
      if (word.ends_with(" partial")) continue;
      // Words are joined with " | ", the separator used in every expected stream string of the
      // table.
      if (!out.empty()) out += " | ";
      out += word;
    }
    co_return out;
  }(provider.backend));
  return got ? *got : "hung";
}

// ---- upstream bodies ----

std::string chat_chunk(std::string_view delta_json, std::string_view extra = "") {
  // Builds one SSE event. It is a data line holding a single choice with the given delta, then any
  // `extra` members after "choices", then the blank line that ends the event. finish_reason is
  // always null, so chat streams never produce a "finish" word.
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
         std::string(delta_json) + R"(,"finish_reason":null}])" + std::string(extra) + "}\n\n";
}
// The usage-only final chunk, with empty choices and 14/30/44 tokens. This chunk is what yields
// "usage 14/30 final" in the chat expectations.
const std::string kChatUsage =
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[],)"
    R"("usage":{"prompt_tokens":14,"completion_tokens":30,"total_tokens":44}})"
    "\n\n";
// Text "Hel" then "lo", then usage, then the [DONE] sentinel: the healthy chat stream.
const std::string kChatStream = chat_chunk(R"({"role":"assistant","content":"Hel"})") +
                                chat_chunk(R"({"content":"lo"})") + kChatUsage + "data: [DONE]\n\n";
// The buffered equivalent: "Hello" with the same usage. Its exact size is reused as the
// content-length in the binary-header case.
const std::string kChatBody =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":14,"completion_tokens":30,"total_tokens":44}})";

// One NDJSON line ending in "\n". Content is inserted without escaping. Only the done line carries
// done_reason and the counts 14 and 30 that the expectations report as usage 14/30.
std::string ollama_line(std::string_view content, bool done = false) {
  std::string line = R"({"model":"m","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":")" +
                     std::string(content) + R"("},"done":)" + (done ? "true" : "false");
  if (done) line += R"(,"done_reason":"stop","prompt_eval_count":14,"eval_count":30)";
  return line + "}\n";
}
// "Hel", "lo", then the done line: the healthy Ollama stream.
const std::string kOllamaStream = ollama_line("Hel") + ollama_line("lo") + ollama_line("", true);
const std::string kOllamaBody =
    R"({"model":"m","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":"Hello"},)"
    R"("done":true,"done_reason":"stop","prompt_eval_count":14,"eval_count":30})";

// A named SSE event: an event line, a data line, and the blank line that ends it.
std::string sse(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// The other SSE families: a stream in two parts (the cut of the hostile rows
// falls between them) and a buffered body, each with the text "Hello" and
// usage 14/30.
struct SseFamily {
  // Picks the family's entry in sse_family and is kept here alongside the three texts.
  Family family;
  // Stream part up to and including the "Hel" delta; the reset cases send only this.
  std::string first;
  // The "lo" delta, the end events and the usage 14/30.
  std::string second;
  // Buffered response with text "Hello" and usage 14/30.
  std::string body;
};

// The three entries are function-local statics, built once on first use. Any family other than
// anthropic or gemini returns the Cohere entry, so only the three SSE families should be passed
// in.
const SseFamily& sse_family(Family family) {
  static const SseFamily anthropic{
      Family::anthropic,
      sse("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                           R"("model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":14,"output_tokens":1}}})") +
          sse("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
          sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})") +
          sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
          sse("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":30}})") +
          sse("message_stop", R"({"type":"message_stop"})"),
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"Hello"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":14,"output_tokens":30}})"};
  static const SseFamily gemini{
      Family::gemini,
      R"(data: {"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}],"responseId":"r1"})"
      "\n\n",
      R"(data: {"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":14,"candidatesTokenCount":30,"totalTokenCount":44},"responseId":"r1"})"
      "\n\n",
      R"({"candidates":[{"content":{"parts":[{"text":"Hello"}],"role":"model"},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":14,"candidatesTokenCount":30,"totalTokenCount":44},"responseId":"r1"})"};
  static const SseFamily cohere{
      Family::cohere,
      sse("message-start", R"({"id":"m1","type":"message-start","delta":{"message":{"role":"assistant"}}})") +
          sse("content-start",
              R"({"type":"content-start","index":0,"delta":{"message":{"content":{"type":"text","text":""}}}})") +
          sse("content-delta", R"({"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"Hel"}}}})"),
      sse("content-delta", R"({"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"lo"}}}})") +
          sse("content-end", R"({"type":"content-end","index":0})") +
          sse("message-end", R"({"type":"message-end","delta":{"finish_reason":"COMPLETE","usage":)"
                             R"({"billed_units":{"input_tokens":14,"output_tokens":30},)"
                             R"("tokens":{"input_tokens":14,"output_tokens":30}}}})"),
      R"({"id":"c1","finish_reason":"COMPLETE","message":{"role":"assistant","content":[{"type":"text","text":"Hello"}]},)"
      R"("usage":{"billed_units":{"input_tokens":14,"output_tokens":30},"tokens":{"input_tokens":14,"output_tokens":30}}})"};
  // Chat and Ollama fall through to Cohere here; the callers branch on them before calling.
  return family == Family::anthropic ? anthropic : family == Family::gemini ? gemini : cohere;
}

// The reason phrase is a fixed "X". Each extra header must already end in CRLF, and the final CRLF
// closes the header block. For example, head(429, "content-length: 4\r\n") gives "HTTP/1.1 429
// X\r\ncontent-length: 4\r\n\r\n", and the caller appends the body.
std::string head(int status, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_headers) + "\r\n";
}

// The well-behaved answer to whatever arrives, for the call after the fault.
bool serve_healthy(const RawServer& server, int fd, Family family) {
  // A stream request is recognised either by the JSON flag in its body or by the streaming method
  // in a Gemini URL path.
  const std::string request = server.last_request();
  const bool stream = request.find("\"stream\":true") != std::string::npos ||
                      request.find(":streamGenerateContent") != std::string::npos;
  std::string body;
  if (family == Family::chat) {
    body = stream ? kChatStream : kChatBody;
  } else if (family == Family::ollama) {
    body = stream ? kOllamaStream : kOllamaBody;
  } else {
    const SseFamily& f = sse_family(family);
    body = stream ? f.first + f.second : f.body;
  }
  // The boolean from the write is the handler's answer on whether the connection is kept, which
  // lets pooled connections stay open in the healthy phase.
  return server.write_all(fd, lt::response(200, body, {{"content-type", "application/json"}}));
}

// ---- the table ----

struct HostileCase {
  // Printed by PrintTo and turned into the test name at instantiation, so after that mapping each
  // name must be unique.
  const char* name;
  Family family = Family::chat;
  bool stream = false;
  // Handles one exchange of the hostile phase; returns whether to keep the
  // connection.
  std::function<bool(const RawServer&, int fd)> serve;
  bool reads_nothing = false;  // serve is called before the request is read
  // Compared exactly with the outcome. A "{url}" in it is replaced with the server's
  // /chat/completions URL before comparison.
  std::string expected;
  // Copied into the provider configuration. It also decides whether the healthy buffered call is
  // tried afterwards.
  std::optional<double> timeout_secs{};
  // The stream idle timeout. When it is set, the healthy stream check is skipped.
  std::optional<double> idle_secs{};
  // With 2 retries the server sees 1 + 2 = 3 requests, as in the 429 cases.
  std::uint32_t max_retries = 0;
  std::size_t expected_requests = 1;  // 0: not checked
  // Whether the server must see the connection closed after the call: not
  // for whole answers (the connection may stay pooled), nor for a peer that
  // never reads (the client's FIN waits behind request bytes never read).
  bool server_sees_close = true;
  std::size_t request_bytes = 0;      // content size of the call's message
};

// The cases use designated initializers, so their fields must be listed in the order they are
// declared in HostileCase, or the code does not compile.
std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  auto add = [&](HostileCase c) { cases.push_back(std::move(c)); };

  // Declares 1000 body bytes, sends only a fragment, then ends the connection through
  // reset_on_close. The expected error is the same body error as for the orderly close in the next
  // case.
  add({.name = "reset mid-body",
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, head(200, "content-length: 1000\r\ncontent-type: application/json\r\n") + "{\"id\":\"c1\",");
         RawServer::reset_on_close(fd);
         return false;
       },
       .expected = "error: transport error: request or response body error"});
  add({.name = "close mid-body",
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, head(200, "content-length: 1000\r\n") + "{\"id\":\"c1\",");
         return false;
       },
       .expected = "error: transport error: request or response body error"});
  // content-length is prefix + 100 MiB + suffix. The content goes out in 100 blocks of 1 MiB each,
  // which exactly covers 100 MiB because 100 MiB divided by 1 MiB is 100.
  add({.name = "100 MB body",
       .serve = [](const RawServer& s, int fd) {
         const std::string prefix =
             R"({"id":"big","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":")";
         const std::string suffix = R"("},"finish_reason":"stop"}]})";
         const std::size_t content = 100u * 1024 * 1024;
         if (!s.write_all(fd, head(200, "content-length: " + std::to_string(prefix.size() + content + suffix.size()) +
                                            "\r\ncontent-type: application/json\r\n") +
                                  prefix)) {
           return false;
         }
         const std::string block(1 << 20, 'a');
         for (std::size_t i = 0; i < content / block.size(); ++i) {
           if (!s.write_all(fd, block)) return false;
         }
         return s.write_all(fd, suffix);
       },
       .expected = "ok: 104857600 bytes",
       .server_sees_close = false});
  // The loop only stops when a write fails, which happens once the client stops taking the header
  // bytes. The expected error is a send error for the URL.
  add({.name = "headers that never end",
       .serve = [](const RawServer& s, int fd) {
         if (!s.write_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n")) return false;
         for (std::size_t i = 0;; ++i) {
           if (!s.write_all(fd, "x-filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n")) return false;
         }
       },
       .expected = "error: transport error: error sending request for url ({url})",
});
  // A single header value that grows by 4096 bytes per write and never gets its line end.
  add({.name = "one header line that never ends",
       .serve = [](const RawServer& s, int fd) {
         if (!s.write_all(fd, "HTTP/1.1 200 OK\r\nx-filler: ")) return false;
         for (;;) {
           if (!s.write_all(fd, std::string(4096, 'f'))) return false;
         }
       },
       .expected = "error: transport error: error sending request for url ({url})",
});
  // With a 0.001 s deadline the call can end before the server has even read the request, which is
  // why the request count is not checked here.
  add({.name = "stall after the headers",
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, head(200, "content-length: 100\r\ncontent-type: application/json\r\n"));
         s.wait_peer_close(fd);
         return false;
       },
       .expected = "error: timed out after 0.001s",
       .timeout_secs = 0.001,
       .expected_requests = 0});  // the deadline may pass before the request is read
  // Same stall with a 0.25 s deadline. The request count of 1 is checked, and because 0.25 ≥ 0.1
  // the healthy buffered call runs afterwards.
  add({.name = "stall after the headers, 0.25 s",
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, head(200, "content-length: 100\r\ncontent-type: application/json\r\n"));
         s.wait_peer_close(fd);
         return false;
       },
       .expected = "error: timed out after 0.25s",
       .timeout_secs = 0.25});
  // The first chunk is valid: size 5 holding `{"id"`. It is followed by "zz", which is not a hex
  // chunk size.
  add({.name = "invalid chunked encoding",
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: application/json\r\n") +
                             "5\r\n{\"id\"\r\nzz\r\nnot hex\r\n");
         s.wait_peer_close(fd);
         return false;
       },
       .expected = "error: transport error: request or response body error"});
  // The peer answers with a line that is not an HTTP status line.
  add({.name = "not HTTP",
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, "SSH-2.0-OpenSSH_9.2\r\n");
         return false;
       },
       .expected = "error: transport error: error sending request for url ({url})"});
  // The header value holds control and non-UTF-8 bytes. content-length matches kChatBody exactly,
  // so the body still decodes and the call succeeds with "Hello".
  add({.name = "binary header bytes",
       .serve = [](const RawServer& s, int fd) {
         return s.write_all(fd, head(200, std::string("x-bin: \x01\xff\x80 \xc3\xa9\r\ncontent-type: application/json\r\n") +
                                              "content-length: " + std::to_string(kChatBody.size()) + "\r\n") +
                                    kChatBody);
       },
       .expected = "ok: Hello",
       .server_sees_close = false});
  // The body "  boom \n  " is exactly 10 bytes (2 + 4 + 1 + 1 + 2). The expectation shows it
  // trimmed to "boom" and shows no request id.
  add({.name = "error with a binary request id",
       .serve = [](const RawServer& s, int fd) {
         return s.write_all(fd, head(500, std::string("x-request-id: r\x80\xff\r\nrequest-id: r-2\r\n") +
                                              "content-length: 10\r\n") +
                                    "  boom \n  ");
       },
       .expected = "error: upstream status 500: boom",
       .server_sees_close = false});
  // A 503 declaring and sending 100 MiB of 'e'. The expected error holds only the first 200 of
  // them. Returning true keeps the connection once the whole body is written.
  add({.name = "error with a 100 MB body",
       .serve = [](const RawServer& s, int fd) {
         const std::size_t size = 100u * 1024 * 1024;
         if (!s.write_all(fd, head(503, "content-length: " + std::to_string(size) + "\r\n"))) return false;
         const std::string block(1 << 20, 'e');
         for (std::size_t i = 0; i < size / block.size(); ++i) {
           if (!s.write_all(fd, block)) return false;
         }
         return true;
       },
       .expected = "error: upstream status 503: " + std::string(200, 'e'),
       .server_sees_close = false});
  // Declares 100 body bytes but sends only the 7 of "partial", so the 0.25 s deadline has to cover
  // reading an error body too.
  add({.name = "error body that stalls",
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, head(500, "content-length: 100\r\n") + "partial");
         s.wait_peer_close(fd);
         return false;
       },
       .expected = "error: timed out after 0.25s",
       .timeout_secs = 0.25});
  // Every answer redirects to the same path. The 11 expected requests are the original one plus 10
  // followed redirects, after which the client reports a redirect error.
  add({.name = "redirect loop",
       .serve = [](const RawServer& s, int fd) {
         return s.write_all(fd, head(307, "location: /chat/completions\r\ncontent-length: 0\r\n"));
       },
       .expected = "error: transport error: error following redirect for url ({url})",
       .expected_requests = 11,
       .server_sees_close = false});
  // This redirect is not followed. The 307 itself comes back as an upstream status error carrying
  // its body "moved" and the x-request-id r-1.
  add({.name = "cross-origin redirect",
       .serve = [](const RawServer& s, int fd) {
         return s.write_all(fd, head(307, "location: http://localhost:" + std::to_string(s.port()) +
                                              "/chat/completions\r\ncontent-length: 5\r\nx-request-id: r-1\r\n") +
                                    "moved");
       },
       .expected = "error: upstream status 307: moved [request-id: r-1]",
       .server_sees_close = false});
  // Every attempt is rate limited. With max_retries 2 the server sees 3 requests, and then the
  // caller gets the 429 error.
  add({.name = "429 storm",
       .serve = [](const RawServer& s, int fd) {
         return s.write_all(fd, head(429, "content-length: 4\r\n") + "slow");
       },
       .expected = "error: rate limited (429)",
       .max_retries = 2,
       .expected_requests = 3,
       .server_sees_close = false});
  // The same storm with retry-after of an hour. It still ends within bounded's 20 s limit, so the
  // header is not waited out in full between retries.
  add({.name = "429 storm with retry-after",
       .serve = [](const RawServer& s, int fd) {
         return s.write_all(fd, head(429, "retry-after: 3600\r\ncontent-length: 4\r\n") + "slow");
       },
       .expected = "error: rate limited (429)",
       .max_retries = 2,
       .expected_requests = 3,
       .server_sees_close = false});
  // reads_nothing makes this run before any request read. It polls every 20 ms until the peer
  // hangs up or the server stops. Meanwhile the 32 MiB request cannot be fully sent, so only the
  // 0.2 s deadline ends the call.
  add({.name = "accepts and never reads",
       .serve = [](const RawServer& s, int fd) {
         while (!s.stopping()) {
           pollfd p{fd, POLLRDHUP, 0};
           if (::poll(&p, 1, 20) > 0) break;
         }
         return false;
       },
       .reads_nothing = true,
       .expected = "error: timed out after 0.2s",
       .timeout_secs = 0.2,
       .expected_requests = 0,
       .server_sees_close = false,
       .request_bytes = 32u * 1024 * 1024});

  // Streams.
  add({.name = "stream reset mid-body",
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         // One valid chunk with the "Hel" delta, then the connection ends. The expected words show
         // the stream opens and delivers its events before the transport error arrives as an item.
         s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: text/event-stream\r\n") +
                             lt::chunk(chat_chunk(R"({"role":"assistant","content":"Hel"})")));
         RawServer::reset_on_close(fd);
         return false;
       },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | error: transport error: request or response body error"});
  add({.name = "stream invalid chunked encoding",
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         // After a valid chunk, "zz" stands where the next chunk size belongs.
         s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: text/event-stream\r\n") +
                             lt::chunk(chat_chunk(R"({"role":"assistant","content":"Hel"})")) + "zz\r\n");
         s.wait_peer_close(fd);
         return false;
       },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | error: transport error: request or response body error"});
  // Headers arrive but no chunk ever does. The expectation has no "open error: " prefix and no
  // response_start, so the idle timeout is the stream's first and only item.
  add({.name = "stream stall after the headers",
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: text/event-stream\r\n"));
         s.wait_peer_close(fd);
         return false;
       },
       .expected = "error: timed out after 0.001s",
       .idle_secs = 0.001});
  add({.name = "stream line just over the limit",
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         // "data: " is 6 bytes, so the line is 8 × 1024 × 1024 + 1 = 8388609 bytes with no
         // newline, one byte over the 8388608 named in the error.
         std::string line = "data: " + std::string(8 * 1024 * 1024 + 1 - 6, 'x');
         s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: text/event-stream\r\n") +
                             lt::chunk(chat_chunk(R"({"role":"assistant","content":"Hel"})")) + lt::chunk(line));
         s.wait_peer_close(fd);
         return false;
       },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | error: transport error: upstream stream exceeded 8388608 bytes with no line boundary"});
  add({.name = "stream line exactly at the limit",
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         // A line of exactly 8388608 bytes, ended afterwards by "\n\n". It is accepted: its
         // non-JSON payload adds no word, and the stream goes on to its usage and the last chunk.
         std::string line = "data: " + std::string(8 * 1024 * 1024 - 6, 'x');
         s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: text/event-stream\r\n") +
                             lt::chunk(chat_chunk(R"({"role":"assistant","content":"Hel"})")) + lt::chunk(line) +
                             lt::chunk("\n\n" + kChatUsage + "data: [DONE]\n\n") + std::string(lt::kLastChunk));
         return false;
       },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | usage 14/30 final",
       .server_sees_close = false});

  // Malformed payloads between good ones: binary garbage, a lone CR (two
  // payloads on one line) and truncated JSON; a payload with invalid UTF-8 in
  // a string is read with U+FFFD in its place.
  const std::string garbage = std::string("\x00\x01\xff\xfe\x80garbage\x7f", 13) + "\n";
  // The garbage string is built with an explicit length of 13 (5 raw bytes, "garbage", and 0x7f)
  // because it starts with a NUL, at which a plain C string would end.
  add({.name = "malformed SSE",
       .stream = true,
       .serve =
           [garbage](const RawServer& s, int fd) {
                 // Only "Hel", the invalid-UTF-8 delta (each of its two bytes read as U+FFFD, EF
                 // BF BD), "lo" and the usage survive. Neither the CR-joined "cr" nor "after-cr"
                 // appears, nor does the truncated payload.
                 const std::string body =
                 chat_chunk(R"({"role":"assistant","content":"Hel"})") + garbage + "data: " + garbage +
                 "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xff\xfe\"}}]}\n\n" +
                 "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"cr\"}}]}\r" +
                 chat_chunk(R"({"content":"after-cr"})") + "data: {\"choices\":[{\"index\":0,\"delta\":{\"con\n\n" +
                 chat_chunk(R"({"content":"lo"})") + kChatUsage + "data: [DONE]\n\n";
             return s.write_all(fd, lt::response(200, body, {{"content-type", "text/event-stream"}}));
           },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | text_delta \xEF\xBF\xBD\xEF\xBF\xBD | "
                   "text_delta lo | usage 14/30 final",
       .server_sees_close = false});
  // The body stops inside an unterminated payload with no [DONE]. The expected words end at the
  // usage with no error item, so the unfinished payload is dropped silently.
  add({.name = "SSE ending in truncated JSON",
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         const std::string body = chat_chunk(R"({"role":"assistant","content":"Hel"})") + kChatUsage +
                                  "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tr";
         return s.write_all(fd, lt::response(200, body, {{"content-type", "text/event-stream"}}));
       },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | usage 14/30 final",
       .server_sees_close = false});
  add({.name = "malformed NDJSON",
       .family = Family::ollama,
       .stream = true,
       .serve =
           [garbage](const RawServer& s, int fd) {
                 // Replacing the final "\n" with "\r" joins this line to the next one. The
                 // expectation shows that neither "cr" nor "after-cr" comes through.
                 std::string cr_joined = ollama_line("cr");
             cr_joined.back() = '\r';
             // Ollama's done line yields "finish" before the usage, unlike chat, whose chunks
             // never carry a finish reason.
             const std::string body = ollama_line("Hel") + garbage + "{\"message\":{\"content\":\"\xff\xfe\"}}\n" +
                                      cr_joined + ollama_line("after-cr") + "{\"message\":{\"cont\n" +
                                      ollama_line("lo") + ollama_line("", true);
             return s.write_all(fd, lt::response(200, body, {{"content-type", "application/x-ndjson"}}));
           },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | text_delta \xEF\xBF\xBD\xEF\xBF\xBD | "
                   "text_delta lo | finish | usage 14/30 final",
       .server_sees_close = false});
  add({.name = "NDJSON ending in truncated JSON",
       .family = Family::ollama,
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         // After "Hel" the stream ends inside a line. The expectation has no finish, no usage and
         // no error word.
         const std::string body = ollama_line("Hel") + R"({"model":"m","message":{"role":"assistant","content":"tr)";
         return s.write_all(fd, lt::response(200, body, {{"content-type", "application/x-ndjson"}}));
       },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel",
       .server_sees_close = false});
  add({.name = "NDJSON stream reset mid-body",
       .family = Family::ollama,
       .stream = true,
       .serve = [](const RawServer& s, int fd) {
         // The NDJSON counterpart of the SSE reset: one line, then the connection ends.
         s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: application/x-ndjson\r\n") +
                             lt::chunk(ollama_line("Hel")));
         RawServer::reset_on_close(fd);
         return false;
       },
       .expected = "response_start | usage 0/0 unavailable | text_delta Hel | error: transport error: request or response body error"});
  // The other SSE families: cut mid-stream, and garbage between payloads.
  for (Family family : {Family::anthropic, Family::gemini, Family::cohere}) {
    // The names are string literals chosen by the ternaries, so the const char* fields point at
    // storage that lives for the whole program.
    add({.name = family == Family::anthropic ? "anthropic stream reset mid-body"
             : family == Family::gemini      ? "gemini stream reset mid-body"
                                             : "cohere stream reset mid-body",
         .family = family,
         .stream = true,
         .serve = [family](const RawServer& s, int fd) {
           // Sends only the first part, which ends with the "Hel" delta, before cutting the
           // connection.
           s.write_all(fd, head(200, "transfer-encoding: chunked\r\ncontent-type: text/event-stream\r\n") +
                               lt::chunk(sse_family(family).first));
           RawServer::reset_on_close(fd);
           return false;
         },
         .expected = "response_start | usage 0/0 unavailable | text_delta Hel | "
                     "error: transport error: request or response body error"});
    add({.name = family == Family::anthropic ? "anthropic malformed SSE"
             : family == Family::gemini      ? "gemini malformed SSE"
                                             : "cohere malformed SSE",
         .family = family,
         .stream = true,
         .serve =
             [family, garbage](const RawServer& s, int fd) {
               // Between the family's two parts come garbage, a payload with invalid UTF-8 in
               // "type", a CR-ended truncated payload and another truncated payload. None of them
               // adds a word.
               const SseFamily& f = sse_family(family);
               const std::string body = f.first + garbage + "data: " + garbage + "data: {\"type\":\"\xff\xfe\"}\n\n" +
                                        "data: {\"type\":\"content\r" + "data: {\"trunc\n\n" + f.second;
               return s.write_all(fd, lt::response(200, body, {{"content-type", "text/event-stream"}}));
             },
         .expected = std::string("response_start | usage 0/0 unavailable | text_delta Hel | text_delta lo | ") +
                     (family == Family::gemini ? "usage 14/30 final | finish" : "finish | usage 14/30 final"),
         .server_sees_close = false});
  }
  // The cases are returned by value and copied into the test parameters by ValuesIn.
  return cases;
}

// Found by argument-dependent lookup, so gtest prints a case by its name instead of dumping the
// struct's bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileUpstream : public ::testing::TestWithParam<HostileCase> {};

// There are two phases on one provider. First the hostile exchange, with its exact outcome,
// request count, transfers and connections checked. Then healthy answers, to show the same pool
// and resilient wrapper still work.
TEST_P(HostileUpstream, ExactOutcomeNothingLeftBehindNextCallWorks) {
  const HostileCase& c = GetParam();
  // Atomic because the server handler reads it on the server side while the test thread sets it.
  std::atomic<bool> healthy{false};
  // In the fault phase the request is read first unless the case reads nothing. In the healthy
  // phase it is always read and then answered by serve_healthy. The handler's return value decides
  // whether the connection is kept.
  RawServer server([&](int fd) {
    if (!c.reads_nothing || healthy) {
      if (!server.read_request(fd)) return false;
      if (healthy) return serve_healthy(server, fd, c.family);
    }
    return c.serve(server, fd);
  });
  transport::ProviderConfig config;
  // The case's values go into the provider configuration. Unset optionals and zero retries leave
  // it to the configuration's own handling.
  config.timeout_secs = c.timeout_secs;
  config.stream_idle_timeout_secs = c.idle_secs;
  config.max_retries = c.max_retries;
  const Provider provider = make_provider(c.family, server.url(), config);

  // request_bytes of 0 gives the ordinary "Hi" request.
  const std::string got =
      c.stream ? stream_outcome(provider) : buffered_outcome(provider, chat_request(c.request_bytes));
  std::string expected = c.expected;
  // Only the first "{url}" is replaced. The cases that use it are all chat ones, whose calls go to
  // /chat/completions.
  if (const auto at = expected.find("{url}"); at != std::string::npos) {
    expected.replace(at, 5, server.url("/chat/completions"));
  }
  EXPECT_EQ(got, expected);
  // 0 means the count is not checked.
  if (c.expected_requests > 0) {
    EXPECT_EQ(server.requests(), c.expected_requests);
  }
  // A transfer still attached 5 s after the call would mean the fault left work behind in the
  // client. The message prints how many remain.
  EXPECT_TRUE(lt::eventually([&] { return provider.client.active_transfers() == 0; }, 5s))
      << provider.client.active_transfers() << " transfers left";
  if (c.server_sees_close) {
    // The client let go of the faulty connection: the server saw it closed.
    EXPECT_TRUE(lt::eventually([&] { return server.open_connections() == 0; }, 5s));
  }

  // The same provider, its connection pool and breaker, against a healthy upstream.
  healthy = true;
  // The healthy phase reuses the fault's configuration. A deadline under 0.1 s (the 0.001 s case)
  // is not given a buffered call that has to fit inside it.
  if (!c.timeout_secs || *c.timeout_secs >= 0.1) {
    EXPECT_EQ(buffered_outcome(provider), "ok: Hello");
  }
  // Likewise, the 0.001 s idle timeout would apply to the healthy stream too, so that check is
  // skipped.
  if (!c.idle_secs) {
    const std::string text = "response_start | usage 0/0 unavailable | text_delta Hel | text_delta lo";
    // The word order per family: chat has no finish word, Gemini has usage before finish, and the
    // rest have finish before usage.
    EXPECT_EQ(stream_outcome(provider), c.family == Family::chat     ? text + " | usage 14/30 final"
                                        : c.family == Family::gemini ? text + " | usage 14/30 final | finish"
                                                                     : text + " | finish | usage 14/30 final");
  }
  // The healthy calls must also leave no transfer attached.
  EXPECT_TRUE(lt::eventually([&] { return provider.client.active_transfers() == 0; }, 5s));
}

// Test names allow only letters, digits and underscores, so every other character becomes '_'. For
// example, "stall after the headers, 0.25 s" becomes "stall_after_the_headers__0_25_s", which
// differs from its 0.001 s sibling "stall_after_the_headers".
INSTANTIATE_TEST_SUITE_P(Cases, HostileUpstream, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace korvel::codecs
