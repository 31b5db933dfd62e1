/*
 * Parses a JSON object of string values into a header map. read_string_map walks the text with the
 * JSON reader and keeps members in document order, a repeated key holding its last value.
 * parse_headers_json then validates each name before its value and folds names to lower case. It
 * merges names that fold together, caps the count of distinct names and appends the survivors in
 * first-seen order.
 */
#include "korvel/transport/headers_json.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/base/strings.h"
#include "korvel/contract/messages.h"
#include "korvel/json/read_errors.h"
#include "korvel/json/reader.h"
#include "korvel/transport/messages.h"

namespace korvel::transport {
namespace {

constexpr std::size_t kMaxHeaderNameBytes = 65535;

// The RFC 9110 tchar set: letters, digits and the fifteen listed symbols; space, separators such
// as ':' and any byte above 0x7E fail.
bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_header_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxHeaderNameBytes) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Only control bytes other than TAB and DEL are refused; bytes 0x80 and above pass, so UTF-8
// values are accepted.
bool is_header_value(std::string_view value) noexcept {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string not_a_string_map(const json::ReadError& error) {
  std::string message(msg::kHeadersNotStringMap);
  message += error.to_string();
  return message;
}

// The object's members in document order, a repeated key keeping its first
// place and its last value.
json::ReadResult<std::vector<std::pair<std::string, std::string>>> read_string_map(std::string_view text) {
  json::TextReader in(text);
  std::vector<std::pair<std::string, std::string>> members;
  std::unordered_map<std::string, std::size_t> index;
  // Any top-level value other than an object is refused with the expect-map message.
  if (in.skip_ws() != '{') return fail(json::invalid_type_here(in, contract::msg::kExpectMap));
  if (auto entered = in.enter(); !entered.ok()) return fail(std::move(entered).error());
  in.bump();
  bool first = true;
  for (;;) {
    auto more = in.next_key(first);
    if (!more.ok()) return fail(std::move(more).error());
    if (!*more) break;
    auto key = in.read_string();
    if (!key.ok()) return fail(std::move(key).error());
    std::string name(*key);
    if (auto colon = in.object_colon(); !colon.ok()) return fail(std::move(colon).error());
    // A value that is not a string, such as a number, null or nested object, is refused rather
    // than converted.
    if (in.skip_ws() != '"') return fail(json::invalid_type_here(in, contract::msg::kExpectString));
    auto value = in.read_string();
    if (!value.ok()) return fail(std::move(value).error());
    // index maps a key to its slot in members, so a repeat overwrites the value in place:
    // {"a":"1","b":"2","a":"3"} gives [a:3, b:2].
    auto [at, added] = index.try_emplace(name, members.size());
    if (added) {
      members.emplace_back(std::move(name), std::string(*value));
    } else {
      members[at->second].second = std::string(*value);
    }
  }
  in.bump();
  in.leave();
  if (auto end = in.end_document(); !end.ok()) return fail(std::move(end).error());
  return members;
}

}  // namespace

Result<http::HeaderMap, std::string> parse_headers_json(std::optional<std::string_view> text) {
  http::HeaderMap headers;
  // Only an absent text gives the empty map; a present empty text still goes through the reader.
  if (!text) return headers;
  auto members = read_string_map(*text);
  if (!members.ok()) return fail(not_a_string_map(members.error()));
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& [name, value] : *members) {
    if (!is_header_name(name)) return fail(std::string(msg::kInvalidHeaderName));
    if (!is_header_value(value)) return fail(std::string(msg::kInvalidHeaderValue));
    std::string folded = ascii_lowercase(name);
    // A second merge after folding: "X-A" and "x-a" both become "x-a", and the later value
    // replaces the earlier one in its first slot. Exact repeats were already merged by
    // read_string_map.
    auto [at, added] = index.try_emplace(folded, entries.size());
    if (!added) {
      entries[at->second].second = std::move(value);
      continue;
    }
    // The cap is checked only when a new name would be added, so updating an existing name never
    // fails; the 32,769th distinct name does.
    if (entries.size() >= kMaxHeaderEntries) return fail(std::string(msg::kTooManyHeaders));
    entries.emplace_back(std::move(folded), std::move(value));
  }
  // Names are unique by now, so appending leaves one value per name.
  for (auto& [name, value] : entries) headers.append(std::move(name), std::move(value));
  return headers;
}

}  // namespace korvel::transport
