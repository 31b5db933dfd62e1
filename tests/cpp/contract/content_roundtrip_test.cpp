// Request-side records read from contract text and written back by the
// response-side writers come out in their one canonical form.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "korvel/contract/content_writer.h"
#include "korvel/contract/reader.h"

namespace korvel::contract {
namespace {

// Returns the first message as an Assistant. at() throws if there are no messages, and std::get
// throws if the first message holds another alternative.
const ChatMessageV1::Assistant& only_assistant(const ChatRequestV1& request) {
  return std::get<ChatMessageV1::Assistant>(request.messages.at(0).value);
}

// The input mixes objects with keys out of order, a null detail, a numeric "type", array-form
// parts, and a file with only its type. The expected text writes every part as an object with
// "type" first and drops the null detail. The numeric-type and array-form parts come out as
// image_url, and the array form keeps its "low" detail.
TEST(ReadThenWrite, ContentPartsComeBackCanonical) {
  const auto request = read_chat_request_json(
      R"({"model":"m","messages":[{"role":"assistant","content":[)"
      R"({"text":"hi","type":"text"},)"
      R"({"type":"image_url","image_url":"u","detail":null},)"
      R"({"type":1,"image_url":"v"},)"
      R"(["image_url","w","low"],)"
      R"({"type":"file"},)"
      R"({"filename":"a.pdf","type":"file","file_id":"f1"},)"
      R"(["input_audio","d","wav"])"
      R"(]}]})");
  ASSERT_TRUE(request.ok()) << request.error().message;
  const auto& assistant = only_assistant(*request);
  std::string out;
  json::ObjectWriter obj(out);
  write_entry_message_content(obj, "content", assistant.content);
  obj.close();
  EXPECT_EQ(out,
            R"({"content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":"u"},)"
            R"({"type":"image_url","image_url":"v"},{"type":"image_url","image_url":"w","detail":"low"},)"
            R"({"type":"file"},{"type":"file","file_id":"f1","filename":"a.pdf"},)"
            R"({"type":"input_audio","data":"d","format":"wav"}]})");
}

// Extension keys come back sorted at every depth, and 1e2 is written as 100.0. The array form [id,
// name, arguments] reads as a call with no extensions, so that member is left out.
TEST(ReadThenWrite, ToolCallsComeBackCanonical) {
  const auto request = read_chat_request_json(
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[)"
      R"({"arguments":"{\"q\":1}","name":"f","id":"c1","extensions":{"b":1,"a":{"y":1e2,"x":-3}}},)"
      R"(["c2","g","{}"])"
      R"(]}]})");
  ASSERT_TRUE(request.ok()) << request.error().message;
  std::string out;
  json::ObjectWriter obj(out);
  write_entry_tool_calls(obj, "tool_calls", only_assistant(*request).tool_calls);
  obj.close();
  EXPECT_EQ(out,
            R"({"tool_calls":[{"id":"c1","name":"f","arguments":"{\"q\":1}","extensions":{"a":{"x":-3,"y":100.0},"b":1}},)"
            R"({"id":"c2","name":"g","arguments":"{}"}]})");
}

// The null "strict" and null "session_id" are dropped from the generic values, and the metadata
// keys come out in ascending order.
TEST(ReadThenWrite, ToolDefinitionAndMetadataValues) {
  const auto request = read_chat_request_json(
      R"({"model":"m","messages":[],"tools":[{"parameters":{"type":"object"},"name":"t","strict":null}],)"
      R"("metadata":{"trace_context":"tc","session_id":null,"route":"r"}})");
  ASSERT_TRUE(request.ok()) << request.error().message;
  EXPECT_EQ(json::to_json(tool_definition_to_value(request->tools.at(0))),
            R"({"name":"t","parameters":{"type":"object"}})");
  EXPECT_EQ(json::to_json(request_metadata_to_value(request->metadata)), R"({"route":"r","trace_context":"tc"})");
}

}  // namespace
}  // namespace korvel::contract
