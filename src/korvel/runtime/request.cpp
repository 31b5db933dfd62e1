// Requests, header maps, error texts, URL handling and the redirect rule of
// the HTTP client: everything that needs no libcurl transfer.
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "korvel/base/strings.h"
#include "korvel/runtime/http_internal.h"

namespace korvel::http {

namespace {

// ASCII-only case folding: bytes outside A–Z, non-ASCII ones included, must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The URL as error texts show it: without the userinfo (user and password)
// of its authority, which the request itself still carries.
std::optional<std::string> without_userinfo(std::optional<std::string> url) {
  if (!url) return url;
  const auto scheme_end = url->find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::string_view authority = std::string_view(*url).substr(start, url->find_first_of("/?#", start) - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) url->erase(start, at + 1);
  return url;
}

}  // namespace

// ---------------------------------------------------------------------------
// HeaderMap

void HeaderMap::append(std::string name, std::string value) {
  // A request's map is built one field at a time and mostly holds a few
  // (credentials, content type, a version): room for them at once saves
  // growing the list at every other field.
  constexpr std::size_t kFirstRoom = 4;
  if (entries_.capacity() == 0) entries_.reserve(kFirstRoom);
  entries_.emplace_back(std::move(name), std::move(value));
}

// Every field of that name, in any case, goes first, so the new one is the only one and sits last.
void HeaderMap::insert(std::string name, std::string value) {
  erase(name);
  append(std::move(name), std::move(value));
}

// Returns how many fields were removed, 0 when none matched.
std::size_t HeaderMap::erase(std::string_view name) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
  return before - entries_.size();
}

bool HeaderMap::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
}

// The first matching field in insertion order wins.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

// ---------------------------------------------------------------------------
// HttpError

HttpError HttpError::builder(std::optional<std::string> url, std::string detail) {
  // Constructors that take a URL strip its userinfo before keeping it, so message() never shows
  // credentials.
  return HttpError(ErrorKind::builder, without_userinfo(std::move(url)), std::move(detail));
}
HttpError HttpError::request(std::string url, std::string detail) {
  return HttpError(ErrorKind::request, without_userinfo(std::move(url)), std::move(detail));
}
HttpError HttpError::out_of_descriptors(std::string url, std::string detail) {
  HttpError e = request(std::move(url), std::move(detail));
  e.out_of_descriptors_ = true;
  return e;
}
HttpError HttpError::redirect(std::string url) {
  return HttpError(ErrorKind::redirect, without_userinfo(std::move(url)), {});
}
HttpError HttpError::body(std::string detail) { return HttpError(ErrorKind::body, std::nullopt, std::move(detail)); }
HttpError HttpError::decode() { return HttpError(ErrorKind::decode, std::nullopt, {}); }
HttpError HttpError::cancelled() { return HttpError(ErrorKind::cancelled, std::nullopt, {}); }

std::string HttpError::message() const {
  std::string_view text;
  switch (kind_) {
    case ErrorKind::builder: text = messages::kBuilder; break;
    case ErrorKind::request: text = messages::kRequest; break;
    case ErrorKind::redirect: text = messages::kRedirect; break;
    case ErrorKind::body: text = messages::kBody; break;
    case ErrorKind::decode: text = messages::kDecode; break;
    case ErrorKind::cancelled: text = messages::kCancelled; break;
  }
  std::string out(text);
  if (url_) {
    out += " for url (";
    out += *url_;
    out += ')';
  }
  if (out_of_descriptors_) {
    out += ": ";
    out += messages::kNoDescriptor;
  }
  return out;
}

// ---------------------------------------------------------------------------
// HttpRequest

HttpRequest::HttpRequest(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
  // Only the first invalid name or value is recorded. The field is still appended, and prepare_hop
  // turns the fault into a builder error before anything is sent.
  if (!fault_ && !detail::valid_header_name(name)) fault_ = "invalid header name: " + std::string(name);
  if (!fault_ && !detail::valid_header_value(value)) fault_ = "invalid header value for " + std::string(name);
  headers_.append(std::string(name), std::string(value));
  return *this;
}

HttpRequest& HttpRequest::headers(const HeaderMap& map) {
  std::vector<std::string_view> replaced;
  for (const auto& entry : map) {
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    if (!fault_ && !detail::valid_header_name(name)) fault_ = "invalid header name: " + name;
    if (!fault_ && !detail::valid_header_value(value)) fault_ = "invalid header value for " + name;
    // The first time a name appears in `map`, the request's own fields of that name are erased.
    // Later fields of that name in `map` are appended beside it, so two "accept" values in `map`
    // both survive.
    const bool seen = std::any_of(replaced.begin(), replaced.end(), [&](std::string_view n) { return iequals(n, name); });
    if (!seen) {
      headers_.erase(name);
      replaced.push_back(name);
    }
    headers_.append(name, value);
  }
  return *this;
}

HttpRequest& HttpRequest::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

HttpRequest& HttpRequest::json(std::string json_text) {
  // A content type set earlier is kept.
  if (!headers_.contains("content-type")) headers_.append("content-type", "application/json");
  body_ = std::move(json_text);
  return *this;
}

HttpRequest& HttpRequest::bearer_auth(std::string_view token) {
  // Goes through header(), so the token is validated and appended beside any existing
  // authorization field, not put in its place.
  return header("authorization", "Bearer " + std::string(token));
}

}  // namespace korvel::http

namespace korvel::http::detail {

// Token characters of HTTP field names; prepare_hop checks methods with it too.
bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) noexcept {
  for (const char ch : value) {
    // Control bytes other than tab, and DEL, are refused, which keeps CR and LF out of a value.
    // Bytes from 0x80 up pass; the unsigned char cast keeps them from reading as negative.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// URLs

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl's string is copied, then released with curl_free.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::optional<ParsedUrl> parse_url_uncached(std::string_view reference, const std::string* base);

std::optional<ParsedUrl> parse_url(std::string_view reference, const std::string* base) {
  // Most requests of a thread go to the URL of its previous one: a
  // one-entry cache per thread saves libcurl's URL parser on the hot path.
  thread_local std::string last_reference;
  thread_local std::optional<ParsedUrl> last_parsed;
  // Only lookups without a base use the cache. A failed parse is stored as nullopt and fails the
  // `last_parsed` test, so it is parsed again.
  if (base == nullptr && last_parsed && reference == last_reference) return last_parsed;
  auto parsed = parse_url_uncached(reference, base);
  if (base == nullptr) {
    last_reference.assign(reference);
    last_parsed = parsed;
  }
  return parsed;
}

std::optional<ParsedUrl> parse_url_uncached(std::string_view reference, const std::string* base) {
  ensure_curl_global_init();
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  // Any scheme parses here; prepare_hop and plan_redirect let only http and https through.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), flags) != CURLUE_OK) return std::nullopt;
  const std::string ref(reference);
  // c_str() would end the string at an embedded NUL, so libcurl would parse a shorter URL.
  if (ref.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), flags) != CURLUE_OK) return std::nullopt;
  ParsedUrl p;
  auto url = url_part(u.get(), CURLUPART_URL);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!url || !scheme || !host || host->empty()) return std::nullopt;
  p.url = std::move(*url);
  p.scheme = ascii_lowercase(*scheme);
  p.host = ascii_lowercase(*host);
  if (auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned n = 0;
    for (const char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
      if (n > 65535) return std::nullopt;
    }
    p.port = n;
  }
  return p;
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) noexcept {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

HttpResult<Hop> prepare_hop(std::string method, const std::string& url, HeaderMap headers,
                            std::optional<std::string> body, const std::optional<std::string>& fault) {
  // The recorded fault is checked first, then the method as a token, then the URL. The first two
  // errors carry no URL, and the invalid-URL text has its userinfo stripped.
  if (fault) return fail(HttpError::builder(std::nullopt, *fault));
  if (!valid_header_name(method)) return fail(HttpError::builder(std::nullopt, "invalid method: " + method));
  auto target = parse_url(url);
  if (!target) return fail(HttpError::builder(std::nullopt, "invalid URL: " + *without_userinfo(url)));
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(HttpError::builder(target->url, "URL scheme is not allowed"));
  }
  return Hop{std::move(method), std::move(*target), std::move(headers), std::move(body)};
}

RedirectPlan plan_redirect(const Hop& hop, std::uint16_t status, const HeaderMap& headers, unsigned followed) {
  RedirectPlan plan;
  // Any other status, or a missing or unparsable Location, leaves the plan at its default. So does
  // a scheme other than http or https. The response is then returned as is.
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return plan;
  const auto location = headers.get("location");
  if (!location) return plan;
  auto next = parse_url(*location, &hop.target.url);
  if (!next || (next->scheme != "http" && next->scheme != "https")) return plan;
  // Another origin never gets the request's headers (credentials among them):
  // its 3xx answer is the response.
  if (!same_origin(hop.target, *next)) return plan;
  // The origin test comes before the count, so a cross-origin redirect is never reported as too
  // many.
  if (followed >= kMaxRedirects) {
    plan.action = RedirectPlan::Action::too_many;
    return plan;
  }
  plan.action = RedirectPlan::Action::follow;
  plan.next.method = hop.method;
  plan.next.target = std::move(*next);
  plan.next.headers = hop.headers;
  plan.next.body = hop.body;
  // 301, 302 and 303 make a method other than GET or HEAD into GET and drop the body with its
  // describing headers. A POST answered with 303 is followed as a bodiless GET; under 307 or 308
  // it is repeated with the same method, headers and body.
  if (status == 301 || status == 302 || status == 303) {
    if (hop.method != "GET" && hop.method != "HEAD") plan.next.method = "GET";
    plan.next.body.reset();
    for (const char* name : {"transfer-encoding", "content-encoding", "content-type", "content-length"}) {
      plan.next.headers.erase(name);
    }
  }
  return plan;
}

}  // namespace korvel::http::detail
