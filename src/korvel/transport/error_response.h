// Reading a non-2xx answer of a family endpoint: its request id and a
// bounded excerpt of its body, the inputs of the error classification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/runtime/http.h"
#include "korvel/transport/provider_error.h"

namespace korvel::transport {

// At most this many bytes of an error body are read; the rest is dropped
// (the transfer is abandoned, not drained).
inline constexpr std::size_t kErrorBodyReadLimit = 64 * 1024;
// Characters (Unicode scalar values) of an error body that are kept.
inline constexpr std::size_t kErrorBodyKeptChars = 2048;

// The request id of an answer: the first value of the first header present
// among "x-request-id", "request-id" and `extra_header`, kept only when
// every byte is a TAB or in 0x20..0x7E (otherwise none, and later names are
// not tried). A present empty value gives an empty id.
std::optional<std::string> response_request_id(const http::HeaderMap& headers,
                                                std::optional<std::string_view> extra_header);

// The kept form of error body bytes: invalid UTF-8 replaced by U+FFFD,
// Unicode white space trimmed at both ends, then the first 2,048 characters;
// none when nothing is left.
std::optional<std::string> error_body_excerpt(std::string_view bytes);

// What the classification of a non-2xx answer needs.
struct ErrorAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> body;
  std::optional<std::string> request_id;
};

// Reads at most kErrorBodyReadLimit bytes of `response`'s body (consuming
// it) and returns its status, body excerpt and request id. A body that
// cannot be read gives no body; that failure is not reported.
rt::Task<ErrorAnswer> read_error_answer(http::HttpResponse response, std::optional<std::string_view> extra_header);

// The error of a non-2xx answer: read_error_answer, then
// classify_http_error. `extra_header` is the family's or preset's own
// request-id header, consulted after "x-request-id" and "request-id".
rt::Task<ProviderError> read_error_response(http::HttpResponse response,
                                            std::optional<std::string_view> extra_header);

}  // namespace korvel::transport
