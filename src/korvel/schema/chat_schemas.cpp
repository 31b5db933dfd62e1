// Schemas of the chat contract types: the request and its parts, the
// response, the stream event, the provider error, the usage block with its
// enumerations, and the provider and model descriptors. The description texts
// are the contract's field documentation and are published as they stand.
#include "korvel/contract/provider_descriptors.h"
#include "korvel/contract/records.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/schema/types.h"

namespace korvel::schema::types {
namespace {

using P = Presence;

// Shared default of schema_version in the request, response and provider descriptor, so all three
// documents publish the same version string.
constexpr std::string_view kSchemaVersionDefault = "1";

// --- Request ---------------------------------------------------------------

Schema chat_request_schema(ContractSchemaGenerator& g) {
  // Fields are listed in published order. model and messages take no presence argument, and the
  // fields marked optional or defaulted follow them. The metadata default is not a literal: it is
  // what request_metadata_to_value writes for a default-constructed RequestMetadataV1.
  return RecordSchema()
      .field("schema_version", string_schema(), P::defaulted, {}, json::Value(kSchemaVersionDefault))
      .field("model", string_schema())
      .field("messages", array_schema(g.reference(kChatMessageV1)))
      .field("tools", array_schema(g.reference(kToolDefinitionV1)), P::defaulted)
      .field("tool_choice", g.reference(kToolChoiceV1), P::optional)
      .field("temperature", double_schema(), P::optional)
      .field("max_output_tokens", uint64_schema(), P::optional)
      .field("stop", array_schema(string_schema()), P::optional)
      .field("response_format", any_value_schema(), P::optional)
      .field("seed", int64_schema(), P::optional)
      .field("metadata", g.reference(kRequestMetadataV1), P::defaulted, {},
             contract::request_metadata_to_value(contract::RequestMetadataV1{}))
      .field("reasoning_effort", string_schema(), P::optional,
             "Reasoning effort budget (W3d/G7). OpenAI o-series/GPT-5 and Moonshot kimi-k3 take it as a top-level "
             "`reasoning_effort`; the Responses codec maps it to `reasoning.effort`. Promoted from "
             "`extensions[\"openai\"]` so it is portable across families instead of visible only to the openai "
             "encoder. Vocabulary is the OpenAI one (`low`/`medium`/`high`); other encoders that lack an effort "
             "concept ignore it.")
      .field("thinking", g.reference(kThinkingV1), P::optional,
             "Extended-thinking request (W3d/G7). Neutral shape; each encoder maps it to its family-native form "
             "(Anthropic `thinking`, Gemini `thinkingConfig`, OpenAI-compat/ZAI `thinking`). Promoted from "
             "`extensions[<family>]` so it reaches every family through one field.")
      .field("include_native_response", boolean_schema(), P::defaulted,
             "Whether adapters re-embed the full native provider response body under `extensions[<endpoint "
             "family>]` on the response. Defaults to true for compatibility; clients that consume only the neutral "
             "contract can opt out to shed bandwidth and coupling (G8). The `reasoning` extension is unaffected — "
             "it is decoded content, not a native body.")
      .field("extensions", json_map_schema(), P::defaulted)
      .finish();
}

// content plus an optional name: the developer, system and user roles.
Schema named_content_fields(ContractSchemaGenerator& g) {
  // Called once for each of the three roles, so each variant gets its own copy of this record.
  // Here content is required; in the assistant variant it is optional.
  return RecordSchema()
      .field("content", g.reference(kMessageContent))
      .field("name", string_schema(), P::optional)
      .finish();
}

// Variants go into the union in push order, each keyed by its "role" value. For example, a message
// whose role is "tool" is checked against the tool variant, which needs both content and
// tool_call_id.
Schema chat_message_schema(ContractSchemaGenerator& g) {
  std::vector<TaggedVariant> variants;
  variants.push_back({"developer", {}, named_content_fields(g)});
  variants.push_back({"system", {}, named_content_fields(g)});
  variants.push_back({"user", {}, named_content_fields(g)});
  variants.push_back({"assistant", {},
                      RecordSchema()
                          .field("content", g.reference(kMessageContent), P::optional)
                          .field("name", string_schema(), P::optional)
                          .field("tool_calls", array_schema(g.reference(kToolCallV1)), P::defaulted)
                          .field("refusal", string_schema(), P::optional)
                          .finish()});
  variants.push_back({"tool", {},
                      RecordSchema()
                          .field("content", g.reference(kMessageContent))
                          .field("tool_call_id", string_schema())
                          .finish()});
  // This is the only variant with a description of its own, and here name is required rather than
  // optional.
  variants.push_back({"function", "Legacy Chat Completions function result; retained for lossless compatibility.",
                      RecordSchema()
                          .field("content", g.reference(kMessageContent))
                          .field("name", string_schema())
                          .finish()});
  return tagged_union("role", UnknownFields::allow, std::move(variants));
}

// Written by hand: either a plain string or a list of content parts.
Schema message_content_schema(ContractSchemaGenerator& g) {
  // There is no discriminator, so the two alternatives are told apart only by shape: a bare string
  // or an array of content parts.
  return untagged_union({string_schema(), array_schema(g.reference(kContentPart))});
}

// No generator is needed because every part is built inline, with no references.
Schema content_part_schema(ContractSchemaGenerator&) {
  std::vector<TaggedVariant> variants;
  variants.push_back({"text", {}, RecordSchema().field("text", string_schema()).finish()});
  variants.push_back({"image_url", {},
                      RecordSchema()
                          .field("image_url", string_schema())
                          .field("detail", string_schema(), P::optional)
                          .finish()});
  variants.push_back({"input_audio", {},
                      RecordSchema().field("data", string_schema()).field("format", string_schema()).finish()});
  // All three fields are optional, so a part holding only its "type" tag still fits this variant.
  variants.push_back({"file", {},
                      RecordSchema()
                          .field("file_id", string_schema(), P::optional)
                          .field("file_data", string_schema(), P::optional)
                          .field("filename", string_schema(), P::optional)
                          .finish()});
  return tagged_union("type", UnknownFields::allow, std::move(variants));
}

Schema tool_definition_schema(ContractSchemaGenerator&) {
  // parameters uses any_value_schema, so any JSON value is accepted there, not only an object.
  return RecordSchema()
      .field("name", string_schema())
      .field("description", string_schema(), P::optional)
      .field("parameters", any_value_schema())
      .field("strict", boolean_schema(), P::optional)
      .finish();
}

Schema tool_choice_schema(ContractSchemaGenerator& g) {
  // Either a mode string, reached by reference, or an object naming one tool.
  return untagged_union({g.reference(kToolChoiceMode), RecordSchema().field("name", string_schema()).finish()});
}

Schema tool_choice_mode_schema(ContractSchemaGenerator&) { return string_enum({"none", "auto", "required"}); }

Schema tool_call_schema(ContractSchemaGenerator&) {
  // arguments is a string holding encoded JSON, not a nested object, so partial text from a stream
  // can still be kept.
  return RecordSchema()
      .field("id", string_schema())
      .field("name", string_schema())
      .field("arguments", string_schema(), P::required,
             "JSON object encoded as a string, retained incrementally and losslessly across streams.")
      .field("extensions", json_map_schema(), P::defaulted)
      .finish();
}

Schema thinking_schema(ContractSchemaGenerator&) {
  // Only enabled is required; the description is passed to finish, so it is attached to the whole
  // record rather than to one field.
  return RecordSchema()
      .field("enabled", boolean_schema())
      .field("budget_tokens", uint64_schema(), P::optional)
      .finish(
          "Neutral extended-thinking request (W3d/G7). `enabled` toggles reasoning; `budget_tokens` optionally caps "
          "the reasoning allowance (honored by families that support a budget — Anthropic, Gemini — and ignored by "
          "those that only take a boolean).");
}

Schema request_metadata_schema(ContractSchemaGenerator&) {
  // All ten fields are optional, so an empty object fits; this is what allows the request's
  // metadata default to be the serialised empty record.
  return RecordSchema()
      .field("session_id", string_schema(), P::optional)
      .field("virtual_key_id", string_schema(), P::optional)
      .field("subject_id", string_schema(), P::optional)
      .field("group_id", string_schema(), P::optional)
      .field("route", string_schema(), P::optional)
      .field("idempotency_key", string_schema(), P::optional,
             "Caller-supplied key for at-most-once semantics across retries of one logical call.")
      .field("run_id", string_schema(), P::optional,
             "Agent-run identifier; groups every call one run makes (cost-tree root).")
      .field("step_id", string_schema(), P::optional,
             "Step within a run (plan/act/verify…); child dimension under `run_id`.")
      .field("parent_id", string_schema(), P::optional,
             "Parent step/run for nested agents, so an agent's cost tree is reconstructable.")
      .field("trace_context", string_schema(), P::optional,
             "W3C `traceparent` value, linking the call into distributed traces.")
      .finish();
}

// --- Response, stream event, provider error ---------------------------------

Schema chat_response_schema(ContractSchemaGenerator& g) {
  // output and usage are required and reached by reference. output uses its own type rather than
  // the assistant message variant.
  return RecordSchema()
      .field("schema_version", string_schema(), P::defaulted, {}, json::Value(kSchemaVersionDefault))
      .field("id", string_schema(), P::optional)
      .field("model", string_schema())
      .field("output", g.reference(kAssistantOutputV1))
      .field("finish_reason", g.reference(kFinishReasonV1), P::optional)
      .field("usage", g.reference(kUsageV2))
      .field("extensions", json_map_schema(), P::defaulted)
      .finish();
}

Schema assistant_output_schema(ContractSchemaGenerator& g) {
  // Holds the same three fields as the assistant message variant, but without name.
  return RecordSchema()
      .field("content", g.reference(kMessageContent), P::optional)
      .field("tool_calls", array_schema(g.reference(kToolCallV1)), P::defaulted)
      .field("refusal", string_schema(), P::optional)
      .finish();
}

Schema finish_reason_schema(ContractSchemaGenerator&) {
  // Six values; "unknown" is itself one of the accepted values.
  return string_enum({"stop", "length", "tool_calls", "content_filter", "function_call", "unknown"});
}

// Builds a new record on each call, so the three delta variants each get their own copy.
Schema delta_fields() { return RecordSchema().field("delta", string_schema()).finish(); }

Schema chat_stream_event_schema(ContractSchemaGenerator& g) {
  // Tagged on "event" with ten variants. The uint32 index ties a tool call's start, argument
  // deltas and end together; for example, deltas with index 0 extend the call opened by
  // tool_call_start with index 0.
  std::vector<TaggedVariant> variants;
  // The writer puts an absent id as null, so it is optional but not defaulted.
  variants.push_back({"response_start", {},
                      RecordSchema()
                          .field("id", string_schema(), P::optional)
                          .field("model", string_schema())
                          .finish()});
  variants.push_back({"text_delta", {}, delta_fields()});
  variants.push_back({"reasoning_delta", {}, delta_fields()});
  variants.push_back({"refusal_delta", {}, delta_fields()});
  variants.push_back({"tool_call_start", {},
                      RecordSchema()
                          .field("index", uint32_schema())
                          .field("id", string_schema())
                          .field("name", string_schema())
                          .finish()});
  variants.push_back({"tool_call_arguments_delta", {},
                      RecordSchema().field("index", uint32_schema()).field("delta", string_schema()).finish()});
  variants.push_back({"tool_call_end", {}, RecordSchema().field("index", uint32_schema()).finish()});
  // The usage, finish and error variants each wrap one referenced type under a single field, so
  // each referenced definition is shared with the other documents.
  variants.push_back({"usage", {}, RecordSchema().field("usage", g.reference(kUsageV2)).finish()});
  variants.push_back({"finish", {}, RecordSchema().field("reason", g.reference(kFinishReasonV1)).finish()});
  variants.push_back({"error", {}, RecordSchema().field("error", g.reference(kProviderErrorV1)).finish()});
  return tagged_union("event", UnknownFields::allow, std::move(variants));
}

Schema provider_error_schema(ContractSchemaGenerator&) {
  // http_status uses the uint16 schema, which limits it to 0 through 65535. details defaults to an
  // empty map when left out.
  return RecordSchema()
      .field("code", string_schema())
      .field("message", string_schema())
      .field("retryable", boolean_schema())
      .field("http_status", uint16_schema(), P::optional)
      .field("provider", string_schema(), P::optional)
      .field("request_id", string_schema(), P::optional)
      .field("details", json_map_schema(), P::defaulted)
      .finish();
}

// --- Usage block -------------------------------------------------------------

Schema usage_v2_schema(ContractSchemaGenerator& g) {
  // The four token counts are required; the other counts are optional. attempts defaults to 1
  // through from_u64. completeness takes its default from the serializer of unavailable. basis
  // defaults to the literal "provider_reported", which is the first value listed by
  // usage_basis_schema.
  return RecordSchema()
      .field("tokens_in", uint64_schema())
      .field("tokens_out", uint64_schema())
      .field("cache_creation_tokens", uint64_schema())
      .field("cache_read_tokens", uint64_schema())
      .field("cache_read_observation", g.reference(kCacheReadObservation), P::optional)
      .field("audio_input_tokens", uint64_schema(), P::optional)
      .field("audio_output_tokens", uint64_schema(), P::optional)
      .field("reasoning_tokens", uint64_schema(), P::optional)
      .field("reasoning_included", boolean_schema(), P::optional,
             "True: reasoning is included in tokens_out; false: add it separately. Absent retains legacy "
             "magnitude-based accounting for old records only.")
      .field("accepted_prediction_tokens", uint64_schema(), P::optional)
      .field("rejected_prediction_tokens", uint64_schema(), P::optional)
      .field("completeness", g.reference(kUsageCompleteness), P::defaulted, {},
             metering::usage_completeness_to_value(metering::UsageCompleteness::unavailable))
      .field("basis", g.reference(kUsageBasis), P::defaulted,
             "Whether these counts were measured or estimated (TD-0013 D5).", json::Value("provider_reported"))
      .field("attempts", uint32_schema(), P::defaulted, {}, json::Value::from_u64(1))
      .field("outcome", string_schema(), P::optional)
      .field("upstream_request_id", string_schema(), P::optional)
      .field("duration_ms", uint64_schema(), P::optional,
             "Wall-clock call duration. Origin-reported when available; otherwise measured at Korvel's typed "
             "boundary (TD-0027 S4).")
      .field("duration_source", g.reference(kLatencySource), P::optional,
             "Provenance for `duration_ms`; absent only on legacy/unmeasured records.")
      .field("time_to_first_token_ms", uint64_schema(), P::optional,
             "Time from request dispatch to the first streamed event (streaming only). Origin-reported when "
             "available; otherwise measured at Korvel's typed boundary.")
      .field("time_to_first_token_source", g.reference(kLatencySource), P::optional,
             "Provenance for `time_to_first_token_ms`; absent only on legacy/unmeasured records.")
      .finish();
}

// Three values; the usage block's completeness default is built from one of them, unavailable.
Schema usage_completeness_schema(ContractSchemaGenerator&) { return string_enum({"final", "partial", "unavailable"}); }

Schema usage_basis_schema(ContractSchemaGenerator&) {
  // Each value carries its own description, and the second argument describes the enum as a whole.
  return described_enum(
      {
          {"provider_reported",
           "Every category came from the provider. The default, because it is what every code path that existed "
           "before this discriminator was introduced actually did."},
          {"estimated",
           "At least one category was derived from a byte count rather than reported. Reached only when a stream "
           "ends before the family had reported that category — never on a completed call."},
      },
      "Where a usage number came from (TD-0013 D5).\n\n"
      "Orthogonal to [`UsageCompleteness`], which answers *how complete* the counts are. This answers *whether "
      "they were measured at all* — and the two are genuinely independent: an interrupted stream can carry real "
      "provider counts (`Partial` + `ProviderReported`) or a byte-derived floor (`Partial` + `Estimated`), and "
      "today nothing on the wire tells them apart.\n\n"
      "Deliberately a separate field rather than a fourth `UsageCompleteness` variant: redefining what `Partial` "
      "means would retroactively change the meaning of rows already written to operators' stores, without "
      "changing a single byte of schema. Adding a field does not.");
}

Schema latency_source_schema(ContractSchemaGenerator&) {
  // Two values, used by both latency source fields of the usage block.
  return described_enum(
      {
          {"origin", "Reported by the model-serving origin in its response usage object."},
          {"boundary", "Measured by Korvel around the provider call because the origin omitted the field."},
      },
      "Which side of the provider boundary measured a latency field (TD-0027 S4).");
}

// --- Descriptors -------------------------------------------------------------

json::Value all_false_capabilities() { return contract::capabilities_to_value(contract::ProviderCapabilitiesV1{}); }

Schema provider_descriptor_schema(ContractSchemaGenerator& g) {
  // capabilities defaults to all_false_capabilities, the serialised form of a default-constructed
  // ProviderCapabilitiesV1, rather than to a literal written here.
  return RecordSchema()
      .field("schema_version", string_schema(), P::defaulted, {}, json::Value(kSchemaVersionDefault))
      .field("slug", string_schema())
      .field("aliases", array_schema(string_schema()), P::defaulted)
      .field("endpoint_family", g.reference(kEndpointFamilyV1))
      .field("base_url", string_schema())
      .field("capabilities", g.reference(kProviderCapabilitiesV1), P::defaulted, {}, all_false_capabilities())
      .field("models", array_schema(g.reference(kModelDescriptorV1)), P::defaulted)
      .field("extensions", json_map_schema(), P::defaulted)
      .finish();
}

Schema endpoint_family_schema(ContractSchemaGenerator&) {
  // Eight endpoint families; a descriptor naming any other value does not fit this enum.
  return string_enum({"openai_chat_completions", "openai_responses", "anthropic_messages", "gemini_generate_content",
                      "cohere_chat", "ollama_chat", "bedrock_converse", "host_callback"});
}

Schema provider_capabilities_schema(ContractSchemaGenerator&) {
  RecordSchema record;
  // Each of the nine flags is an optional boolean that defaults to false, so an empty capabilities
  // object fits.
  for (std::string_view flag : {"streaming", "tools", "parallel_tool_calls", "vision", "audio_input", "file_input",
                                "structured_output", "reasoning", "prompt_cache_usage"})
    record.field(flag, boolean_schema(), P::defaulted, {}, json::Value(false));
  return record.finish();
}

Schema model_descriptor_schema(ContractSchemaGenerator& g) {
  // Uses the same capabilities reference and default as the provider descriptor, so both documents
  // share one capabilities definition.
  return RecordSchema()
      .field("id", string_schema())
      .field("aliases", array_schema(string_schema()), P::defaulted)
      .field("max_input_tokens", uint64_schema(), P::optional)
      .field("max_output_tokens", uint64_schema(), P::optional)
      .field("default_temperature", double_schema(), P::optional)
      .field("capabilities", g.reference(kProviderCapabilitiesV1), P::defaulted, {}, all_false_capabilities())
      .field("endpoint_url", string_schema(), P::optional)
      .field("extensions", json_map_schema(), P::defaulted)
      .finish();
}

}  // namespace

// Each constant gives a type two names and the function that builds its schema; a generator calls
// that function when it inlines or references the type.
const NamedType kChatRequestV1{"korvel_core::chat::ChatRequestV1", "ChatRequestV1", chat_request_schema};
const NamedType kChatMessageV1{"korvel_core::chat::ChatMessageV1", "ChatMessageV1", chat_message_schema};
const NamedType kMessageContent{"korvel_core::chat::MessageContent", "MessageContent", message_content_schema};
const NamedType kContentPart{"korvel_core::chat::ContentPart", "ContentPart", content_part_schema};
const NamedType kToolDefinitionV1{"korvel_core::chat::ToolDefinitionV1", "ToolDefinitionV1", tool_definition_schema};
const NamedType kToolChoiceV1{"korvel_core::chat::ToolChoiceV1", "ToolChoiceV1", tool_choice_schema};
const NamedType kToolChoiceMode{"korvel_core::chat::ToolChoiceMode", "ToolChoiceMode", tool_choice_mode_schema};
const NamedType kToolCallV1{"korvel_core::chat::ToolCallV1", "ToolCallV1", tool_call_schema};
const NamedType kThinkingV1{"korvel_core::chat::ThinkingV1", "ThinkingV1", thinking_schema};
const NamedType kRequestMetadataV1{"korvel_core::chat::RequestMetadataV1", "RequestMetadataV1",
                                   request_metadata_schema};

const NamedType kChatResponseV1{"korvel_core::chat::ChatResponseV1", "ChatResponseV1", chat_response_schema};
const NamedType kAssistantOutputV1{"korvel_core::chat::AssistantOutputV1", "AssistantOutputV1",
                                   assistant_output_schema};
const NamedType kFinishReasonV1{"korvel_core::chat::FinishReasonV1", "FinishReasonV1", finish_reason_schema};
const NamedType kChatStreamEventV1{"korvel_core::chat::ChatStreamEventV1", "ChatStreamEventV1",
                                   chat_stream_event_schema};
const NamedType kProviderErrorV1{"korvel_core::chat::ProviderErrorV1", "ProviderErrorV1", provider_error_schema};

// Referenced both by the response and by the stream event's usage variant, so a single UsageV2
// definition serves both.
const NamedType kUsageV2{"korvel_core::chat::UsageV2", "UsageV2", usage_v2_schema};
const NamedType kUsageCompleteness{"korvel_core::chat::UsageCompleteness", "UsageCompleteness",
                                   usage_completeness_schema};
const NamedType kUsageBasis{"korvel_core::chat::UsageBasis", "UsageBasis", usage_basis_schema};
const NamedType kLatencySource{"korvel_core::chat::LatencySource", "LatencySource", latency_source_schema};
const NamedType kProviderDescriptorV1{"korvel_core::chat::ProviderDescriptorV1", "ProviderDescriptorV1",
                                      provider_descriptor_schema};
const NamedType kEndpointFamilyV1{"korvel_core::chat::EndpointFamilyV1", "EndpointFamilyV1", endpoint_family_schema};
const NamedType kProviderCapabilitiesV1{"korvel_core::chat::ProviderCapabilitiesV1", "ProviderCapabilitiesV1",
                                        provider_capabilities_schema};
const NamedType kModelDescriptorV1{"korvel_core::chat::ModelDescriptorV1", "ModelDescriptorV1",
                                   model_descriptor_schema};

}  // namespace korvel::schema::types
