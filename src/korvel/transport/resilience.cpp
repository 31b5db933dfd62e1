#include "korvel/transport/resilience.h"

#include "korvel/transport/attempt.h"

#include <limits>
#include <utility>
#include <variant>

namespace korvel::transport {

namespace {

// The sink one attempt reports through: the caller's context with a fresh
// scope, so a deadline flags only that attempt.
std::optional<AttemptSink> per_attempt_sink(const std::optional<AttemptSink>& sink) {
  if (!sink) return std::nullopt;
  return derive_attempt_sink(*sink);
}

// Flags the attempt's scope as abandoned on a deadline.
void mark_attempt_timed_out(const std::optional<AttemptSink>& sink) {
  if (sink && sink->scope) sink->scope->mark_timed_out();
}

// Runs `attempt` to its end and leaves its value in `out`.
template <class T>
Task<void> store_into(Task<T> attempt, std::optional<T>& out) {
  out.emplace(co_await std::move(attempt));
}

// Runs `attempt` against a timer at `deadline`. A finished attempt wins and
// leaves its value in `out`; when the timer fires first the attempt's scope
// is flagged (when it has a sink), the attempt is cancelled (its HTTP
// exchange abandoned) and `out` is left empty. An attempt that throws first
// is an internal fault, never a deadline: its exception is rethrown to the
// caller. A cancellation of the calling task reaches the attempt and unwinds
// the task with operation_aborted (never an empty `out`). With `start_late`
// an attempt whose deadline has already passed is still started (and polled
// before the timer), as the idle limit needs: an item that is already
// waiting is delivered, however late the reader comes.
//
// `out` is empty on entry and belongs to the caller, which awaits the race at
// once: the attempt writes it only while the race waits for the attempt to
// end, so no value is carried through the spawn or this frame.
template <class T>
Task<void> race_deadline(Task<T> attempt, std::optional<T>& out, rt::Instant deadline,
                         const std::optional<AttemptSink>& sink, bool start_late = false) {
  if (!start_late && rt::Clock::now() >= deadline) {
    mark_attempt_timed_out(sink);
    co_return;
  }
  const auto flag = [&sink] { mark_attempt_timed_out(sink); };
  if (!co_await rt::finish_before(store_into(std::move(attempt), out), deadline, flag)) {
    out.reset();  // an attempt that ended after the deadline is dropped
  }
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
    std::optional<std::optional<ByteStreamItem>> item;
    Task<void> racing = race_deadline(inner_->next(), item, deadline_, sink_, /*start_late=*/true);
    co_await std::move(racing);
    if (item) {
      deadline_ = deadline_after<rt::Clock>(rt::Clock::now(), idle_);
      co_return std::move(*item);
    }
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

TransportRequest ResilientEndpoint::attempt_request(TransportRequest& request, std::uint32_t retries_done,
                                                    const std::optional<AttemptSink>& sink) const {
  // The last attempt the policy allows takes the caller's request itself:
  // nothing is sent again after it, so the copy would only be thrown away.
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

// The frame of this loop is what a call keeps while its attempts run: each
// attempt's task is made in a statement of its own (its request is moved
// into the attempt's frame, not kept here), and the attempt leaves its value
// in `outcome` rather than carrying it through the race.
template <class T>
Task<ProviderResult<T>> ResilientEndpoint::run_attempts(TransportRequest request, Nanos limit, Start<T> start,
                                                        Finish<T> finish) const {
  if (!breaker_->allow()) co_return fail(ProviderError::circuit_open());
  // Every wait below (the deadline, a backoff, the exchange itself) needs
  // the worker's I/O driver. Without a descriptor for it nothing can be
  // sent, not even after a backoff, and the upstream did not fail: the call
  // ends here and the breaker is left as it is.
  if (!rt::io_driver_ready()) co_return fail(no_descriptor_for_call());
  std::uint32_t retries = 0;
  for (;;) {
    std::optional<AttemptSink> attempt_sink = per_attempt_sink(request.attempt_sink);
    const auto deadline = deadline_after<rt::Clock>(rt::Clock::now(), limit);
    std::optional<ProviderResult<T>> outcome;
    Task<void> racing =
        race_deadline((inner_.get()->*start)(attempt_request(request, retries, attempt_sink)), outcome, deadline,
                      attempt_sink);
    co_await std::move(racing);
    if (!outcome) outcome.emplace(fail(ProviderError::timeout(limit)));
    if (outcome->ok()) {
      breaker_->record_success();
    } else if (auto wait = retry_wait(settings_.retry, outcome->error(), retries)) {
      ++retries;
      co_await wait_backoff(*wait);
      continue;
    } else if (!outcome->error().is_out_of_descriptors()) {
      // Running out of descriptors says nothing of the upstream: the breaker
      // is left as it is, as for a refused call.
      breaker_->record_failure();
    }
    co_return (this->*finish)(std::move(*outcome), retries, std::move(attempt_sink));
  }
}

ProviderResult<WireResponse> ResilientEndpoint::finish_complete(ProviderResult<WireResponse> outcome,
                                                                std::uint32_t retries,
                                                                std::optional<AttemptSink> /*sink*/) const {
  if (outcome.ok()) outcome.value().attempts = attempt_number(retries);
  return outcome;
}

ProviderResult<ByteStream> ResilientEndpoint::finish_stream(ProviderResult<ByteStream> outcome, std::uint32_t retries,
                                                            std::optional<AttemptSink> sink) const {
  if (!outcome.ok()) return outcome;
  ByteStream tagged = std::make_unique<AttemptTaggedStream>(std::move(outcome).value(), attempt_number(retries));
  return ByteStream(std::make_unique<IdleTimeoutStream>(std::move(tagged), settings_.idle_timeout, std::move(sink)));
}

// Not coroutines: the call's task is the attempt loop's own.
Task<ProviderResult<WireResponse>> ResilientEndpoint::complete(TransportRequest request) const {
  return run_attempts<WireResponse>(std::move(request), settings_.request_timeout, &WireEndpoint::complete,
                                    &ResilientEndpoint::finish_complete);
}

Task<ProviderResult<ByteStream>> ResilientEndpoint::stream(TransportRequest request) const {
  return run_attempts<ByteStream>(std::move(request), settings_.stream_open_timeout, &WireEndpoint::stream,
                                  &ResilientEndpoint::finish_stream);
}

}  // namespace korvel::transport
