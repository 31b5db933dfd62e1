// ProviderError: the one error of every provider operation (endpoints,
// resilience, codecs, typed providers), its classification from a non-2xx
// HTTP answer, its display text and its neutral record ProviderErrorV1.
//
// A plain value that owns its texts; it is moved from the point of failure to
// the caller and never shared. Every function here is pure and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/contract/provider_error.h"

namespace korvel::transport {

// The kinds in their fixed order; the number is the kind number.
enum class ProviderErrorKind : std::uint8_t {
  InvalidRequest = 0,  // message
  Authentication = 1,  // nothing (the answer's body and request id are dropped)
  RateLimited = 2,     // nothing (likewise)
  Upstream = 3,        // status, optional body, optional request id
  Transport = 4,       // message
  CircuitOpen = 5,     // nothing
  Timeout = 6,         // the time limit that expired
};

// A time limit: whole seconds and the nanoseconds below one second.
struct ErrorDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // < 1'000'000'000
  friend bool operator==(const ErrorDuration&, const ErrorDuration&) = default;
};

class ProviderError {
 public:
  static ProviderError invalid_request(std::string message);
  static ProviderError authentication();
  static ProviderError rate_limited();
  // An absent body or request id is distinct from an empty one.
  static ProviderError upstream(std::uint16_t status, std::optional<std::string> body,
                                std::optional<std::string> request_id);
  static ProviderError transport(std::string message);
  // A Transport error whose connection could not be made because no file
  // descriptor was left: the caller's limit failed, not the upstream, so the
  // circuit breaker leaves it out (it is retried like any Transport error).
  static ProviderError out_of_descriptors(std::string message);
  static ProviderError circuit_open();
  static ProviderError timeout(ErrorDuration limit);
  // A non-negative duration (a negative one is taken as 0).
  static ProviderError timeout(std::chrono::nanoseconds limit);

  ProviderErrorKind kind() const noexcept { return kind_; }
  // The message of InvalidRequest and Transport; empty for the other kinds.
  const std::string& message() const noexcept { return message_; }
  // Upstream only (0 otherwise).
  std::uint16_t status() const noexcept { return status_; }
  // Upstream only (absent otherwise).
  const std::optional<std::string>& body() const noexcept { return body_; }
  const std::optional<std::string>& request_id() const noexcept { return request_id_; }
  // Timeout only (zero otherwise).
  ErrorDuration timeout_limit() const noexcept { return timeout_; }
  // Made by out_of_descriptors.
  bool is_out_of_descriptors() const noexcept { return out_of_descriptors_; }

  friend bool operator==(const ProviderError&, const ProviderError&) = default;

 private:
  explicit ProviderError(ProviderErrorKind kind) noexcept : kind_(kind) {}

  ProviderErrorKind kind_;
  bool out_of_descriptors_ = false;
  std::uint16_t status_ = 0;
  std::string message_;
  std::optional<std::string> body_;
  std::optional<std::string> request_id_;
  ErrorDuration timeout_;
};

// The error of a call that could not start because no file descriptor was
// left for the runtime's part of it (its worker's I/O driver, its event
// loop's hand-over): out_of_descriptors with msg::kNoDescriptorForCall.
ProviderError no_descriptor_for_call();

// The error of a non-2xx answer: 401 Authentication; 429 RateLimited; 403
// Upstream only when the body is one JSON document whose "error" object has a
// "code" string of "policy_blocked", "policy_quarantined" or
// "policy_unavailable" (exact), else Authentication; any other status
// Upstream with the status, body and request id.
ProviderError classify_http_error(std::uint16_t status, std::optional<std::string> body,
                                  std::optional<std::string> request_id);

// The first `chars` Unicode scalar values of `text`, each line feed replaced
// by a space (carriage returns and everything else kept).
std::string collect_body_excerpt(std::string_view text, std::size_t chars);

// The display form of an upstream error body: its first 200 characters, line
// feeds shown as spaces.
std::string upstream_error_excerpt(std::string_view body);

// The display text of an error, e.g. "upstream status 503: overloaded
// [request-id: r1]" or "timed out after 1.5s".
std::string format_provider_error(const ProviderError& error);

// The seconds of a Timeout as they are displayed: the limit as a
// single-precision float in its shortest plain decimal form ("120", "1.5",
// "0.001"), never with an exponent.
std::string format_timeout_seconds(ErrorDuration limit);

// The neutral record of an error; `provider` is copied when given.
contract::ProviderErrorV1 to_provider_error_v1(const ProviderError& error,
                                               std::optional<std::string_view> provider = std::nullopt);

}  // namespace korvel::transport
