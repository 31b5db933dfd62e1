// The resilient endpoint over a scripted inner endpoint: retries and their
// waits (recorded by an injected wait), attempt counts, the breaker,
// attempt, open and idle deadlines with the smallest durations.
#include "korvel/transport/resilience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/test_server.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;

// The text of the exception a faulty attempt or stream read throws.
constexpr const char* kFault = "scripted internal fault";

// One scripted attempt: an error, a success, an attempt that never ends, or
// one that throws (an internal fault).
struct Step {
  enum Kind { ok, error, hang, fault } kind = ok;
  std::optional<ProviderError> err;
  // Stream successes: the items to yield; then (after) never end or throw.
  std::vector<std::string> chunks;
  enum After { end, hang_after, fault_after } after = end;
};

Step ok_step(std::vector<std::string> chunks = {}, Step::After after = Step::end) {
  return Step{Step::ok, std::nullopt, std::move(chunks), after};
}
Step err_step(ProviderError e) { return Step{Step::error, std::move(e), {}, Step::end}; }
Step hang_step() { return Step{Step::hang, std::nullopt, {}, Step::end}; }
Step fault_step() { return Step{Step::fault, std::nullopt, {}, Step::end}; }

// Counts live coroutine frames of the inner attempts, so a test can see
// that an abandoned attempt was really dropped.
struct LiveCounter {
  explicit LiveCounter(std::atomic<int>& n) : n_(n) { ++n_; }
  ~LiveCounter() { --n_; }
  std::atomic<int>& n_;
};

class ChunkStream final : public Stream<ByteStreamItem> {
 public:
  ChunkStream(std::vector<std::string> chunks, Step::After after, std::atomic<int>& live)
      : chunks_(std::move(chunks)), after_(after), live_(live) {}
  Task<std::optional<ByteStreamItem>> next() override {
    if (pos_ < chunks_.size()) {
      ObservedChunk c;
      c.bytes = SharedBytes(chunks_[pos_++]);
      co_return ByteStreamItem(std::move(c));
    }
    if (after_ == Step::hang_after) co_await rt::sleep_for(1h);
    if (after_ == Step::fault_after) throw std::runtime_error(kFault);
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t pos_ = 0;
  Step::After after_;
  LiveCounter live_;
};

class ScriptedEndpoint final : public WireEndpoint {
 public:
  explicit ScriptedEndpoint(std::vector<Step> steps) : steps_(std::move(steps)) {}

  std::string_view name() const override { return "scripted"; }

  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override {
    LiveCounter live(live_attempts);
    const Step step = take(request);
    if (step.kind == Step::hang) {
      co_await rt::sleep_for(1h);
      co_return fail(ProviderError::transport("hung attempt ended"));
    }
    if (step.kind == Step::fault) throw std::runtime_error(kFault);
    if (step.kind == Step::error) co_return fail(*step.err);
    WireResponse r;
    r.body = json::Document::adopt("\"done\"").value();
    co_return r;
  }

  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override {
    LiveCounter live(live_attempts);
    const Step step = take(request);
    if (step.kind == Step::hang) {
      co_await rt::sleep_for(1h);
      co_return fail(ProviderError::transport("hung attempt ended"));
    }
    if (step.kind == Step::fault) throw std::runtime_error(kFault);
    if (step.kind == Step::error) co_return fail(*step.err);
    co_return ByteStream(std::make_unique<ChunkStream>(step.chunks, step.after, live_streams));
  }

  std::size_t attempts() const {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  mutable std::atomic<int> live_attempts{0};
  mutable std::atomic<int> live_streams{0};

 private:
  Step take(const TransportRequest& request) const {
    std::lock_guard lock(mu_);
    bodies_.push_back(*request.body.as_string());
    const std::size_t i = bodies_.size() - 1;
    return i < steps_.size() ? steps_[i] : err_step(ProviderError::transport("script exhausted"));
  }

  std::vector<Step> steps_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> bodies_;
};

struct Fixture {
  explicit Fixture(std::vector<Step> steps, std::uint32_t max_retries = 0, ResilienceSettings settings = {})
      : inner(std::make_shared<ScriptedEndpoint>(std::move(steps))),
        breaker(std::make_shared<CircuitBreaker>([this] { return now; })) {
    settings.retry.max_retries = max_retries;
    endpoint = std::make_shared<ResilientEndpoint>(inner, breaker, settings, [this](Nanos d) -> Task<void> {
      std::lock_guard lock(mu);
      waits.push_back(d);
      co_return;
    });
  }

  ProviderResult<WireResponse> complete() {
    TransportRequest request;
    request.body = json::Value("req");
    auto r = rt::block_on(endpoint->complete(std::move(request)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  ProviderResult<ByteStream> open() {
    TransportRequest request;
    request.body = json::Value("req");
    auto r = rt::block_on(endpoint->stream(std::move(request)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  std::shared_ptr<ScriptedEndpoint> inner;
  BreakerClock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<CircuitBreaker> breaker;
  std::shared_ptr<ResilientEndpoint> endpoint;
  std::mutex mu;
  std::vector<Nanos> waits;
};

// Drains a stream, returning its items as text: the chunk bytes with their
// attempt number, or the error's display text.
std::vector<std::string> drain(ByteStream& s) {
  auto task = [](ByteStream& stream) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await stream->next()) {
      if (item->ok()) {
        out.push_back(std::string(item->value().bytes.view()) + "@" + std::to_string(item->value().attempt));
      } else {
        out.push_back(format_provider_error(item->error()));
      }
    }
    out.push_back("<end>");
    co_return out;
  };
  auto r = rt::block_on(task(s));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

const ProviderError k503 = ProviderError::upstream(503, "busy", std::nullopt);

TEST(ResilientComplete, RetryTable) {
  struct Row {
    std::string name;
    std::vector<Step> steps;
    std::uint32_t max_retries;
    std::size_t attempts;
    std::vector<Nanos> waits;
    std::optional<ProviderError> error;  // nullopt: success
    std::uint32_t breaker_failures;
  };
  const auto e404 = ProviderError::upstream(404, std::nullopt, std::nullopt);
  const auto e499 = ProviderError::upstream(499, std::nullopt, std::nullopt);
  const auto e500 = ProviderError::upstream(500, std::nullopt, std::nullopt);
  const auto no_fd = ProviderError::out_of_descriptors("no descriptor");
  const std::vector<Row> rows = {
      {"no retries: one 503", {err_step(k503)}, 0, 1, {}, k503, 1},
      {"no retries: 429", {err_step(ProviderError::rate_limited())}, 0, 1, {}, ProviderError::rate_limited(), 1},
      {"four 503 with three retries",
       {err_step(k503), err_step(k503), err_step(k503), err_step(k503)},
       3, 4, {200ms, 400ms, 800ms}, k503, 1},
      {"success on the third attempt", {err_step(k503), err_step(ProviderError::transport("t")), ok_step()},
       5, 3, {200ms, 400ms}, std::nullopt, 0},
      {"404 never retried", {err_step(e404)}, 5, 1, {}, e404, 1},
      {"authentication never retried", {err_step(ProviderError::authentication())}, 5, 1, {},
       ProviderError::authentication(), 1},
      {"invalid request never retried", {err_step(ProviderError::invalid_request("x"))}, 5, 1, {},
       ProviderError::invalid_request("x"), 1},
      {"499 not retried", {err_step(e499)}, 5, 1, {}, e499, 1},
      {"500 retried", {err_step(e500), ok_step()}, 5, 2, {200ms}, std::nullopt, 0},
      {"a retry that ends non-retryable", {err_step(k503), err_step(e404)}, 5, 2, {200ms}, e404, 1},
      {"out of descriptors: not counted", {err_step(no_fd)}, 0, 1, {}, no_fd, 0},
      {"out of descriptors retried, then a 503", {err_step(no_fd), err_step(k503)}, 1, 2, {200ms}, k503, 1},
      {"a 503 retried, then out of descriptors", {err_step(k503), err_step(no_fd)}, 1, 2, {200ms}, no_fd, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.steps, row.max_retries);
    auto result = f.complete();
    EXPECT_EQ(f.inner->attempts(), row.attempts);
    EXPECT_EQ(f.waits, row.waits);
    if (row.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *row.error);
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value().attempts, row.attempts);
    }
    EXPECT_EQ(f.breaker->state().consecutive_failures, row.breaker_failures);
    // Every attempt got the caller's request unchanged.
    for (const auto& body : f.inner->bodies()) EXPECT_EQ(body, "req");
  }
}

TEST(ResilientComplete, BreakerOpensAfterFiveFailedCallsAndProbesAfterTheCooldown) {
  std::vector<Step> steps(5, err_step(k503));
  steps.push_back(ok_step());
  Fixture f(steps);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.complete().error(), k503);
  EXPECT_EQ(f.complete().error(), ProviderError::circuit_open());
  EXPECT_EQ(f.inner->attempts(), 5u);  // the refused call sent nothing
  EXPECT_EQ(f.breaker->state().consecutive_failures, 5u);
  f.now += 30s;
  EXPECT_TRUE(f.complete().ok());
  EXPECT_EQ(f.breaker->state(), BreakerState{});
}

// A call that ran out of descriptors is neither a failure nor a success:
// the failures before it still count towards opening.
TEST(ResilientComplete, RunningOutOfDescriptorsLeavesTheBreakerAsItIs) {
  const auto no_fd = ProviderError::out_of_descriptors("no descriptor");
  std::vector<Step> steps(4, err_step(k503));
  steps.push_back(err_step(no_fd));
  steps.push_back(err_step(k503));
  Fixture f(steps);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.complete().error(), k503);
  EXPECT_EQ(f.complete().error(), no_fd);
  EXPECT_EQ(f.breaker->state().consecutive_failures, 4u);
  EXPECT_FALSE(f.breaker->state().opened_at);
  EXPECT_EQ(f.complete().error(), k503);
  EXPECT_EQ(f.complete().error(), ProviderError::circuit_open());

  Fixture streamed({err_step(no_fd)});
  EXPECT_EQ(streamed.open().error(), no_fd);
  EXPECT_EQ(streamed.breaker->state(), BreakerState{});
}

// A call on a worker that cannot make its I/O driver for want of a
// descriptor can wait for nothing: it fails at once, sends nothing and leaves
// the breaker as it is (one failure short of opening). Once descriptors are
// back that worker serves. In a child process, whose runtime is fresh: no
// worker there has waited yet.
int call_through_a_shortage() {
  const auto no_fd = ProviderError::out_of_descriptors("no file descriptor was left for the call");
  Fixture f({ok_step(), ok_step({"a"})});
  // The runtime starts while descriptors are left, and so do calls of both
  // kinds, refused by the open breaker before they need the I/O driver:
  // UndefinedBehaviorSanitizer checks an object of a type it has not seen
  // before with a pipe, and reports a false fault without one.
  for (int i = 0; i < 5; ++i) f.breaker->record_failure();
  if (f.complete().error() != ProviderError::circuit_open()) return 2;
  if (f.open().error() != ProviderError::circuit_open()) return 2;
  f.breaker->record_success();
  for (int i = 0; i < 4; ++i) f.breaker->record_failure();
  const BreakerState before = f.breaker->state();
  {
    korvel::testing::DescriptorsTaken taken;
    const ProviderResult<WireResponse> completed = f.complete();
    if (completed.ok() || completed.error() != no_fd) return 3;
    const ProviderResult<ByteStream> opened = f.open();
    if (opened.ok() || opened.error() != no_fd) return 4;
  }
  if (f.inner->attempts() != 0 || f.breaker->state() != before) return 5;
  if (!f.complete().ok()) return 6;
  ProviderResult<ByteStream> opened = f.open();
  if (!opened.ok() || drain(opened.value()) != std::vector<std::string>{"a@1", "<end>"}) return 7;
  return 0;
}

TEST(ResilientEndpointDeathTest, NoDescriptorForTheWorkersIoDriverEndsTheCallAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(call_through_a_shortage()), ::testing::ExitedWithCode(0), "");
}

TEST(ResilientComplete, AttemptDeadlineAbandonsTheAttemptAndIsRetried) {
  ResilienceSettings settings;
  // 50 ms rather than the smallest 1 ms: on a loaded machine a 1 ms deadline
  // can pass before the retried attempt reaches the inner endpoint, and this
  // test counts the attempts that did.
  settings.request_timeout = seconds_to_duration(0.05);
  Fixture f({hang_step(), hang_step()}, 1, settings);
  const auto result = f.complete();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ProviderError::timeout(50ms));
  EXPECT_EQ(format_provider_error(result.error()), "timed out after 0.05s");
  EXPECT_EQ(f.inner->attempts(), 2u);
  EXPECT_EQ(f.waits, std::vector<Nanos>{200ms});
  EXPECT_EQ(f.inner->live_attempts.load(), 0);  // both attempts were dropped
  EXPECT_EQ(f.breaker->state().consecutive_failures, 1u);
}

// A clamped "forever" timeout saturates its deadline instead of wrapping.
TEST(ResilientComplete, LargestTimeoutsNeverWrap) {
  ResilienceSettings settings;
  settings.request_timeout = seconds_to_duration(std::numeric_limits<double>::infinity());
  settings.stream_open_timeout = Nanos::max();
  settings.idle_timeout = Nanos::max();
  Fixture f({ok_step(), ok_step({"a"})}, 0, settings);
  EXPECT_TRUE(f.complete().ok());
  auto opened = f.open();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(drain(opened.value()), (std::vector<std::string>{"a@1", "<end>"}));
}

TEST(ResilientStream, EveryChunkCarriesTheAttemptNumber) {
  Fixture f({err_step(k503), err_step(ProviderError::rate_limited()), ok_step({"a", "b"})}, 3);
  auto opened = f.open();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(drain(opened.value()), (std::vector<std::string>{"a@3", "b@3", "<end>"}));
  EXPECT_EQ(f.waits, (std::vector<Nanos>{200ms, 400ms}));
  EXPECT_EQ(f.breaker->state(), BreakerState{});
}

TEST(ResilientStream, OpenFailureCountsOnceInTheBreaker) {
  Fixture f({err_step(k503), err_step(k503)}, 1);
  auto opened = f.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), k503);
  EXPECT_EQ(f.breaker->state().consecutive_failures, 1u);
  EXPECT_EQ(Fixture({}).open().error(), ProviderError::transport("script exhausted"));
}

TEST(ResilientStream, OpenDeadline) {
  ResilienceSettings settings;
  settings.stream_open_timeout = 1ms;
  Fixture f({hang_step()}, 0, settings);
  auto opened = f.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), ProviderError::timeout(1ms));
  EXPECT_EQ(f.inner->live_attempts.load(), 0);
  EXPECT_EQ(ResilienceSettings().stream_open_timeout, 30s);
}

TEST(ResilientStream, IdleLimitEndsTheStreamWithOneTimeout) {
  ResilienceSettings settings;
  // Long enough that a loaded machine still delivers "a" within the limit;
  // only the hang after it may trip it.
  settings.idle_timeout = seconds_to_duration(0.2);
  Fixture f({ok_step({"a"}, Step::hang_after)}, 0, settings);
  auto opened = f.open();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(drain(opened.value()), (std::vector<std::string>{"a@1", "timed out after 0.2s", "<end>"}));
  // The inner stream was dropped when the limit fired; the breaker counted
  // the opening as a success.
  EXPECT_EQ(f.inner->live_streams.load(), 0);
  EXPECT_EQ(f.breaker->state(), BreakerState{});
  // Later reads report the end.
  EXPECT_EQ(drain(opened.value()), std::vector<std::string>{"<end>"});
}

// The idle limit bounds the wait for the next item, not the reader: items
// already waiting are delivered to a reader that comes back late.
TEST(ResilientStream, ALateReaderStillGetsWaitingItems) {
  ResilienceSettings settings;
  settings.idle_timeout = 1ms;
  Fixture f({ok_step({"a", "b"})}, 0, settings);
  auto opened = f.open();
  ASSERT_TRUE(opened.ok());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(drain(opened.value()), (std::vector<std::string>{"a@1", "b@1", "<end>"}));
}

TEST(ResilientStream, ItemsWithinTheIdleLimitPass) {
  ResilienceSettings settings;
  settings.idle_timeout = 5s;
  Fixture f({ok_step({"a", "b", "c"})}, 0, settings);
  auto opened = f.open();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(drain(opened.value()), (std::vector<std::string>{"a@1", "b@1", "c@1", "<end>"}));
}

// An exception inside an attempt, or inside a read of an opened stream, is
// an internal fault: it ends the call's task with its own text at once (no
// timeout in its place, however far the deadline), is not retried and leaves
// the breaker as it was.
TEST(ResilientEndpoint, AFaultIsNeitherATimeoutNorRetriedNorCounted) {
  struct Row {
    std::string name;
    std::vector<Step> steps;
    bool stream;
    std::vector<std::string> items;  // stream items read before the fault
    std::uint32_t breaker_failures;  // one failure was counted before the call
  };
  const std::vector<Row> rows = {
      {"buffered attempt", {fault_step(), ok_step()}, false, {}, 1},
      {"buffered attempt after a retried 503", {err_step(k503), fault_step(), ok_step()}, false, {}, 1},
      {"stream open", {fault_step(), ok_step({"a"})}, true, {}, 1},
      // The opening succeeded and was counted so, before the fault.
      {"stream read", {ok_step({"a", "b"}, Step::fault_after), ok_step({"c"})}, true, {"a@1", "b@1"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.steps, 3);
    f.breaker->record_failure();
    std::vector<std::string> items;
    auto call = [](const ResilientEndpoint& endpoint, bool stream, std::vector<std::string>& out) -> Task<void> {
      TransportRequest request;
      request.body = json::Value("req");
      if (!stream) {
        auto response = co_await endpoint.complete(std::move(request));
        out.push_back(response.ok() ? "ok" : format_provider_error(response.error()));
        co_return;
      }
      auto opened = co_await endpoint.stream(std::move(request));
      if (!opened.ok()) {
        out.push_back(format_provider_error(opened.error()));
        co_return;
      }
      while (auto item = co_await opened.value()->next()) {
        out.push_back(item->ok() ? std::string(item->value().bytes.view()) + "@" + std::to_string(item->value().attempt)
                                 : format_provider_error(item->error()));
      }
    };
    const auto result = rt::block_on(call(*f.endpoint, row.stream, items));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, rt::TaskError::Kind::failed);
    EXPECT_EQ(result.error().message, kFault);
    EXPECT_EQ(items, row.items);
    EXPECT_EQ(f.inner->attempts(), row.steps.size() - 1);
    EXPECT_EQ(f.waits.size(), row.steps.size() - 2);
    EXPECT_EQ(f.breaker->state().consecutive_failures, row.breaker_failures);
  }
}

TEST(ResilientEndpointName, IsTheInnerName) {
  Fixture f({});
  EXPECT_EQ(f.endpoint->name(), "scripted");
  EXPECT_EQ(attempt_number(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(attempt_number(2), 3u);
}

}  // namespace
}  // namespace korvel::transport
