// The header-map parser over arbitrary UTF-8 text: it fails only with its own
// messages, and a map it accepts holds distinct lower-case token names with
// clean values, one per name the object's keys fold to, each the value of one
// of those keys; written back as JSON it reads to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "korvel/base/strings.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/transport/headers_json.h"
#include "korvel/transport/messages.h"

namespace {

namespace msg = korvel::transport::msg;

bool expected_failure(const std::string& m) {
  return m.starts_with(msg::kHeadersNotStringMap) || m == msg::kInvalidHeaderName || m == msg::kInvalidHeaderValue;
}

bool is_stored_name(std::string_view name) {
  if (name.empty() || name.size() > 65535) return false;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool is_clean_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvel::is_valid_utf8(text)) return 0;
  auto headers = korvel::transport::parse_headers_json(text);
  if (!headers.ok()) {
    if (!expected_failure(headers.error())) std::abort();
    return 0;
  }
  if (headers->size() > korvel::transport::kMaxHeaderEntries) std::abort();

  // The same text as a generic document: an object whose keys fold to
  // exactly the accepted names, each value one of its keys' values.
  auto document = korvel::json::parse(text);
  if (!document.ok() || !document->is_object()) std::abort();
  std::map<std::string, std::set<std::string>> by_name;
  for (const auto& [key, value] : *document->as_object()) {
    if (!value.is_string()) std::abort();
    by_name[korvel::ascii_lowercase(key)].insert(*value.as_string());
  }
  if (by_name.size() != headers->size()) std::abort();
  std::set<std::string> seen;
  for (const auto& [name, value] : *headers) {
    if (!is_stored_name(name) || !is_clean_value(value) || !seen.insert(name).second) std::abort();
    auto keys = by_name.find(name);
    if (keys == by_name.end() || !keys->second.contains(value)) std::abort();
  }

  std::string again = "{";
  for (const auto& [name, value] : *headers) {
    if (again.size() > 1) again += ',';
    korvel::json::write_string(again, name);
    again += ':';
    korvel::json::write_string(again, value);
  }
  again += '}';
  auto reread = korvel::transport::parse_headers_json(again);
  if (!reread.ok() || reread->entries() != headers->entries()) std::abort();
  return 0;
}
