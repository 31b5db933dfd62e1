// Generic reader: whatever parses must write and read back to an equal value,
// and the written text must be a fixed point of write(read(.)); a new
// document (to_json) and one appended to a buffer must hold the same text. parse_selected
// must accept and reject exactly what parse does, with the same fault at the
// same place, and build exactly the selected members of an object. The
// document must do the same as parse: same fault at the same place, or the
// same value, written the same way, found by the same key look-ups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/strings.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace {

namespace json = korvel::json;

// parse_selected(text, keys) against parse(text) = `full`.
void check_selected(std::string_view text, const json::ReadResult<json::Value>& full,
                    std::span<const std::string_view> keys) {
  auto selected = json::parse_selected(text, keys);
  if (selected.ok() != full.ok()) std::abort();
  if (!full.ok()) {
    if (!(selected.error() == full.error())) std::abort();
    return;
  }
  const json::Object* object = full->as_object();
  if (object == nullptr) {
    if (!(*selected == *full)) std::abort();
    return;
  }
  json::Object expected;
  for (std::string_view key : keys)
    if (const json::Value* v = object->find(key)) expected.set(std::string(key), *v);
  if (!(*selected == json::Value(std::move(expected)))) std::abort();
}

// Document::parse(text) against parse(text) = `full`.
void check_document(std::string_view text, const json::ReadResult<json::Value>& full) {
  auto doc = json::Document::parse(text);
  if (doc.ok() != full.ok()) std::abort();
  if (!full.ok()) {
    if (!(doc.error() == full.error())) std::abort();
    return;
  }
  const json::Element root = doc->root();
  if (!(root.to_value() == *full)) std::abort();
  const std::string written = json::to_json(root);
  if (written != json::to_json(*full)) std::abort();
  std::string appended = "[";
  json::write_value(appended, root);
  if (std::string_view(appended).substr(1) != written) std::abort();
  if (const json::Object* object = full->as_object()) {
    for (const auto& [key, value] : *object) {
      const json::Element found = root.get(key);
      if (!found || !(found.to_value() == value)) std::abort();
    }
    constexpr std::string_view kAbsent = "\x01" "absent";
    if (!object->contains(kAbsent) && root.get(kAbsent)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvel::is_valid_utf8(text)) return 0;  // readers take UTF-8 text
  auto first = json::parse(text);
  check_document(text, first);

  // Keys the metering reader selects, short ones a fuzzer finds, and, for an
  // object, every other one of its own keys (so both branches see its members).
  static constexpr std::string_view kFixedKeys[] = {"usage", "usageMetadata", "a", "b", ""};
  check_selected(text, first, kFixedKeys);
  if (first.ok()) {
    if (const json::Object* object = first->as_object()) {
      std::vector<std::string_view> own;
      bool take = true;
      for (const auto& member : *object) {
        if (take) own.push_back(member.first);
        take = !take;
      }
      check_selected(text, first, own);
    }
  }

  if (!first.ok()) {
    if (!first.error().positioned()) std::abort();
    return 0;
  }
  const std::string written = json::to_json(*first);
  std::string appended = "[";
  json::write_value(appended, *first);
  if (std::string_view(appended).substr(1) != written) std::abort();
  auto second = json::parse(written);
  if (!second.ok() || !(*second == *first)) std::abort();
  if (json::to_json(*second) != written) std::abort();
  return 0;
}
