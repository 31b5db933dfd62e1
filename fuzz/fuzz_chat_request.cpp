// Typed request reader then validation: no crash on any input, every read
// error positioned, validation repeatable, and nothing accepted that is not
// JSON (the generic reader may refuse only the depth of a skipped value, or a
// number in it out of range).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/base/strings.h"
#include "korvel/contract/reader.h"
#include "korvel/contract/validate.h"
#include "korvel/json/messages.h"
#include "korvel/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvel::is_valid_utf8(text)) return 0;  // readers take UTF-8 text
  auto request = korvel::contract::read_chat_request_json(text);
  if (!request.ok()) {
    if (!request.error().positioned()) std::abort();
    return 0;
  }
  // A skipped value is checked for syntax only, so the generic reader may also
  // refuse a number in it that no double can hold.
  if (auto generic = korvel::json::parse(text);
      !generic.ok() && generic.error().message != korvel::json::msg::kRecursionLimit &&
      generic.error().message != korvel::json::msg::kNumberOutOfRange)
    std::abort();
  auto status = korvel::contract::validate_chat_request(*request);
  if (!status.ok() && status.error().message.empty()) std::abort();
  // Validation is repeatable.
  if (korvel::contract::validate_chat_request(*request).ok() != status.ok()) std::abort();
  return 0;
}
