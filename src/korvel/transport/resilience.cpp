#include "korvel/transport/resilience.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <limits>
#include <utility>
#include <variant>

namespace korvel::transport {

namespace {

// The sink an attempt reports through. Attempt scopes are not derived yet:
// every attempt reports through the caller's sink unchanged.
std::optional<AttemptSink> derive_attempt_sink(const std::optional<AttemptSink>& sink) { return sink; }

// Flags the attempt's scope as abandoned on a deadline (a no-op until
// attempt scopes carry the flag).
void mark_attempt_timed_out(const std::optional<AttemptSink>&) {}

// Runs `attempt` against a timer at `deadline`. A finished attempt wins;
// when the timer fires first the attempt is cancelled (its HTTP exchange
// abandoned) and nullopt is returned. A cancellation of the calling task
// reaches both. The attempt runs as a child coroutine and the timer as a
// plain wait, so a call costs one spawn, not two.
template <class T>
Task<std::optional<T>> race_deadline(Task<T> attempt, rt::Instant deadline) {
  if (rt::Clock::now() >= deadline) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, attempt_error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, [](Task<T> a) -> Task<std::optional<T>> { co_return co_await std::move(a); }(
                                 std::move(attempt)),
                         asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && !attempt_error) co_return std::move(result);
  co_return std::nullopt;
}

// Sets the attempt number on every chunk of the stream it wraps.
class AttemptTaggedStream final : public Stream<ByteStreamItem> {
 public:
  AttemptTaggedStream(ByteStream inner, std::uint32_t attempt) : inner_(std::move(inner)), attempt_(attempt) {}

  Task<std::optional<ByteStreamItem>> next() override {
    auto item = co_await inner_->next();
    if (item && item->ok()) item->value().attempt = attempt_;
    co_return item;
  }
  SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  ByteStream inner_;
  std::uint32_t attempt_;
};

// Ends the stream with one Timeout item when the inner stream delivers
// nothing (no chunk, error or end) for the idle duration.
class IdleTimeoutStream final : public Stream<ByteStreamItem> {
 public:
  IdleTimeoutStream(ByteStream inner, Nanos idle, std::optional<AttemptSink> sink)
      : inner_(std::move(inner)),
        idle_(idle),
        deadline_(deadline_after<rt::Clock>(rt::Clock::now(), idle)),
        sink_(std::move(sink)) {}

  Task<std::optional<ByteStreamItem>> next() override {
    if (expired_) co_return std::nullopt;
    auto item = co_await race_deadline(inner_->next(), deadline_);
    if (item) {
      deadline_ = deadline_after<rt::Clock>(rt::Clock::now(), idle_);
      co_return std::move(*item);
    }
    mark_attempt_timed_out(sink_);
    inner_.reset();
    expired_ = true;
    co_return ByteStreamItem(fail(ProviderError::timeout(idle_)));
  }

  SizeHint size_hint() const override {
    if (expired_) return {0, 0};
    return inner_->size_hint();
  }

 private:
  ByteStream inner_;  // present until the idle limit fires
  Nanos idle_;
  rt::Instant deadline_;
  std::optional<AttemptSink> sink_;
  bool expired_ = false;
};

}  // namespace

std::uint32_t attempt_number(std::uint32_t retries_done) noexcept {
  return retries_done == std::numeric_limits<std::uint32_t>::max() ? retries_done : retries_done + 1;
}

ResilientEndpoint::ResilientEndpoint(std::shared_ptr<const WireEndpoint> inner,
                                     std::shared_ptr<CircuitBreaker> breaker, ResilienceSettings settings,
                                     BackoffWait backoff_wait)
    : inner_(std::move(inner)),
      breaker_(std::move(breaker)),
      settings_(settings),
      backoff_wait_(std::move(backoff_wait)) {}

std::string_view ResilientEndpoint::name() const { return inner_->name(); }

TransportRequest ResilientEndpoint::attempt_request(TransportRequest& request, std::uint32_t retries_done) const {
  // The last attempt the policy allows takes the caller's request itself:
  // nothing is sent again after it, so the copy would only be thrown away.
  const std::optional<AttemptSink> sink = derive_attempt_sink(request.attempt_sink);
  TransportRequest copy = retries_done >= settings_.retry.max_retries ? std::move(request) : request;
  copy.attempt_sink = sink;
  return copy;
}

Task<void> ResilientEndpoint::wait_backoff(Nanos delay) const {
  if (backoff_wait_) {
    co_await backoff_wait_(delay);
  } else {
    co_await rt::sleep_until(deadline_after<rt::Clock>(rt::Clock::now(), delay));
  }
}

Task<ProviderResult<WireResponse>> ResilientEndpoint::complete(TransportRequest request) const {
  if (!breaker_->allow()) co_return fail(ProviderError::circuit_open());
  std::uint32_t retries = 0;
  for (;;) {
    TransportRequest copy = attempt_request(request, retries);
    const std::optional<AttemptSink> attempt_sink = copy.attempt_sink;
    const auto deadline = deadline_after<rt::Clock>(rt::Clock::now(), settings_.request_timeout);
    auto raced = co_await race_deadline(inner_->complete(std::move(copy)), deadline);
    ProviderResult<WireResponse> outcome = fail(ProviderError::timeout(settings_.request_timeout));
    if (raced) {
      outcome = std::move(*raced);
    } else {
      mark_attempt_timed_out(attempt_sink);
    }
    if (outcome.ok()) {
      breaker_->record_success();
      outcome.value().attempts = attempt_number(retries);
      co_return outcome;
    }
    if (auto wait = retry_wait(settings_.retry, outcome.error(), retries)) {
      ++retries;
      co_await wait_backoff(*wait);
      continue;
    }
    breaker_->record_failure();
    co_return outcome;
  }
}

Task<ProviderResult<ByteStream>> ResilientEndpoint::stream(TransportRequest request) const {
  if (!breaker_->allow()) co_return fail(ProviderError::circuit_open());
  std::uint32_t retries = 0;
  for (;;) {
    TransportRequest copy = attempt_request(request, retries);
    std::optional<AttemptSink> attempt_sink = copy.attempt_sink;
    const auto deadline = deadline_after<rt::Clock>(rt::Clock::now(), settings_.stream_open_timeout);
    auto raced = co_await race_deadline(inner_->stream(std::move(copy)), deadline);
    ProviderResult<ByteStream> outcome = fail(ProviderError::timeout(settings_.stream_open_timeout));
    if (raced) {
      outcome = std::move(*raced);
    } else {
      mark_attempt_timed_out(attempt_sink);
    }
    if (outcome.ok()) {
      breaker_->record_success();
      ByteStream tagged = std::make_unique<AttemptTaggedStream>(std::move(outcome).value(), attempt_number(retries));
      co_return ByteStream(
          std::make_unique<IdleTimeoutStream>(std::move(tagged), settings_.idle_timeout, std::move(attempt_sink)));
    }
    if (auto wait = retry_wait(settings_.retry, outcome.error(), retries)) {
      ++retries;
      co_await wait_backoff(*wait);
      continue;
    }
    breaker_->record_failure();
    co_return fail(std::move(outcome).error());
  }
}

}  // namespace korvel::transport
