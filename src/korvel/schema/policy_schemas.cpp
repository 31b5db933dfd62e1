// The policy document model: a revisioned list of rules (selector, evaluator,
// effect) with its limits, and the decision record. Nothing in the system
// reads, evaluates or writes these documents; the model exists as its two
// published schemas only. Every policy record except Decision rejects
// members it does not list.
#include "korvel/schema/types.h"

namespace korvel::schema::types {
namespace {

using P = Presence;

// Rule is referenced, not inlined, so its definition and everything it reaches (Selector,
// EvaluatorSpec, Metric, Effect) enter the generator's definitions on the first build.
Schema policy_document_schema(ContractSchemaGenerator& g) {
  return RecordSchema(UnknownFields::deny)
      .field("schema_version", string_schema())
      .field("revision", uint64_schema())
      .field("deadline_ms", uint64_schema())
      .field("max_body_bytes", uint_schema())
      .field("rules", array_schema(g.reference(kRule)))
      .finish();
}

// The JSON form of a selector with no issuer and every list empty: all six
// keys present, the issuer as null.
json::Value empty_selector_value() {
  json::Object selector;
  // An explicit null is valid because issuer is optional in selector_schema and so admits null.
  selector.set("issuer", json::Value(nullptr));
  // These keys must match selector_schema's lists. A key here that the selector lacks would be
  // rejected by its additionalProperties false.
  for (std::string_view list : {"subjects", "groups", "roles", "upstreams", "models"})
    selector.set(std::string(list), json::Value(json::Array{}));
  return json::Value(std::move(selector));
}

Schema rule_schema(ContractSchemaGenerator& g) {
  return RecordSchema(UnknownFields::deny)
      .field("id", string_schema())
      .field("when", g.reference(kSelector), P::defaulted, {}, empty_selector_value())
      .field("evaluator", g.reference(kEvaluatorSpec))
      .field("effect", g.reference(kEffect))
      .finish();
}

Schema selector_schema(ContractSchemaGenerator&) {
  RecordSchema record(UnknownFields::deny);
  // issuer may be absent or null; its schema becomes a "string" and "null" type list.
  record.field("issuer", string_schema(), P::optional);
  for (std::string_view list : {"subjects", "groups", "roles", "upstreams", "models"})
    record.field(list, array_schema(string_schema()), P::defaulted, {}, json::Value(json::Array{}));
  return record.finish();
}

Schema evaluator_spec_schema(ContractSchemaGenerator& g) {
  constexpr auto deny = UnknownFields::deny;
  // Each variant becomes a oneOf branch distinguished by its "kind" value.
  std::vector<TaggedVariant> variants;
  variants.push_back({"registered",
                      "Only a factory explicitly registered by trusted embedding code can satisfy this name.",
                      RecordSchema(deny)
                          .field("name", string_schema())
                          .field("configuration", any_value_schema())
                          .finish()});
  variants.push_back({"regex", {}, RecordSchema(deny).field("pattern", string_schema()).finish()});
  variants.push_back({"threshold", {},
                      RecordSchema(deny)
                          .field("metric", g.reference(kMetric))
                          .field("above", uint64_schema())
                          .finish()});
  variants.push_back({"lexical_similarity", "Jaccard over lowercase alphanumeric words. Not an embedding model.",
                      RecordSchema(deny)
                          .field("reference", string_schema())
                          .field("at_least", double_schema())
                          .finish()});
  // deny passes each variant's additionalProperties false through, so a branch accepts only "kind"
  // plus its own fields.
  return tagged_union("kind", deny, std::move(variants));
}

Schema metric_schema(ContractSchemaGenerator&) { return string_enum({"body_bytes", "max_output_tokens"}); }

Schema effect_schema(ContractSchemaGenerator&) { return string_enum({"audit", "quarantine", "block"}); }

// Shares quarantine and block with Effect and adds forward and unavailable.
Schema disposition_schema(ContractSchemaGenerator&) {
  return string_enum({"forward", "quarantine", "block", "unavailable"});
}

Schema decision_schema(ContractSchemaGenerator& g) {
  // The default allow leaves unlisted members accepted, while every listed field is required.
  return RecordSchema()
      .field("revision", uint64_schema())
      .field("disposition", g.reference(kDisposition))
      .field("matched_rules", array_schema(string_schema()))
      .field("reason", string_schema())
      .field("elapsed_us", uint64_schema())
      .finish();
}

}  // namespace

// The path keys the generator's name memo, the bare name becomes the #/definitions/ entry, and the
// function builds the schema.
const NamedType kPolicyDocumentV1{"korvel_core::policy::PolicyDocumentV1", "PolicyDocumentV1",
                                  policy_document_schema};
const NamedType kRule{"korvel_core::policy::Rule", "Rule", rule_schema};
const NamedType kSelector{"korvel_core::policy::Selector", "Selector", selector_schema};
const NamedType kEvaluatorSpec{"korvel_core::policy::EvaluatorSpec", "EvaluatorSpec", evaluator_spec_schema};
const NamedType kMetric{"korvel_core::policy::Metric", "Metric", metric_schema};
const NamedType kEffect{"korvel_core::policy::Effect", "Effect", effect_schema};
const NamedType kDisposition{"korvel_core::policy::Disposition", "Disposition", disposition_schema};
const NamedType kDecision{"korvel_core::policy::Decision", "Decision", decision_schema};

}  // namespace korvel::schema::types
