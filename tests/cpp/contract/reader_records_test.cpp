// Records read by the request reader: both forms, defaults, null and
// absence, unknown and repeated keys, unions.
#include <gtest/gtest.h>

#include <string>

#include "korvel/contract/reader.h"
#include "korvel/json/writer.h"

namespace korvel::contract {
namespace {

using Msg = ChatMessageV1;

// Reads a whole request and reports a failed read as a non-fatal test failure that prints the
// input and the error text. It then returns a default-constructed request, so the caller's later
// checks fail on plain values instead of touching an error result.
ChatRequestV1 read_ok(std::string_view text) {
  auto r = read_chat_request_json(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(*r) : ChatRequestV1{};
}

// Wraps one message text in the smallest request the reader takes: model "m" and a one-element
// messages array. Each message therefore goes through the full request reader. A count other than
// one is flagged, and an empty list yields a default message rather than an out-of-range access.
ChatMessageV1 message_ok(std::string_view m) {
  ChatRequestV1 req = read_ok(R"({"model":"m","messages":[)" + std::string(m) + "]}");
  EXPECT_EQ(req.messages.size(), 1u) << m;
  return req.messages.empty() ? ChatMessageV1{} : req.messages[0];
}


// Only model and messages are given, so comparing with a default request whose model alone is set
// checks every other default at once. The checks below spell out the non-empty defaults,
// schema_version "1" and include_native_response true, and that each optional is unset.
TEST(ChatRequestRecord, MinimalRequestTakesEveryDefault) {
  const ChatRequestV1 req = read_ok(R"({"model":"m","messages":[]})");
  ChatRequestV1 expected;
  expected.model = "m";
  EXPECT_EQ(req, expected);
  EXPECT_EQ(req.schema_version, "1");
  EXPECT_TRUE(req.include_native_response);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_TRUE(req.extensions.empty());
  EXPECT_EQ(req.metadata, RequestMetadataV1{});
  EXPECT_FALSE(req.tool_choice || req.temperature || req.max_output_tokens || req.stop || req.response_format ||
               req.seed || req.reasoning_effort || req.thinking);
  // The positional form is an array in field order: ["1","m",[]] is schema_version, model,
  // messages, and it reads equal to the object form. The next line shows that spaces, tabs and
  // CR/LF between tokens and around the document are skipped.
  EXPECT_EQ(read_ok(R"(["1","m",[]])"), req);
  EXPECT_EQ(read_ok(" \n\t{ \"model\" : \"m\" , \"messages\" : [ ] } \r\n"), req);
}

TEST(ChatRequestRecord, EveryFieldInBothForms) {
  const std::string object = R"({"schema_version":"1","model":"gpt","messages":[{"role":"user","content":"hi"}],
    "tools":[{"name":"t","description":"d","parameters":{"type":"object"},"strict":true}],
    "tool_choice":"required","temperature":1,"max_output_tokens":100,"stop":["END",""],
    "response_format":{"type":"json_object","n":-2,"f":1.5},"seed":-5,
    "metadata":{"session_id":"s","trace_context":"tc"},"reasoning_effort":"low",
    "thinking":{"enabled":true,"budget_tokens":1024},"include_native_response":false,
    "extensions":{"openai":{"a":1},"openai":{"b":2},"anthropic":null}})";
  // Two things in the object text are checked below. A repeated extensions key keeps its last
  // value, so openai becomes {"b":2]. An explicit null under extensions is kept as an entry, not
  // dropped.
  const ChatRequestV1 req = read_ok(object);
  EXPECT_EQ(req.model, "gpt");
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0], (Msg{Msg::User{MessageContent{"hi"}, std::nullopt}}));
  ASSERT_EQ(req.tools.size(), 1u);
  EXPECT_EQ(req.tools[0], (ToolDefinitionV1{"t", "d", json::Value(json::Object{{"type", "object"}}), true}));
  EXPECT_EQ(req.tool_choice, ToolChoiceV1{ToolChoiceMode::Required});
  // An integer literal 1 is accepted for the floating-point temperature and reads as 1.0.
  EXPECT_EQ(req.temperature, 1.0);
  EXPECT_EQ(req.max_output_tokens, 100u);
  EXPECT_EQ(req.stop, (std::vector<std::string>{"END", ""}));
  ASSERT_TRUE(req.response_format);
  // response_format is held as free JSON, including a negative integer and a float. to_json writes
  // its keys sorted as f, n, type, whatever order the input had.
  EXPECT_EQ(json::to_json(*req.response_format), R"({"f":1.5,"n":-2,"type":"json_object"})");
  EXPECT_EQ(req.seed, -5);
  EXPECT_EQ(req.metadata.session_id, "s");
  EXPECT_EQ(req.metadata.trace_context, "tc");
  EXPECT_FALSE(req.metadata.route);
  EXPECT_EQ(req.reasoning_effort, "low");
  EXPECT_EQ(req.thinking, (ThinkingV1{true, 1024}));
  EXPECT_FALSE(req.include_native_response);
  EXPECT_EQ(json::to_json(json::Value(req.extensions)), R"({"anthropic":null,"openai":{"b":2}})");

  // The same request positionally, 15 elements in declaration order. Metadata is itself
  // positional, with session_id first and trace_context tenth, and the eight fields between are
  // left null. Thinking is [enabled, budget_tokens]. The extensions already hold the deduplicated
  // object, since the repeated key only matters in the object text.
  const std::string positional = R"(["1","gpt",[["user","hi"]],[["t","d",{"type":"object"},true]],"required",1,100,
    ["END",""],{"type":"json_object","n":-2,"f":1.5},-5,
    ["s",null,null,null,null,null,null,null,null,"tc"],"low",[true,1024],false,
    {"openai":{"b":2},"anthropic":null}])";
  // Both forms must build the identical request, so a field read by one form and not the other
  // fails here.
  EXPECT_EQ(read_ok(positional), req);
}

TEST(ChatRequestRecord, NullAndAbsence) {
  // Optional fields: null is absent.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"tool_choice":null,"temperature":null,"max_output_tokens":null,
    "stop":null,"response_format":null,"seed":null,"reasoning_effort":null,"thinking":null})"),
            read_ok(R"({"model":"m","messages":[]})"));
  // A required "any JSON" field takes null as a value.
  const ChatRequestV1 req = read_ok(R"({"model":"m","messages":[],"tools":[{"name":"t","parameters":null}]})");
  // parameters was given as null and is kept as a null value, unlike the optional fields above
  // where null means absent; description was omitted.
  ASSERT_EQ(req.tools.size(), 1u);
  EXPECT_TRUE(req.tools[0].parameters.is_null());
  // Positionally the tool is [name, description, parameters]. A null description equals the
  // omitted one, and strict, left off the end, takes its default.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"tools":[["t",null,null]]})").tools, req.tools);
  // A null session_id and an empty positional metadata array both give default metadata.
  // Positionally virtual_key_id is the second field, so [null,"vk"] sets only it.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"metadata":{"session_id":null}})").metadata, RequestMetadataV1{});
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"metadata":[]})").metadata, RequestMetadataV1{});
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"metadata":[null,"vk"]})").metadata.virtual_key_id, "vk");
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"temperature":1})").temperature, 1.0);
}

// Key matching is exact after escapes are decoded: "Model" is an unknown key and is skipped, so
// "model" supplies "n".
TEST(ChatRequestRecord, UnknownAndRepeatedKeys) {
  EXPECT_EQ(read_ok(R"({"Model":"m","model":"n","messages":[]})").model, "n");
  EXPECT_EQ(read_ok(R"({"mod\u0065l":"e","messages":[]})").model, "e");
  // An unknown key is skipped with its whole nested value, so the "model" inside "extra" does not
  // reach the request.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"extra":{"model":"x","a":[1,{"b":null}]}})").model, "m");
  const ChatRequestV1 req = read_ok(R"({"model":"m","messages":[],"extensions":{"openai":{"a":1},"openai":{"b":2}}})");
  EXPECT_EQ(json::to_json(json::Value(req.extensions)), R"({"openai":{"b":2}})");
  // A schema_version other than "1" is read and kept as given, not rejected.
  EXPECT_EQ(read_ok(R"({"schema_version":"2","model":"m","messages":[]})").schema_version, "2");
  // Extremes of the integer fields read without error: seed takes the lowest int64 and
  // max_output_tokens the highest uint64.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"seed":-9223372036854775808,"max_output_tokens":18446744073709551615})").seed,
            INT64_MIN);
}

// Each message is tagged by role. The object form uses a "role" key anywhere among the keys; the
// first case puts content first. The positional form uses the first element. Positional user
// messages are [role, content, name], and assistant fields after the role (content, name,
// tool_calls, refusal) may be left off. For assistant, null content means absent, while a user's
// "" and [] are values: an empty text and an empty parts list. An empty tool_call_id is kept.
TEST(ChatMessageRecord, RolesAndForms) {
  const MessageContent hi{"hi"};
  struct Case {
    std::string text;
    Msg expected;
  } cases[] = {
      {R"({"content":"hi","role":"user"})", Msg{Msg::User{hi, {}}}},
      {R"(["user","hi"])", Msg{Msg::User{hi, {}}}},
      {R"(["user","hi","n"])", Msg{Msg::User{hi, "n"}}},
      {R"(["user","hi",null])", Msg{Msg::User{hi, {}}}},
      {R"({"role":"developer","content":"hi","name":"d"})", Msg{Msg::Developer{hi, "d"}}},
      {R"({"role":"system","content":"hi"})", Msg{Msg::System{hi, {}}}},
      {R"(["assistant"])", Msg{Msg::Assistant{}}},
      {R"({"role":"assistant","content":null})", Msg{Msg::Assistant{}}},
      {R"({"role":"assistant","content":"hi","name":"a","refusal":"no","tool_calls":[]})",
       Msg{Msg::Assistant{hi, "a", {}, "no"}}},
      {R"({"role":"tool","content":"hi","tool_call_id":"c1"})", Msg{Msg::Tool{hi, "c1"}}},
      {R"({"role":"tool","content":"x","tool_call_id":""})", Msg{Msg::Tool{MessageContent{"x"}, ""}}},
      {R"(["function","hi","f"])", Msg{Msg::Function{hi, "f"}}},
      {R"({"role":"user","content":""})", Msg{Msg::User{MessageContent{""}, {}}}},
      {R"({"role":"user","content":[]})", Msg{Msg::User{MessageContent{MessageContent::Parts{}}, {}}}},
      // Keys of other roles are skipped unread.
      {R"({"role":"user","content":"hi","tool_calls":5,"tool_call_id":{}})", Msg{Msg::User{hi, {}}}},
      {R"({"role":"assistant","tool_call_id":[1,2]})", Msg{Msg::Assistant{}}},
      {R"({"rol\u0065":"user","content":"hi"})", Msg{Msg::User{hi, {}}}},
  };
  // Each case goes through the request reader and prints its own text on failure, and EXPECT lets
  // the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(message_ok(c.text), c.expected) << c.text;
}

// An assistant message whose tool_calls mix object and positional entries. A tool call is id,
// name, arguments, extensions in that order. The arguments stay a raw string, not parsed JSON, and
// unknown keys such as "x" are skipped.
TEST(ChatMessageRecord, ToolCalls) {
  json::Object ext;
  ext.set("b", json::Value::from_u64(1));
  ext.set("a", json::Value(json::Array{json::Value(true)}));
  const Msg expected{Msg::Assistant{std::nullopt, std::nullopt,
                                    {ToolCallV1{"c1", "f", "{}", {}}, ToolCallV1{"c2", "g", R"({"q":1})", ext}},
                                    std::nullopt}};
  // Here the object's key order differs from the declaration order, and ext was built with b
  // before a. Both forms still equal expected, so the comparison does not depend on key order.
  EXPECT_EQ(message_ok(R"({"role":"assistant","tool_calls":[["c1","f","{}"],
    {"name":"g","id":"c2","arguments":"{\"q\":1}","x":5,"extensions":{"b":1,"a":[true]}}]})"),
            expected);
  // A positional assistant with null content and null name, then tool_calls. The repeated "b" in
  // the call's extensions keeps its last value 1, which is what makes it equal ext.
  EXPECT_EQ(message_ok(R"(["assistant",null,null,[{"id":"c1","name":"f","arguments":"{}"},
    ["c2","g","{\"q\":1}",{"a":[true],"b":2,"b":1}]]])"),
            expected);
}

// A part's tag is a "type" key anywhere in the object, or the first array element. It may be a
// name or a variant index; the cases show 1 reading as image_url and 3 as file. Keys the variant
// lacks, such as detail on text, are dropped, and a null detail on image_url is absent. File has
// no required field, and its positional order is file_id, file_data, filename, matching the object
// case.
TEST(ContentPartRecord, ReadsEveryVariant) {
  using P = ContentPart;
  struct Case {
    std::string text;
    ContentPart expected;
  } cases[] = {
      {R"({"text":"hi","type":"text"})", P{P::Text{"hi"}}},
      {R"({"type":"text","text":"hi","detail":"dropped"})", P{P::Text{"hi"}}},
      {R"(["text","hello"])", P{P::Text{"hello"}}},
      {R"({"type":"image_url","image_url":"u","detail":null})", P{P::ImageUrl{"u", {}}}},
      {R"(["image_url","u"])", P{P::ImageUrl{"u", {}}}},
      {R"(["image_url","u","low"])", P{P::ImageUrl{"u", "low"}}},
      {R"({"type":1,"image_url":"u"})", P{P::ImageUrl{"u", {}}}},
      {R"([1,"u"])", P{P::ImageUrl{"u", {}}}},
      {R"(["input_audio","d","f"])", P{P::InputAudio{"d", "f"}}},
      {R"({"type":"input_audio","data":"","format":""})", P{P::InputAudio{"", ""}}},
      {R"({"type":"file"})", P{P::File{}}},
      {R"(["file"])", P{P::File{}}},
      {R"({"type":3,"filename":"a.pdf","file_id":"id","file_data":"ZGF0YQ=="})", P{P::File{"id", "ZGF0YQ==", "a.pdf"}}},
      // An empty string is a value for every string field.
      {R"({"type":"text","text":""})", P{P::Text{""}}},
      {R"({"type":"image_url","image_url":"","detail":""})", P{P::ImageUrl{"", ""}}},
      {R"(["file","","",""])", P{P::File{"", "", ""}}},
  };
  // Each part is read as the only element of a user message's content array. The message is then
  // unpacked step by step, so a wrong role, a text content or an extra part fails with the case's
  // own text.
  for (const auto& c : cases) {
    const Msg m = message_ok(R"({"role":"user","content":[)" + c.text + "]}");
    const auto* user = std::get_if<Msg::User>(&m.value);
    ASSERT_TRUE(user) << c.text;
    ASSERT_TRUE(user->content.parts()) << c.text;
    ASSERT_EQ(user->content.parts()->size(), 1u) << c.text;
    EXPECT_EQ(user->content.parts()->front(), c.expected) << c.text;
  }
}

// The part reader's own texts; through a message they all become the
// message-content text.
TEST(ContentPartRecord, RejectionsFromTheBufferedForm) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"type":4,"text":"x"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `image_url`, `input_audio`, `file`"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"type":"image_url","image_url":{"url":"u"}})", "invalid type: map, expected a string"},
      {R"({"type":"image_url","image_url":null})", "invalid type: null, expected a string"},
      {R"(["text"])", "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
      {R"(["input_audio","d"])", "invalid length 1, expected struct variant ContentPart::InputAudio with 2 elements"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["file",null,null,null,null])", "invalid length 4, expected 3 elements in sequence"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentPart"},
  };
  // Each rejected part is first buffered into a node and read by read_content_part directly, whose
  // error carries its own text and no position. Inside a request, the same part yields no
  // part-level text: the untagged MessageContent only reports that no variant matched, at column
  // request.size() - 1. Unlike request keys, a repeated key in a part is an error, and the tag is
  // matched case-sensitively against the four variant names.
  for (const auto& c : cases) {
    json::TextReader in(c.text);
    Buffer buffer;
    auto node = buffer_value(in, buffer);
    ASSERT_TRUE(node.ok()) << c.text;
    auto r = read_content_part(*node);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_FALSE(r.error().positioned()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    const std::string request = R"({"model":"m","messages":[{"role":"user","content":[)" + c.text + "]}]}";
    EXPECT_EQ(read_chat_request_json(request).error().to_string(),
              "data did not match any variant of untagged enum MessageContent at line 1 column " +
                  std::to_string(request.size() - 1))
        << c.text;
  }
}

// The cases show tool_choice accepting three forms. One is a lower-case mode string. Another is an
// object with a single mode key whose value is null. The third is an object with a string "name",
// giving a function choice; there, type, strict or a mode key alongside are ignored, and "auto" is
// just a function name. The rest are rejected, including two mode keys, a repeated name and the
// nested function object.
TEST(ToolChoiceRecord, ModesAndFunctions) {
  using TC = ToolChoiceV1;
  struct Case {
    std::string text;
    std::optional<ToolChoiceV1> expected;  // nullopt: the untagged text
  } cases[] = {
      {R"("auto")", TC{ToolChoiceMode::Auto}},
      {R"("none")", TC{ToolChoiceMode::None}},
      {R"("required")", TC{ToolChoiceMode::Required}},
      {R"({"required":null})", TC{ToolChoiceMode::Required}},
      {R"({"auto":null})", TC{ToolChoiceMode::Auto}},
      {R"({"name":"f"})", TC{TC::Function{"f"}}},
      {R"({"name":"f","type":"function"})", TC{TC::Function{"f"}}},
      {R"({"auto":null,"name":"f"})", TC{TC::Function{"f"}}},
      {R"({"name":"auto"})", TC{TC::Function{"auto"}}},
      {R"({"name":""})", TC{TC::Function{""}}},
      {R"({"name":"f","strict":true})", TC{TC::Function{"f"}}},
      {R"("Auto")", std::nullopt},
      {R"("any")", std::nullopt},
      {R"({"auto":true})", std::nullopt},
      {R"({"auto":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"({"name":"a","name":"b"})", std::nullopt},
      {R"(["f"])", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"({"auto":null,"required":null})", std::nullopt},
      {R"({"type":"function","function":{"name":"f"}})", std::nullopt},
  };
  // Each case becomes the tool_choice of a minimal request. Each rejection gives the same
  // untagged-enum text, positioned at column text.size(), which is the request's closing brace.
  for (const auto& c : cases) {
    const std::string text = R"({"model":"m","messages":[],"tool_choice":)" + c.text + "}";
    auto r = read_chat_request_json(text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->tool_choice, c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().to_string(), "data did not match any variant of untagged enum ToolChoiceV1 at line 1 column " +
                                           std::to_string(text.size()))
          << c.text;
    }
  }
}

TEST(ChatRequestRecord, LargeStringsSurviveUnchanged) {
  // A 300,000-byte string inside a buffered content part must come back whole, prefix included.
  const std::string data(300'000, 'A');
  const ChatRequestV1 req = read_ok(R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url",)"
                                    R"("image_url":"data:image/png;base64,)" + data + R"("}]}]})");
  const auto& user = std::get<Msg::User>(req.messages.at(0).value);
  EXPECT_EQ(std::get<ContentPart::ImageUrl>(user.content.parts()->at(0).value).image_url,
            "data:image/png;base64," + data);
  // Escapes are decoded, in buffered values too.
  const Msg m = message_ok(R"({"role":"user","content":"a\"\u00e9\ud83d\ude00\n","n\u0061me":"x\/y"})");
  EXPECT_EQ(m, (Msg{Msg::User{MessageContent{"a\"\xC3\xA9\xF0\x9F\x98\x80\n"}, "x/y"}}));
}

}  // namespace
}  // namespace korvel::contract
