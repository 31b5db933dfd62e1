// ResilientEndpoint: the WireEndpoint every provider handle talks through.
// It wraps exactly one family endpoint and adds, per logical call: one
// circuit-breaker check before the first attempt and one breaker update after
// the last; a fresh deadline per attempt (the request timeout for a buffered
// call, the fixed stream open timeout while a stream opens); retries of
// retryable failures after an exponential backoff; the attempt count on the
// buffered result and on every chunk of a stream; and an idle limit between
// stream items, which ends the stream with one Timeout item.
//
// Immutable after construction; shared by the provider handle, its backend
// and every call in flight. The breaker is its only mutable state (its own
// mutex, never held across a wait). Each call owns its attempts, copies and
// timers; dropping a call (cancelling its task) abandons the attempt in
// flight, unwinds the task and leaves the breaker untouched: only the
// attempt deadline is a Timeout. An exception thrown by the wrapped endpoint
// (by an attempt or by a read of its stream) is an internal fault, not an
// upstream failure: it leaves the call's task as it is, neither retried nor
// counted by the breaker. Nor is a call whose last attempt could not open its
// connection for want of a file descriptor (retried like any Transport
// error), or that could not start for want of one: the process's or the
// system's limit failed it, not the upstream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "korvel/transport/breaker.h"
#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/retry.h"

namespace korvel::transport {

struct ResilienceSettings {
  RetryPolicy retry;
  Nanos request_timeout = kDefaultRequestTimeout;     // each attempt of a buffered call
  Nanos idle_timeout = kDefaultStreamIdleTimeout;     // between stream items
  Nanos stream_open_timeout = kStreamOpenTimeout;     // each attempt to open a stream
};

// How the endpoint waits out a backoff delay. The default sleeps on a runtime
// timer; tests inject one that records the delays.
using BackoffWait = std::function<Task<void>(Nanos)>;

class ResilientEndpoint final : public WireEndpoint {
 public:
  ResilientEndpoint(std::shared_ptr<const WireEndpoint> inner, std::shared_ptr<CircuitBreaker> breaker,
                    ResilienceSettings settings, BackoffWait backoff_wait = nullptr);

  // The wrapped endpoint's name.
  std::string_view name() const override;
  // Resolves to the wrapped endpoint's response with `attempts` set to the
  // attempts made, or the last attempt's error; CircuitOpen at once (nothing
  // sent, breaker unchanged) when the breaker refuses; no_descriptor_for_call()
  // at once (likewise) when the calling worker cannot make its I/O driver
  // for want of a file descriptor (rt::io_driver_ready).
  Task<ProviderResult<WireResponse>> complete(TransportRequest request) const override;
  // As complete, for opening a stream. The returned stream sets the attempt
  // number on every chunk and, when nothing arrives within the idle timeout,
  // drops the inner stream, yields one Timeout item and ends. Failures after
  // opening are never counted by the breaker.
  Task<ProviderResult<ByteStream>> stream(TransportRequest request) const override;

  const WireEndpoint& inner() const noexcept { return *inner_; }
  const std::shared_ptr<CircuitBreaker>& breaker() const noexcept { return breaker_; }
  const ResilienceSettings& settings() const noexcept { return settings_; }

 private:
  template <class T>
  using Start = Task<ProviderResult<T>> (WireEndpoint::*)(TransportRequest) const;
  // What an operation makes of its last attempt's outcome (never a breaker
  // refusal), given the retries made before it and its sink.
  template <class T>
  using Finish = ProviderResult<T> (ResilientEndpoint::*)(ProviderResult<T>, std::uint32_t,
                                                         std::optional<AttemptSink>) const;
  // One call under the breaker and the retry policy: each attempt calls
  // `start` on the wrapped endpoint, raced against a deadline `limit` away;
  // the breaker records the call's success or failure (never a refusal,
  // which is CircuitOpen at once, nor a lack of descriptors); `finish` makes
  // the result of the last.
  template <class T>
  Task<ProviderResult<T>> run_attempts(TransportRequest request, Nanos limit, Start<T> start, Finish<T> finish) const;
  // The response with `attempts` set.
  ProviderResult<WireResponse> finish_complete(ProviderResult<WireResponse> outcome, std::uint32_t retries,
                                               std::optional<AttemptSink> sink) const;
  // The stream tagged with its attempt number, under the idle limit.
  ProviderResult<ByteStream> finish_stream(ProviderResult<ByteStream> outcome, std::uint32_t retries,
                                           std::optional<AttemptSink> sink) const;
  Task<void> wait_backoff(Nanos delay) const;
  // The request of one attempt, with the attempt's own sink: a full copy
  // while a retry may still follow.
  TransportRequest attempt_request(TransportRequest& request, std::uint32_t retries_done,
                                   const std::optional<AttemptSink>& sink) const;

  std::shared_ptr<const WireEndpoint> inner_;
  std::shared_ptr<CircuitBreaker> breaker_;
  ResilienceSettings settings_;
  BackoffWait backoff_wait_;
};

// The attempt number of the attempt after `retries_done` retries, saturating
// at the largest 32-bit value.
std::uint32_t attempt_number(std::uint32_t retries_done) noexcept;

}  // namespace korvel::transport
