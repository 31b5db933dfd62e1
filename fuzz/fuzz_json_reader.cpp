// Generic reader: whatever parses must write and read back to an equal value,
// and the written text must be a fixed point of write(read(.)).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/base/strings.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvel::is_valid_utf8(text)) return 0;  // readers take UTF-8 text
  auto first = korvel::json::parse(text);
  if (!first.ok()) {
    if (!first.error().positioned()) std::abort();
    return 0;
  }
  const std::string written = korvel::json::to_json(*first);
  auto second = korvel::json::parse(written);
  if (!second.ok() || !(*second == *first)) std::abort();
  if (korvel::json::to_json(*second) != written) std::abort();
  return 0;
}
