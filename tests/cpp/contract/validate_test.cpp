/*
 * Runs request JSON through the chat-request reader and then the validator, and folds both stages
 * into one string so a single table can state reading faults, validation messages and success. It
 * also checks that validating twice leaves the request unchanged. Finally it pins how control
 * characters are replaced by dashes.
 */
#include "korvel/contract/validate.h"

#include <gtest/gtest.h>

#include "korvel/contract/reader.h"

namespace korvel::contract {
namespace {

// A read failure gets the "read: " prefix so it cannot pass for a validator message, and success
// is the sentinel "<ok>".
std::string check(std::string_view request_json) {
  auto req = read_chat_request_json(request_json);
  if (!req.ok()) return "read: " + req.error().to_string();
  auto status = validate_chat_request(*req);
  return status.ok() ? "<ok>" : status.error().message;
}

// The first failing check wins. With schema_version "2" and an empty model, only the version is
// reported. For messages, whichever bad message comes first is reported. Messages may also be
// positional arrays of role, content and id or name. Tab, newline, no-break and ideographic spaces
// count as blank, but zero-width space and BOM do not.
TEST(ValidateChatRequest, OrderedChecks) {
  struct Case {
    std::string request, result;
  } cases[] = {
      {R"({"model":"m","messages":[]})", "<ok>"},
      {R"({"schema_version":"1.0","model":"m","messages":[]})", "unsupported chat schema version: 1.0"},
      {R"({"schema_version":" 1","model":"m","messages":[]})", "unsupported chat schema version:  1"},
      {R"({"schema_version":"","model":"m","messages":[]})", "unsupported chat schema version: "},
      {R"({"schema_version":"2","model":"","messages":[]})", "unsupported chat schema version: 2"},
      {R"({"model":"","messages":[]})", "model must not be empty"},
      {R"({"model":" \t\n\r\u00a0\u3000","messages":[]})", "model must not be empty"},
      {R"({"model":"\u200b","messages":[]})", "<ok>"},
      {R"({"model":"\ufeff","messages":[]})", "<ok>"},
      {R"({"model":"m","messages":[{"role":"tool","content":"r","tool_call_id":" c1 "}]})", "<ok>"},
      {R"({"model":"m","messages":[{"role":"tool","content":"r","tool_call_id":"\t"}]})",
       "tool message requires a non-empty tool_call_id"},
      {R"({"model":"m","messages":[{"role":"tool","content":"r","tool_call_id":""}]})",
       "tool message requires a non-empty tool_call_id"},
      {R"({"model":"m","messages":[["function","r"," "],["tool","r",""]]})",
       "function message requires a non-empty name"},
      {R"({"model":"m","messages":[["tool","r",""],["function","r"," "]]})",
       "tool message requires a non-empty tool_call_id"},
      {R"({"model":"m","messages":[{"role":"user","content":""},{"role":"assistant","name":" "}]})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.request), c.result) << c.request;
}

TEST(ValidateChatRequest, RepeatableAndLeavesRequestAlone) {
  auto req = read_chat_request_json(R"({"model":" m ","messages":[["tool","r"," id "]]})");
  ASSERT_TRUE(req.ok());
  // The copy is taken before validation, so the equality below proves " m " and " id " were
  // checked without being trimmed in place.
  const ChatRequestV1 before = *req;
  EXPECT_TRUE(validate_chat_request(*req).ok());
  EXPECT_TRUE(validate_chat_request(*req).ok());
  EXPECT_EQ(*req, before);
}

// Per the cases, a two-byte control sequence becomes a single dash, so the output can be shorter
// than the input, while other multi-byte characters pass through byte for byte.
TEST(SanitizeControlChars, ReplacesControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\tb\r\n", "a-b--"},
      {"\xC2\x85", "-"},
      {"\xC2\x80x\xC2\x9F", "-x-"},
      {std::string("\0\x1F\x7F", 3), "---"},
      {"\xC3\xA9\xC2\xA0\xE2\x80\xA8", "\xC3\xA9\xC2\xA0\xE2\x80\xA8"},
      {"", ""},
      {"plain value 1", "plain value 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_control_chars(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel::contract
