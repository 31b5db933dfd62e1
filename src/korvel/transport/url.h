// URL pieces shared by the family endpoints.
#pragma once

#include <string>
#include <string_view>

namespace korvel::transport {

// The base URL with every trailing "/" removed (a base of slashes only
// becomes empty), followed directly by `path`. Nothing else is normalised.
std::string endpoint_url(std::string_view base_url, std::string_view path);

// A Gemini model name as URL path text: every byte other than "/" and the
// unreserved characters (A-Z a-z 0-9 - . _ ~) is percent-encoded, and the
// dots of a "." or ".." segment are encoded too, so the model can neither
// add a query or fragment nor climb out of ".../models/". "/" stays, so
// "models/g" still adds a segment.
std::string encode_gemini_model(std::string_view model);

}  // namespace korvel::transport
