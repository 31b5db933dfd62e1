/*
 * Builds ProviderError values, maps a non-2xx HTTP answer to one, and renders an error both as
 * display text and as the neutral ProviderErrorV1 record. The factories set only the fields of
 * their kind and leave the others at their defaults. classify_http_error picks a factory from the
 * status and looks into the body only for 403. format_provider_error composes the display text
 * from the prefixes in messages.h, with upstream_error_excerpt for bodies and
 * format_timeout_seconds for limits. to_provider_error_v1 reuses that text as the record's
 * message, then adds code, status and retryability per kind.
 */
#include "korvel/transport/provider_error.h"

#include <array>
#include <charconv>
#include <utility>

#include "korvel/base/strings.h"
#include "korvel/json/document.h"
#include "korvel/runtime/http.h"
#include "korvel/transport/messages.h"

namespace korvel::transport {

ProviderError ProviderError::invalid_request(std::string message) {
  ProviderError e(ProviderErrorKind::InvalidRequest);
  e.message_ = std::move(message);
  return e;
}

ProviderError ProviderError::authentication() { return ProviderError(ProviderErrorKind::Authentication); }

ProviderError ProviderError::rate_limited() { return ProviderError(ProviderErrorKind::RateLimited); }

ProviderError ProviderError::upstream(std::uint16_t status, std::optional<std::string> body,
                                      std::optional<std::string> request_id) {
  ProviderError e(ProviderErrorKind::Upstream);
  e.status_ = status;
  e.body_ = std::move(body);
  e.request_id_ = std::move(request_id);
  return e;
}

ProviderError ProviderError::transport(std::string message) {
  ProviderError e(ProviderErrorKind::Transport);
  e.message_ = std::move(message);
  return e;
}

// Goes through transport() so that the kind and message match any Transport error; only the flag
// marks the descriptor shortage.
ProviderError ProviderError::out_of_descriptors(std::string message) {
  ProviderError e = transport(std::move(message));
  e.out_of_descriptors_ = true;
  return e;
}

// Fails the build if the call message ever stops starting with the runtime's shared shortage
// prefix.
static_assert(msg::kNoDescriptorForCall.starts_with(http::messages::kNoDescriptor));

ProviderError no_descriptor_for_call() {
  return ProviderError::out_of_descriptors(std::string(msg::kNoDescriptorForCall));
}

ProviderError ProviderError::circuit_open() { return ProviderError(ProviderErrorKind::CircuitOpen); }

ProviderError ProviderError::timeout(ErrorDuration limit) {
  ProviderError e(ProviderErrorKind::Timeout);
  e.timeout_ = limit;
  return e;
}

ProviderError ProviderError::timeout(std::chrono::nanoseconds limit) {
  // Negative limits clamp to 0. For example, 1'500'000'000 ns splits into 1 second and 500'000'000
  // nanoseconds, which keeps nanos below one second.
  const auto ns = limit.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(limit.count());
  return timeout(ErrorDuration{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)});
}

namespace {

bool is_policy_block(const std::optional<std::string>& body) {
  // A missing body, bytes that are not UTF-8, text that does not parse as one JSON document, or
  // any code other than the three exact strings all count as no policy block.
  if (!body || !is_valid_utf8(*body)) return false;
  const auto doc = json::Document::parse(*body);
  if (!doc.ok()) return false;
  const std::optional<std::string_view> c = doc->root().get("error").get("code").as_string();
  return c == "policy_blocked" || c == "policy_quarantined" || c == "policy_unavailable";
}

}  // namespace

ProviderError classify_http_error(std::uint16_t status, std::optional<std::string> body,
                                  std::optional<std::string> request_id) {
  switch (status) {
    case 401: return ProviderError::authentication();
    case 429: return ProviderError::rate_limited();
    case 403:
      // A 403 carrying a policy code breaks out to the Upstream return below and keeps its status,
      // body and request id. Every other 403, like 401 and 429, drops them.
      if (!is_policy_block(body)) return ProviderError::authentication();
      break;
    default: break;
  }
  return ProviderError::upstream(status, std::move(body), std::move(request_id));
}

std::string collect_body_excerpt(std::string_view text, std::size_t chars) {
  std::string out;
  // A scalar value takes at most four UTF-8 bytes, so chars * 4 bounds the output for valid text.
  out.reserve(text.size() < chars * 4 ? text.size() : chars * 4);
  std::size_t seen = 0;
  for (char c : text) {
    // A scalar value starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // The check fires on the start byte of the next scalar, so the continuation bytes of the
      // last counted one are still copied. For example, chars 2 on "aéb" keeps "aé" and stops at
      // "b".
      if (seen == chars) break;
      ++seen;
    }
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

std::string upstream_error_excerpt(std::string_view body) {
  return collect_body_excerpt(body, msg::kUpstreamExcerptChars);
}

std::string format_timeout_seconds(ErrorDuration limit) {
  const float secs = static_cast<float>(limit.secs) + static_cast<float>(limit.nanos) / 1'000'000'000.0f;
  // The shortest digits that read back as the same float come from the
  // scientific form ("1.5e+00"); they are then laid out without an exponent,
  // padded with zeros, so that a large value shows its shortest digits
  // ("1000000000000000000") rather than the float's exact integer.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), secs, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // Parsing starts after the sign character of the exponent; the next line applies that sign.
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (sci[e + 1] == '-') exponent = -exponent;
  // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_provider_error(const ProviderError& error) {
  std::string out;
  switch (error.kind()) {
    case ProviderErrorKind::InvalidRequest:
      out.append(msg::kInvalidRequestPrefix).append(error.message());
      break;
    case ProviderErrorKind::Authentication: out.append(msg::kAuthenticationFailed); break;
    case ProviderErrorKind::RateLimited: out.append(msg::kRateLimited); break;
    case ProviderErrorKind::Upstream:
      out.append(msg::kUpstreamStatusPrefix).append(std::to_string(error.status()));
      if (error.body()) out.append(": ").append(upstream_error_excerpt(*error.body()));
      // Appended after the excerpt, so the request id shows even when the body is absent.
      if (error.request_id()) out.append(msg::kRequestIdPrefix).append(*error.request_id()).push_back(']');
      break;
    case ProviderErrorKind::Transport: out.append(msg::kTransportPrefix).append(error.message()); break;
    case ProviderErrorKind::CircuitOpen: out.append(msg::kCircuitOpen); break;
    case ProviderErrorKind::Timeout:
      out.append(msg::kTimedOutPrefix).append(format_timeout_seconds(error.timeout_limit())).push_back('s');
      break;
  }
  return out;
}

contract::ProviderErrorV1 to_provider_error_v1(const ProviderError& error, std::optional<std::string_view> provider) {
  contract::ProviderErrorV1 v1;
  v1.message = format_provider_error(error);
  if (provider) v1.provider = std::string(*provider);
  switch (error.kind()) {
    case ProviderErrorKind::InvalidRequest:
      v1.code = msg::kCodeInvalidRequest;
      v1.http_status = 400;
      v1.retryable = false;
      break;
    case ProviderErrorKind::Authentication:
      v1.code = msg::kCodeAuthentication;
      v1.http_status = 401;
      v1.retryable = false;
      break;
    case ProviderErrorKind::RateLimited:
      v1.code = msg::kCodeRateLimited;
      v1.http_status = 429;
      v1.retryable = true;
      break;
    case ProviderErrorKind::Upstream:
      v1.code = msg::kCodeUpstream;
      v1.http_status = error.status();
      // Only statuses of 500 and above are retryable: 503 is, 404 is not.
      v1.retryable = error.status() > 499;
      v1.request_id = error.request_id();
      // The record keeps the whole body, while the message shows only its 200-character excerpt.
      if (error.body()) v1.details.set(std::string(msg::kUpstreamBodyKey), json::Value(*error.body()));
      break;
    case ProviderErrorKind::Transport:
      // Transport leaves http_status untouched, unlike every other kind.
      v1.code = msg::kCodeTransport;
      v1.retryable = true;
      break;
    case ProviderErrorKind::CircuitOpen:
      v1.code = msg::kCodeCircuitOpen;
      v1.http_status = 503;
      v1.retryable = true;
      break;
    case ProviderErrorKind::Timeout:
      v1.code = msg::kCodeTimeout;
      v1.http_status = 504;
      v1.retryable = true;
      break;
  }
  return v1;
}

}  // namespace korvel::transport
