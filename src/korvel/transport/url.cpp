#include "korvel/transport/url.h"

#include <optional>

namespace korvel::transport {

std::string endpoint_url(std::string_view base_url, std::string_view path, std::string_view extra_query) {
  if (const auto hash = base_url.find('#'); hash != std::string_view::npos) base_url = base_url.substr(0, hash);
  std::optional<std::string_view> query;
  if (const auto mark = base_url.find('?'); mark != std::string_view::npos) {
    query = base_url.substr(mark + 1);
    base_url = base_url.substr(0, mark);
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + path.size() + (query ? query->size() + 1 : 0) + extra_query.size() + 1);
  url.append(base_url);
  url.append(path);
  if (query) {
    url.push_back('?');
    url.append(*query);
  }
  if (!extra_query.empty()) {
    if (!query) {
      url.push_back('?');
    } else if (!query->empty()) {
      url.push_back('&');
    }
    url.append(extra_query);
  }
  return url;
}

namespace {

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string encode_gemini_model(std::string_view model) {
  std::string out;
  out.reserve(model.size());
  std::size_t start = 0;
  for (;;) {
    const auto slash = model.find('/', start);
    const auto segment = model.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool dots_only = segment == "." || segment == "..";
    for (const char ch : segment) {
      const auto c = static_cast<unsigned char>(ch);
      if (is_unreserved(c) && !dots_only) {
        out.push_back(ch);
      } else {
        append_escaped(out, c);
      }
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

}  // namespace korvel::transport
