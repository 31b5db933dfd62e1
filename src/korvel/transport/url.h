// URL pieces shared by the family endpoints.
#pragma once

#include <string>
#include <string_view>

namespace korvel::transport {

// The URL of `path` under `base_url`: the base's fragment is dropped and its
// query set aside; every trailing "/" of the rest is removed (a base of
// slashes only becomes empty); `path` follows, then "?" and the base's query
// as given. A non-empty `extra_query` ("alt=sse") is added after the base's
// query with "&", or as the query itself when the base has none. Nothing
// else is normalised.
std::string endpoint_url(std::string_view base_url, std::string_view path, std::string_view extra_query = {});

// A Gemini model name as URL path text: every byte other than "/" and the
// unreserved characters (A-Z a-z 0-9 - . _ ~) is percent-encoded, and the
// dots of a "." or ".." segment are encoded too, so the model can neither
// add a query or fragment nor climb out of ".../models/". "/" stays, so
// "models/g" still adds a segment.
std::string encode_gemini_model(std::string_view model);

}  // namespace korvel::transport
