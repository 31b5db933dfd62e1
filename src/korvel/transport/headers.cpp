#include "korvel/transport/headers.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "korvel/base/strings.h"

namespace korvel::transport {

namespace {

constexpr std::array<std::string_view, 7> kTransportOwned = {
    "authorization", "host", "content-type", "accept-encoding", "x-api-key", "x-goog-api-key", "anthropic-version",
};

// The transport-owned names and the one a provider may configure but a
// single call may not set.
constexpr std::array<std::string_view, 8> kNotPerCall = {
    "host",          "x-api-key",       "content-type",      "authorization",
    "x-goog-api-key", "accept-encoding", "anthropic-version", "chatgpt-account-id",
};

// How the message is framed and the connection kept belong to the HTTP
// client: a caller's content-length with the real body still sent would
// leave the rest of the body on the pooled connection as the next request.
constexpr std::array<std::string_view, 8> kFraming = {
    "content-length", "transfer-encoding", "connection", "keep-alive",
    "proxy-connection", "te", "trailer", "upgrade",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view lower) {
  return std::find(names.begin(), names.end(), lower) != names.end();
}

}  // namespace

http::HeaderMap strip_transport_owned_headers(http::HeaderMap headers) {
  http::HeaderMap out;
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lowercase(name);
    if (!listed(kTransportOwned, lower) && !listed(kFraming, lower)) out.append(std::move(lower), value);
  }
  return out;
}

http::HeaderMap merge_wire_headers(const http::HeaderMap& configured, const http::HeaderMap& wire_headers) {
  http::HeaderMap out;
  for (const auto& [name, value] : configured) out.append(ascii_lowercase(name), value);
  for (const auto& [name, value] : wire_headers) {
    std::string lower = ascii_lowercase(name);
    if (!listed(kNotPerCall, lower) && !listed(kFraming, lower)) out.insert(std::move(lower), value);
  }
  return out;
}

}  // namespace korvel::transport
