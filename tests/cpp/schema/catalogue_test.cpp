/*
 * Tests the catalogue of contract schema documents: rendering a schema as pretty JSON text,
 * turning a name into a catalogue key, building the eleven documents in key order, lookup by short
 * or full name, and where keywords land in the usage-event document. Documents are parsed back
 * with json::parse to read their "definitions" and "title", while layout is checked on the raw
 * text, since both the content and the exact whitespace are part of what the catalogue promises.
 */
#include "korvel/schema/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/json/reader.h"

namespace korvel::schema {
namespace {

// Pretty output indents by two spaces and ends with exactly one line feed, and an empty object
// renders as "{}" with no inner line break.
TEST(RenderDocument, PrettyTextEndsWithOneLineFeed) {
  SchemaObject s;
  s.title = "X";
  EXPECT_EQ(render_schema_document(Schema(std::move(s))), "{\n  \"title\": \"X\"\n}\n");
  EXPECT_EQ(render_schema_document(Schema(SchemaObject{})), "{}\n");
}

// The suffix test is case-sensitive and includes the leading dot: "usage.v2.SCHEMA.JSON" and
// "schema.json" both get ".schema.json" appended, while a name that already ends in it, even
// twice, is kept as it is.
TEST(CatalogueKey, SuffixAppendedOnlyWhenMissing) {
  struct Case {
    std::string_view name;
    std::string_view key;
  } cases[] = {
      {"usage.v2", "usage.v2.schema.json"},
      {"usage.v2.schema.json", "usage.v2.schema.json"},
      {"usage.v2.schema.json.schema.json", "usage.v2.schema.json.schema.json"},
      {"usage.v2.SCHEMA.JSON", "usage.v2.SCHEMA.JSON.schema.json"},
      {"usage.v2.json", "usage.v2.json.schema.json"},
      {"", ".schema.json"},
      {".schema.json", ".schema.json"},
      {"schema.json", "schema.json.schema.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_catalogue_key(c.name), c.key) << c.name;
}

// Returns the keys of the top-level "definitions" object in document order, or an empty list when
// there is no such key; a parse failure also marks the test failed through EXPECT_TRUE before
// returning empty.
std::vector<std::string> definition_names(const std::string& text) {
  auto document = json::parse(text);
  EXPECT_TRUE(document.ok());
  std::vector<std::string> names;
  if (!document.ok()) return names;
  if (const json::Value* definitions = document->get("definitions"))
    for (const auto& [name, value] : *definitions->as_object()) names.push_back(name);
  return names;
}

TEST(Catalogue, ElevenDocumentsWithExactlyTheReachableDefinitions) {
  using Names = std::vector<std::string>;
  // Files are listed in ascending key order and each name list is sorted, because the loop walks
  // the catalogue from begin() and compares definition names in document order.
  const std::pair<std::string_view, Names> expected[] = {
      {"chat-request.v1.schema.json",
       {"ChatMessageV1", "ContentPart", "MessageContent", "RequestMetadataV1", "ThinkingV1", "ToolCallV1",
        "ToolChoiceMode", "ToolChoiceV1", "ToolDefinitionV1"}},
      {"chat-response.v1.schema.json",
       {"AssistantOutputV1", "CacheReadObservation", "CacheReadSource", "CacheReadStatus", "ContentPart",
        "FinishReasonV1", "LatencySource", "MessageContent", "ToolCallV1", "UsageBasis", "UsageCompleteness",
        "UsageV2"}},
      {"chat-stream-event.v1.schema.json",
       {"CacheReadObservation", "CacheReadSource", "CacheReadStatus", "FinishReasonV1", "LatencySource",
        "ProviderErrorV1", "UsageBasis", "UsageCompleteness", "UsageV2"}},
      {"policy-decision.v1.schema.json", {"Disposition"}},
      {"policy-document.v1.schema.json", {"Effect", "EvaluatorSpec", "Metric", "Rule", "Selector"}},
      {"provider-descriptor.v1.schema.json", {"EndpointFamilyV1", "ModelDescriptorV1", "ProviderCapabilitiesV1"}},
      {"provider-error.v1.schema.json", {}},
      {"run-cost-tree.v1.schema.json", {"CacheReadCoverage", "LatencySummary", "RunUsageNodeV1", "UsageAggregateV1"}},
      {"usage-aggregate.v1.schema.json", {"CacheReadCoverage", "LatencySummary"}},
      {"usage-event.v1.schema.json",
       {"Backend", "CacheReadObservation", "CacheReadSource", "CacheReadStatus", "LatencySource", "UsageBasis",
        "UsageCompleteness"}},
      {"usage.v2.schema.json",
       {"CacheReadObservation", "CacheReadSource", "CacheReadStatus", "LatencySource", "UsageBasis",
        "UsageCompleteness"}},
  };
  const SchemaCatalogue catalogue = build_contract_schema_catalogue();
  // Asserting the size first keeps the iterator from running past the end if the catalogue has
  // fewer documents.
  ASSERT_EQ(catalogue.size(), std::size(expected));
  auto it = catalogue.begin();
  for (const auto& [file, names] : expected) {
    ASSERT_EQ(it->first, file);
    const std::string& text = it->second;
    EXPECT_EQ(definition_names(text), names) << file;
    EXPECT_TRUE(text.starts_with("{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n")) << file;
    EXPECT_TRUE(text.ends_with("\n}\n")) << file;
    // Only usage-event carries "$id", and then as a top-level key: find on "\n  \"$id\": " returns
    // the line feed, and adding 3 skips it and the two spaces to reach the quote. Every other
    // document must not contain "$id" at all.
    EXPECT_EQ(text.find("\"$id\""), file == "usage-event.v1.schema.json" ? text.find("\n  \"$id\": ") + 3
                                                                          : std::string::npos)
        << file;
    // "definitions" is present exactly when a named type is reachable.
    EXPECT_EQ(text.find("\n  \"definitions\": {") != std::string::npos, !names.empty()) << file;
    ++it;
  }
}

// Two independent builds must compare equal, so nothing in a document depends on state left over
// from an earlier build.
TEST(Catalogue, DocumentsAreRebuiltIdentically) {
  EXPECT_EQ(build_contract_schema_catalogue(), build_contract_schema_catalogue());
}

// The title is the bare type name, which can differ from the file name, e.g. "Decision" for
// policy-decision.
TEST(Catalogue, RootTitleIsTheBareTypeName) {
  const SchemaCatalogue catalogue = build_contract_schema_catalogue();
  const std::pair<std::string_view, std::string_view> titles[] = {
      {"policy-document.v1.schema.json", "PolicyDocumentV1"},
      {"policy-decision.v1.schema.json", "Decision"},
      {"usage-event.v1.schema.json", "UsageEvent"},
      {"chat-request.v1.schema.json", "ChatRequestV1"},
      {"chat-response.v1.schema.json", "ChatResponseV1"},
      {"chat-stream-event.v1.schema.json", "ChatStreamEventV1"},
      {"usage-aggregate.v1.schema.json", "UsageAggregateV1"},
      {"run-cost-tree.v1.schema.json", "RunCostTreeV1"},
      {"provider-descriptor.v1.schema.json", "ProviderDescriptorV1"},
      {"provider-error.v1.schema.json", "ProviderErrorV1"},
      {"usage.v2.schema.json", "UsageV2"},
  };
  for (const auto& [file, title] : titles) {
    auto document = json::parse(catalogue.find(file)->second);
    ASSERT_TRUE(document.ok()) << file;
    EXPECT_EQ(*document->get("title")->as_string(), title) << file;
  }
}

// Lookup accepts only the exact key or the name without the suffix; a different case, another
// suffix, the empty name (key ".schema.json"), a bare suffix or a doubled suffix finds nothing.
TEST(Lookup, ByNameWithOrWithoutSuffix) {
  const auto short_form = contract_schema_json("usage.v2");
  const auto full_form = contract_schema_json("usage.v2.schema.json");
  ASSERT_TRUE(short_form && full_form);
  EXPECT_EQ(*short_form, *full_form);
  EXPECT_EQ(*short_form, build_contract_schema_catalogue().at("usage.v2.schema.json"));
  for (std::string_view unknown : {"USAGE.V2", "usage.v2.SCHEMA.JSON", "usage.v2.json", "", ".schema.json",
                                   "usage.v2.schema.json.schema.json"})
    EXPECT_FALSE(contract_schema_json(unknown)) << unknown;
}

// In usage-event, "$id" sits between "$schema" and "title", field keywords follow the order
// description, default, type, format, minimum, and "additionalProperties": false comes after the
// properties and before "definitions".
TEST(UsageEventPatch, KeywordsTakeTheirRegularPlaces) {
  const std::string text = *contract_schema_json("usage-event.v1");
  EXPECT_TRUE(text.starts_with("{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n"
                               "  \"$id\": \"https://"));
  EXPECT_NE(text.find("/korvel/schemas/usage-event.v1.schema.json\",\n  \"title\": \"UsageEvent\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("    \"attempts\": {\n"
                      "      \"description\": \"Number of upstream attempts made by the runtime for this logical "
                      "call.\",\n"
                      "      \"default\": 1,\n"
                      "      \"type\": \"integer\",\n"
                      "      \"format\": \"uint32\",\n"
                      "      \"minimum\": 1.0\n"
                      "    },\n"),
            std::string::npos);
  EXPECT_NE(text.find("    \"request_id\": {\n      \"type\": \"string\",\n      \"minLength\": 1\n    },\n"),
            std::string::npos);
  EXPECT_NE(text.find("      \"type\": \"string\",\n      \"const\": \"1\"\n    },\n"), std::string::npos);
  EXPECT_NE(text.find("      \"type\": \"string\",\n      \"format\": \"date-time\"\n    },\n"), std::string::npos);
  EXPECT_NE(text.find("      \"format\": \"double\",\n      \"minimum\": 0.0\n    },\n"), std::string::npos);
  EXPECT_NE(text.find("\n  },\n  \"additionalProperties\": false,\n  \"definitions\": {\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel::schema
