// Attempt records of the family endpoints and the resilient endpoint, against
// a real loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/base/log.h"
#include "korvel/json/reader.h"
#include "korvel/runtime/sync.h"
#include "korvel/transport/attempt.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/resilience.h"
#include "loopback_server.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;
namespace lt = korvel::transport::testing;

// Collects the attempt records of one call. The context feeds a channel of capacity 64, and sink
// is what request_with puts on each request. With the default first_ordinal of 0 the first attempt
// is numbered 1, as every expected list here shows. Several requests sharing one Sink continue
// that numbering.
struct Sink {
  explicit Sink(std::uint64_t first_ordinal = 0) {
    auto [tx, rx] = rt::channel<AttemptRecord>(64);
    receiver = std::move(rx);
    context = std::make_shared<AttemptCallContext>(std::move(tx), "call", std::array<std::uint8_t, 16>{},
                                                   first_ordinal);
    sink = make_attempt_sink(context);
  }
  // "started#N" or "finished#N:<outcome>:<status>:<request id>:<usage state>".
  std::vector<std::string> records() {
    std::vector<std::string> out;
    // try_recv never waits, so records() returns only what was already sent and empties the
    // channel; a second call returns nothing new.
    while (auto r = receiver.try_recv()) {
      const std::string n = std::to_string(r->attempt_ordinal);
      if (std::holds_alternative<AttemptStarted>(r->phase)) {
        out.push_back("started#" + n + ":" + r->endpoint_name + ":" + r->request_model.value_or("-"));
        continue;
      }
      const auto& f = std::get<AttemptFinished>(r->phase);
      // The outcome appears as its integer value. The tests below expect 0 for answers that
      // decoded, 1 for the retried 503, 2 for an undecodable body, 3 for timeouts and 4 for
      // cancellations. A missing status or request id prints as "-".
      out.push_back("finished#" + n + ":" + std::to_string(static_cast<int>(f.attempt_outcome)) + ":" +
                    (f.answer_status ? std::to_string(*f.answer_status) : "-") + ":" +
                    f.answer_request_id.value_or("-") + ":" + std::string(metering::usage_completeness_text(f.usage_state)));
    }
    return out;
  }
  rt::Receiver<AttemptRecord> receiver;
  std::shared_ptr<AttemptCallContext> context;
  AttemptSink sink;
};

// The default body has an empty messages array, which passes the chat message check, so the
// request reaches the server.
TransportRequest request_with(const Sink& sink, std::string_view body = R"({"messages":[]})") {
  TransportRequest r;
  r.model = "m-1";
  r.body = json::parse(body).value();
  r.attempt_sink = sink.sink;
  return r;
}

// Wraps a chat_completions endpoint with key k at the server's /v1. The last constructor argument
// is a Nanos-taking task that completes at once, so nothing is waited between retries. The 120 s
// default timeout keeps tests that are not about timeouts clear of it.
std::shared_ptr<ResilientEndpoint> resilient_chat(const lt::LoopbackServer& server, std::uint32_t retries,
                                                  Nanos timeout = std::chrono::seconds(120)) {
  auto inner = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, "openai", server.url("/v1"), "k",
                                                         build_endpoint_client().value());
  ResilienceSettings settings;
  settings.retry.max_retries = retries;
  settings.request_timeout = timeout;
  return std::make_shared<ResilientEndpoint>(inner, std::make_shared<CircuitBreaker>(), settings,
                                             [](Nanos) -> Task<void> { co_return; });
}

TEST(EndpointAttempts, RetriedCallRecordsEachAttempt) {
  std::atomic<int> calls{0};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    // calls++ == 0 holds only for the first request, so with two retries allowed the 503 is
    // followed by a second attempt that gets the 200.
    if (calls++ == 0) {
      c.write(lt::response(503, "busy", {{"x-request-id", "r-1"}}));
    } else {
      c.write(lt::response(200, R"({"usage":{"prompt_tokens":2,"completion_tokens":1}})", {{"x-request-id", "r-2"}}));
    }
  });
  Sink sink;
  auto endpoint = resilient_chat(server, 2);
  auto got = rt::block_on(endpoint->complete(request_with(sink)));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value().ok());
  EXPECT_EQ(got.value().value().attempts, 2u);
  // The 503 attempt finishes with usage unavailable, and the second with usage final, read from
  // the token counts in the 200 body.
  EXPECT_EQ(sink.records(), (std::vector<std::string>{"started#1:openai:m-1", "finished#1:1:503:r-1:unavailable",
                                                      "started#2:openai:m-1", "finished#2:0:200:r-2:final"}));
}

// Both endpoints share one Sink, so the second call's records are numbered 2. The server answers
// "{}" only on /v1/chat/completions; the endpoint based at /x asks for /x/chat/completions and
// gets "not json".
TEST(EndpointAttempts, BodyWithoutUsageAndUndecodableBody) {
  lt::LoopbackServer server([](const lt::Request& r, lt::Connection& c) {
    c.write(lt::response(200, r.target == "/v1/chat/completions" ? "{}" : "not json"));
  });
  Sink sink;
  auto inner = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, "openai", server.url("/v1"), "k",
                                                         build_endpoint_client().value());
  ASSERT_TRUE(rt::block_on(inner->complete(request_with(sink))).value().ok());
  auto bad = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, "openai", server.url("/x"), "k", build_endpoint_client().value());
  EXPECT_EQ(rt::block_on(bad->complete(request_with(sink))).value().error(),
            ProviderError::transport("error decoding response body"));
  // A body that decodes but has no usage still finishes with outcome 0 and usage unavailable. The
  // decode failure finishes with outcome 2 yet keeps the 200 status.
  EXPECT_EQ(sink.records(), (std::vector<std::string>{"started#1:openai:m-1", "finished#1:0:200:-:unavailable",
                                                      "started#2:openai:m-1", "finished#2:2:200:-:unavailable"}));
}

// The server holds the request without answering until the client disconnects, so with no retries
// the 50 ms request timeout ends the only attempt.
TEST(EndpointAttempts, AttemptAbandonedAtItsDeadlineIsRecordedAsTimedOut) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
  });
  Sink sink;
  auto endpoint = resilient_chat(server, 0, std::chrono::milliseconds(50));
  auto got = rt::block_on(endpoint->complete(request_with(sink)));
  ASSERT_TRUE(got.ok());
  // got.ok() says the task itself completed; the timeout is the provider result inside it.
  EXPECT_EQ(got.value().error(), ProviderError::timeout(std::chrono::milliseconds(50)));
  // No answer head arrived, so the timed-out record carries no status.
  EXPECT_EQ(sink.records(), (std::vector<std::string>{"started#1:openai:m-1", "finished#1:3:-:-:unavailable"}));
}

// A call whose task is cancelled while its attempt waits for the answer
// neither succeeded nor failed: the breaker counts nothing, however many such
// calls there are, and each attempt's record finishes as cancelled.
TEST(EndpointAttempts, CancelledCallsAreNotBreakerFailures) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
  });
  Sink sink;
  auto endpoint = resilient_chat(server, 0);
  std::vector<std::string> expected;
  // Makes one call more than kBreakerFailureThreshold. Had cancellations counted as failures, the
  // breaker would have opened by the last call, and the checks inside the loop would catch it.
  for (std::size_t i = 1; i <= kBreakerFailureThreshold + 1; ++i) {
    // Each call's result comes back through its own promise, set by the completion callback that
    // rt::spawn runs when the task ends.
    auto finished = std::make_shared<std::promise<rt::TaskResult<ProviderResult<WireResponse>>>>();
    auto done = finished->get_future();
    auto handle = rt::spawn(endpoint->complete(request_with(sink)),
                            [finished](rt::TaskResult<ProviderResult<WireResponse>> r) {
                              finished->set_value(std::move(r));
                            });
    // wait_for_requests counts all requests so far. Waiting for i therefore means call i has
    // reached the server, and its attempt is waiting for the answer when it is cancelled.
    ASSERT_TRUE(server.wait_for_requests(i));
    handle.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto result = done.get();
    ASSERT_FALSE(result.ok()) << "call " << i;
    EXPECT_EQ(result.error().kind, rt::TaskError::Kind::cancelled) << "call " << i;
    // Checked after every call, not only at the end, so a count that rose and later reset would
    // still show.
    EXPECT_EQ(endpoint->breaker()->state().consecutive_failures, 0u) << "call " << i;
    EXPECT_FALSE(endpoint->breaker()->state().opened_at) << "call " << i;
    const std::string n = std::to_string(i);
    expected.push_back("started#" + n + ":openai:m-1");
    expected.push_back("finished#" + n + ":4:-:-:unavailable");
  }
  EXPECT_EQ(sink.records(), expected);
  // The cancelled attempts must also have closed their connections to the server.
  EXPECT_TRUE(server.wait_for_disconnects(5s));
}

// A body that fails the chat message check is refused before any attempt starts: no record, no
// request, and the three allowed retries go unused.
TEST(EndpointAttempts, RefusedBodyBeginsNoRecord) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(200, "{}")); });
  Sink sink;
  auto endpoint = resilient_chat(server, 3);
  auto got = rt::block_on(endpoint->complete(request_with(sink, R"({"messages":"x"})")));
  EXPECT_EQ(got.value().error(), ProviderError::invalid_request("messages must be a JSON array"));
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(server.requests(), 0u);
}

TEST(EndpointAttempts, ExhaustedOrdinalStillSendsAndLogsOnce) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(200, "{}")); });
  std::mutex mu;
  std::vector<std::string> events;
  // Captures every log event as "target: message", with mu held around each push.
  log::set_log_sink([&](const log::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(std::string(e.target) + ": " + std::string(e.message));
  });
  // Starting the context at kExhausted leaves no ordinal to hand out, so observation is off for
  // the call.
  Sink sink(AttemptCallContext::kExhausted);
  auto e = std::make_shared<FamilyEndpoint>(TransportFamily::ollama, "", server.origin(), "", build_endpoint_client().value());
  auto got = rt::block_on(e->complete(request_with(sink)));
  // The sink is removed before the assertions, which could return early, because its lambda refers
  // to mu and events, and those end with this test.
  log::set_log_sink(nullptr);
  ASSERT_TRUE(got.value().ok());
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_TRUE(sink.records().empty());
  // The request is still sent and succeeds, no record is made, and the exhaustion is logged
  // exactly once.
  EXPECT_EQ(events, std::vector<std::string>{
                        "korvel_providers::attempt: physical-attempt ordinal exhausted; observation disabled for call"});
}

TEST(EndpointAttempts, StreamFinishesItsRecordAtTheEnd) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, "data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n",
                         {{"request-id", "s-1"}}));
  });
  Sink sink;
  auto inner = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, "openai", server.url("/v1"), "k",
                                                         build_endpoint_client().value());
  // The coroutine lambda captures nothing and takes its arguments by value, so they live in the
  // coroutine frame for as long as the task runs.
  auto task = [](std::shared_ptr<FamilyEndpoint> ep, TransportRequest r) -> Task<int> {
    auto opened = co_await ep->stream(std::move(r));
    if (!opened.ok()) co_return -1;
    int n = 0;
    while (auto item = co_await opened.value()->next()) ++n;
    co_return n;
  };
  auto got = rt::block_on(task(inner, request_with(sink)));
  ASSERT_TRUE(got.ok());
  EXPECT_GT(got.value(), 0);
  // The record finishes only after the last item, with the 200 status, the request-id value and
  // usage final from the streamed usage event.
  EXPECT_EQ(sink.records(), (std::vector<std::string>{"started#1:openai:m-1", "finished#1:0:200:s-1:final"}));
}

// A stream that goes silent: the idle limit yields one Timeout item, drops
// the body (the connection closes) and finishes the attempt's record as
// timed out: the scope is flagged before the pending read is cancelled, and
// the cancelled read is no request error of the attempt.
TEST(EndpointAttempts, IdleLimitFinishesTheStreamRecordAsTimedOut) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    // Sends the chunked head and one event, then stays silent until the client disconnects or the
    // server stops.
    if (!c.write(lt::chunked_head(200)) || !c.write(lt::chunk("data: {\"x\":1}\n\n"))) return;
    while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
  });
  Sink sink;
  auto inner = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, "openai", server.url("/v1"), "k",
                                                         build_endpoint_client().value());
  ResilienceSettings settings;
  // Only the idle limit is set here; the 50 ms of silence after the first chunk is what ends the
  // stream.
  settings.idle_timeout = std::chrono::milliseconds(50);
  auto endpoint = std::make_shared<ResilientEndpoint>(inner, std::make_shared<CircuitBreaker>(), settings);
  auto task = [](std::shared_ptr<ResilientEndpoint> ep, TransportRequest r) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto opened = co_await ep->stream(std::move(r));
    if (!opened.ok()) co_return out;
    while (auto item = co_await opened.value()->next()) {
      // Chunks are labelled with their attempt number and error items with their formatted text,
      // so the list shows both order and kind.
      out.push_back(item->ok() ? "chunk@" + std::to_string(item->value().attempt)
                               : format_provider_error(item->error()));
    }
    co_return out;
  };
  auto got = rt::block_on(task(endpoint, request_with(sink)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (std::vector<std::string>{"chunk@1", "timed out after 0.05s"}));
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "started#1:openai:m-1");
  // Unlike the request timeout above, the head had arrived here, so the timed-out record keeps
  // status 200.
  EXPECT_EQ(records[1], "finished#1:3:200:-:unavailable");
  EXPECT_TRUE(server.wait_for_disconnects(std::chrono::seconds(5)));
}

// A caller that drops its stream while a read is pending (its task is
// cancelled) leaves the record to the release of the attempt: cancelled,
// with the answer's status, both straight from the family endpoint and
// through the resilient endpoint.
TEST(EndpointAttempts, DroppedStreamFinishesItsRecordAsCancelled) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200)) || !c.write(lt::chunk("data: {\"x\":1}\n\n"))) return;
    while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
  });
  auto family = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, "openai", server.url("/v1"), "k",
                                                          build_endpoint_client().value());
  // Both endpoints talk to the same server. Each loop pass makes its own Sink, so both expect
  // ordinal 1.
  const std::vector<std::pair<std::string, std::shared_ptr<const WireEndpoint>>> endpoints = {
      {"family", family}, {"resilient", resilient_chat(server, 0)}};
  for (const auto& [label, endpoint] : endpoints) {
    Sink sink;
    // first_read is set after the first item, so the cancel below lands while the task waits on a
    // later read.
    auto first_read = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<rt::TaskResult<void>>>();
    auto read = first_read->get_future();
    auto done = finished->get_future();
    auto task = [](std::shared_ptr<const WireEndpoint> ep, TransportRequest r,
                   std::shared_ptr<std::promise<void>> first) -> Task<void> {
      auto opened = co_await ep->stream(std::move(r));
      if (!opened.ok()) co_return;
      auto item = co_await opened.value()->next();
      first->set_value();
      while (item) item = co_await opened.value()->next();
    };
    auto handle = rt::spawn(task(endpoint, request_with(sink), first_read), [finished](rt::TaskResult<void> r) {
      finished->set_value(std::move(r));
    });
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << label;
    handle.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << label;
    const auto result = done.get();
    ASSERT_FALSE(result.ok()) << label;
    EXPECT_EQ(result.error().kind, rt::TaskError::Kind::cancelled) << label;
    // The answer head had arrived, so the cancelled record keeps status 200.
    EXPECT_EQ(sink.records(), (std::vector<std::string>{"started#1:openai:m-1", "finished#1:4:200:-:unavailable"}))
        << label;
  }
  // Both dropped streams must have closed their connections.
  EXPECT_TRUE(server.wait_for_disconnects(5s));
}

}  // namespace
}  // namespace korvel::transport
