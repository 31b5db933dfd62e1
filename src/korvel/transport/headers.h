// The header rules that keep transport-owned headers out of caller control.
// Names compare case-insensitively; the maps returned hold lower-case names.
// Pure functions; they never fail.
#pragma once

#include "korvel/runtime/http.h"

namespace korvel::transport {

// The provider's configured headers with every value of "authorization",
// "host", "content-type", "accept-encoding", "x-api-key", "x-goog-api-key"
// and "anthropic-version" removed. Run once per provider before the headers
// are stored in an endpoint.
http::HeaderMap strip_transport_owned_headers(http::HeaderMap headers);

// The headers of one outgoing request: a copy of the endpoint's configured
// headers into which each per-call pair is set, replacing every value of its
// name (so a later pair of a name wins), except pairs named "host",
// "x-api-key", "content-type", "authorization", "x-goog-api-key",
// "accept-encoding", "anthropic-version" or "chatgpt-account-id", which are
// skipped.
http::HeaderMap merge_wire_headers(const http::HeaderMap& configured, const http::HeaderMap& wire_headers);

}  // namespace korvel::transport
