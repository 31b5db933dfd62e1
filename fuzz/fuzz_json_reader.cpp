// Generic reader: whatever parses must write and read back to an equal value,
// and the written text must be a fixed point of write(read(.)); a new
// document (to_json) and one appended to a buffer must hold the same text. The
// document must do the same as parse: same fault at the same place, or the
// same value, written the same way, found by the same key look-ups. Read as
// an answer, any bytes give what the answer reader gives for their lossy
// repair, and whatever is read writes as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/base/strings.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace {

namespace json = korvel::json;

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

// Document::read_answer(bytes) against parse_answer of their repair.
void check_answer(std::string_view bytes) {
  const std::string repaired = korvel::utf8_lossy(bytes);
  if (!korvel::is_valid_utf8(repaired)) std::abort();
  auto doc = json::Document::read_answer(bytes);
  auto full = json::parse_answer(repaired);
  if (doc.ok() != full.ok()) std::abort();
  if (!full.ok()) {
    if (!(doc.error() == full.error())) std::abort();
    return;
  }
  if (!(doc->root().to_value() == *full)) std::abort();
  if (!korvel::is_valid_utf8(json::to_json(doc->root()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_answer(text);
  if (!korvel::is_valid_utf8(text)) return 0;  // the other readers take UTF-8 text
  auto first = json::parse(text);
  check_document(text, first);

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
