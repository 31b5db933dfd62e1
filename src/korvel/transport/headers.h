// The header rules that keep transport-owned headers out of caller control.
// Names compare case-insensitively; the maps returned hold lower-case names.
// Pure functions; they never fail.
#pragma once

#include "korvel/runtime/http.h"

namespace korvel::transport {

// The framing and hop-by-hop names "content-length", "transfer-encoding",
// "connection", "keep-alive", "proxy-connection", "te", "trailer" and
// "upgrade" are the HTTP client's: both functions drop them.

// The provider's configured headers with every value of "authorization",
// "host", "content-type", "accept-encoding", "x-api-key", "x-goog-api-key",
// "anthropic-version" and of the framing names removed. Run once per
// provider before the headers are stored in an endpoint.
http::HeaderMap strip_transport_owned_headers(http::HeaderMap headers);

// The headers of one outgoing request: a copy of the endpoint's configured
// headers into which each per-call pair is set, replacing every value of its
// name (so a later pair of a name wins), except pairs named "host",
// "x-api-key", "content-type", "authorization", "x-goog-api-key",
// "accept-encoding", "anthropic-version", "chatgpt-account-id" or a framing
// name, which are skipped.
http::HeaderMap merge_wire_headers(const http::HeaderMap& configured, const http::HeaderMap& wire_headers);

}  // namespace korvel::transport
