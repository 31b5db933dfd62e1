/*
 * Reads a non-2xx answer into the inputs of the error classification. read_error_answer takes the
 * status and request id from the headers first. It then pulls body chunks until the read limit and
 * turns the bytes into a trimmed, bounded excerpt. read_error_response hands that answer to
 * classify_http_error.
 */
#include "korvel/transport/error_response.h"

#include <utility>

#include "korvel/base/strings.h"

namespace korvel::transport {

namespace {

// A TAB is the one control byte admitted; any other control byte, DEL or byte above 0x7E (so any
// non-ASCII UTF-8) rejects the whole id.
bool is_request_id_text(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Byte length of the first `chars` scalar values of valid UTF-8 `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes are counted, never 10xxxxxx continuation bytes, so the index returned is
    // where scalar number chars+1 starts; e.g. "aé b" with chars 2 returns 3, just past the
    // two-byte é.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace

std::optional<std::string> response_request_id(const http::HeaderMap& headers,
                                                std::optional<std::string_view> extra_header) {
  std::optional<std::string_view> value = headers.get("x-request-id");
  if (!value) value = headers.get("request-id");
  // The family's own header is tried only when neither standard name is present.
  if (!value && extra_header) value = headers.get(*extra_header);
  if (!value || !is_request_id_text(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> error_body_excerpt(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed.substr(0, prefix_bytes(trimmed, kErrorBodyKeptChars)));
}

rt::Task<ErrorAnswer> read_error_answer(http::HttpResponse response, std::optional<std::string_view> extra_header) {
  ErrorAnswer answer;
  answer.status = response.status();
  answer.request_id = response_request_id(response.headers(), extra_header);
  http::BodyStream body = response.into_stream();
  std::string bytes;
  bool readable = true;
  // Stops at the limit, at the end of the body or on a read error; append copies only the
  // remaining room, so one 70 KiB chunk leaves exactly 65,536 bytes and later chunks are never
  // requested.
  while (bytes.size() < kErrorBodyReadLimit) {
    auto chunk = co_await body.next();
    if (!chunk.ok()) {
      readable = false;
      break;
    }
    if (!chunk.value()) break;
    const std::string& data = *chunk.value();
    bytes.append(data, 0, kErrorBodyReadLimit - bytes.size());
  }
  // A read error discards even the bytes already gathered, so the answer has no body rather than a
  // partial one; status and request id are kept.
  if (readable) answer.body = error_body_excerpt(bytes);
  co_return answer;
}

rt::Task<ProviderError> read_error_response(http::HttpResponse response,
                                            std::optional<std::string_view> extra_header) {
  ErrorAnswer answer = co_await read_error_answer(std::move(response), extra_header);
  co_return classify_http_error(answer.status, std::move(answer.body), std::move(answer.request_id));
}

}  // namespace korvel::transport
