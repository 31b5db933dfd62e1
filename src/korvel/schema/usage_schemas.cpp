// Schemas of the usage event, the usage statistics (aggregate row, latency
// summary, run cost tree) and the cache-read observation types.
#include "korvel/metering/usage_v2.h"
#include "korvel/schema/types.h"

namespace korvel::schema::types {
namespace {

using P = Presence;

// --- Usage event -------------------------------------------------------------

Schema usage_event_schema(ContractSchemaGenerator& g) {
  // The record is built as one field() chain. A field given only a name and schema takes field()'s
  // default presence, while P values set it explicitly. Defaulted fields carry their default as
  // the last argument: zero for both cache token counts, one for attempts, and for
  // usage_completeness and usage_basis the values produced by the metering conversion functions
  // for unavailable and provider_reported, so the schema default follows that library's encoding.
  // Nested named types come through g.reference, so each one keeps its own builder and definition
  // name.
  return RecordSchema()
      .field("schema_version", string_schema(), P::required,
             "Wire-contract major version. Breaking changes bump this and coordinate consumers.")
      .field("request_id", string_schema())
      .field("occurred_at", string_schema(), P::required, "RFC 3339 timestamp of completion (usage finalized).")
      .field("provider", string_schema(), P::required,
             "Neutral provider slug (anthropic, openai, gemini, bedrock, cohere, vllm, ollama, byo…).")
      .field("model", string_schema())
      .field("backend", g.reference(kBackend))
      .field("virtual_key_id", string_schema(), P::optional)
      .field("subject_id", string_schema(), P::optional)
      .field("group_id", string_schema(), P::optional)
      .field("route", string_schema(), P::optional)
      .field("session_id", string_schema(), P::optional,
             "Conversation/session key for prompt-cache + KV affinity (ADR-0047 D9). Preserved end-to-end; never "
             "collapsed to a single value.")
      .field("idempotency_key", string_schema(), P::optional,
             "Caller-supplied key for at-most-once semantics across retries of one logical call.")
      .field("run_id", string_schema(), P::optional,
             "Agent-run identifier; groups every call one run makes (cost-tree root).")
      .field("step_id", string_schema(), P::optional, "Step within a run; child dimension under `run_id`.")
      .field("parent_id", string_schema(), P::optional,
             "Parent step/run for nested agents, so an agent's cost tree is reconstructable.")
      .field("trace_context", string_schema(), P::optional,
             "W3C `traceparent` value, linking the event into distributed traces.")
      .field("tokens_in", uint64_schema())
      .field("tokens_out", uint64_schema())
      .field("cache_creation_tokens", uint64_schema(), P::defaulted, {}, json::Value::from_u64(0))
      .field("cache_read_tokens", uint64_schema(), P::defaulted, {}, json::Value::from_u64(0))
      .field("cache_read_observation", g.reference(kCacheReadObservation), P::optional)
      .field("usage_completeness", g.reference(kUsageCompleteness), P::defaulted,
             "Whether token counts are final, partial, or unavailable for this logical call.",
             metering::usage_completeness_to_value(metering::UsageCompleteness::unavailable))
      .field("usage_basis", g.reference(kUsageBasis), P::defaulted,
             "Whether those counts were measured or estimated (TD-0013 D5). Orthogonal to `usage_completeness`: an "
             "interrupted stream may carry real provider counts or a byte-derived floor, and only this field tells a "
             "consumer which.",
             metering::usage_basis_to_value(metering::UsageBasis::provider_reported))
      .field("attempts", uint32_schema(), P::defaulted,
             "Number of upstream attempts made by the runtime for this logical call.", json::Value::from_u64(1))
      .field("outcome", string_schema(), P::optional,
             "Stable terminal outcome such as `success`, `error`, or `cancelled`.")
      .field("upstream_request_id", string_schema(), P::optional,
             "Provider-supplied request identifier when one was returned.")
      .field("gpu_seconds", double_schema(), P::optional,
             "Self-hosted backends only: GPU-seconds (the cost basis there).")
      .field("duration_ms", uint64_schema(), P::optional,
             "Wall-clock duration of the logical call in milliseconds. See `duration_source`.")
      .field("duration_source", g.reference(kLatencySource), P::optional,
             "Whether duration was measured at the origin or at Korvel's provider boundary.")
      .field("time_to_first_token_ms", uint64_schema(), P::optional,
             "Streams only: milliseconds from request start to the first delivered item. See "
             "`time_to_first_token_source`.")
      .field("time_to_first_token_source", g.reference(kLatencySource), P::optional,
             "Whether TTFT was measured at the origin or at Korvel's provider boundary.")
      .field("reasoning_tokens", uint64_schema(), P::optional,
             "Provider-reported reasoning count (OpenAI `reasoning_tokens`, Gemini `thoughtsTokenCount`). Inclusion "
             "in output is specified by `reasoning_included`; absent when no separate count is reported.")
      .field("reasoning_included", boolean_schema(), P::optional,
             "True: included in tokens_out; false: separate. Absent preserves legacy accounting.")
      .finish(
          "The neutral, cross-repo boundary object emitted once per model call.\n\n"
          "**No dollars, no tier/SKU names.** Korvel measures; the commercial layer prices (ZelmarOps ADR-0047 D3). "
          "Build with [`UsageEvent::new`] + the `with_*` setters.");
}

// The generator is unused because the enum references no other type. Each allowed string is paired
// with its own description.
Schema backend_schema(ContractSchemaGenerator&) {
  return described_enum(
      {
          {"external", "Provider API — billed in tokens."},
          {"self_hosted", "Local vLLM/TGI — billed in GPU-hours; token counts are display-only."},
      },
      "The cost basis of a call's backend.");
}

// --- Statistics --------------------------------------------------------------

Schema latency_summary_schema(ContractSchemaGenerator&) {
  // samples is the only member marked required; p50_ms and p95_ms take field()'s default presence,
  // and ttft_p50_ms is optional.
  return RecordSchema()
      .field("samples", uint64_schema(), P::required,
             "Calls that reported a duration. Zero means the rest of this struct is meaningless.")
      .field("p50_ms", uint64_schema())
      .field("p95_ms", uint64_schema())
      .field("ttft_p50_ms", uint64_schema(), P::optional,
             "Time to first token, streams only; `samples` for it may be lower than `samples` above.")
      .finish(
          "Latency over the calls in an aggregate.\n\n"
          "**Percentiles are approximate** — computed over the sampled calls counted by `samples`, which is carried "
          "precisely so a consumer can see the approximation's weight instead of inferring a confidence it does not "
          "have. Tokens are exact because budgets enforce on them; latency informs (TD-0009 D3: approximate what "
          "informs, never what enforces).");
}

// The only references here are cache_read_coverage and latency, and both are optional, so a row
// can be written without either nested object.
Schema usage_aggregate_schema(ContractSchemaGenerator& g) {
  return RecordSchema()
      .field("key", string_schema(), P::required,
             "The group key — a subject/group/provider/model/virtual key/session, or one of [`TOTAL_KEY`] / "
             "[`NONE_KEY`] / [`OVERFLOW_KEY`].")
      .field("calls", uint64_schema())
      .field("tokens_in", uint64_schema())
      .field("tokens_out", uint64_schema())
      .field("cache_creation_tokens", uint64_schema())
      .field("cache_read_tokens", uint64_schema())
      .field("cache_read_coverage", g.reference(kCacheReadCoverage), P::optional)
      .field("reasoning_tokens", uint64_schema())
      .field("billable_tokens", uint64_schema(), P::required,
             "The ADR-0005 D4 quantity budgets are enforced on, summed **per call**. Not derivable from the fields "
             "above: the reasoning fold is a per-call decision, so comparing summed reasoning against summed output "
             "gives a different — wrong — answer.")
      .field("latency", g.reference(kLatencySummary), P::optional,
             "Absent when no call in this row reported a duration.")
      .finish("One folded row: neutral units only, no dollars (ADR-0001).");
}

// children references RunUsageNodeV1 itself, so the node schema is recursive through the
// generator. The field is defaulted but passes no default value.
Schema run_usage_node_schema(ContractSchemaGenerator& g) {
  return RecordSchema()
      .field("step_id", string_schema(), P::required,
             "The step this node aggregates, or [`NONE_KEY`] for events that carried no `step_id`.")
      .field("parent_id", string_schema(), P::optional,
             "The parent step, when one was declared. A parent naming no step in this run is an orphan and this "
             "node surfaces as a root (cross-run nesting is out of scope for v1).")
      .field("own", g.reference(kUsageAggregateV1), P::required,
             "Spend of the calls attributed directly to this step (`key` = `step_id`).")
      .field("rollup", g.reference(kUsageAggregateV1), P::required,
             "`own` plus every descendant's `own` — what this step *cost*, subtree-inclusive.")
      .field("children", array_schema(g.reference(kRunUsageNodeV1)), P::defaulted)
      .finish(
          "One node of a run's cost tree: a `(step_id, parent_id)` pair with its own spend and the rollup of itself "
          "plus every descendant.\n\n"
          "`step_id` is unique only *per parent*: the same step name under two different parents is two nodes "
          "(pinned by test). Latency is omitted — percentiles do not merge across nodes.");
}

// total and roots reuse the aggregate and node types by reference; only total is marked required
// explicitly.
Schema run_cost_tree_schema(ContractSchemaGenerator& g) {
  return RecordSchema()
      .field("run_id", string_schema())
      .field("total", g.reference(kUsageAggregateV1), P::required,
             "The grand total over every event of the run (`key` = `run_id`). Always equals the sum of the root "
             "rollups — cycles and orphans are re-rooted, never dropped.")
      .field("roots", array_schema(g.reference(kRunUsageNodeV1)))
      .finish(
          "The cost tree of one agent run (ADR-0005 D7): every [`UsageEvent`] sharing a `run_id`, folded per step "
          "and assembled by `parent_id`. Neutral units only — no dollars.\n\n"
          "This is the **definition** of the run fold (TD-0009 D6): the durable store filters rows by `run_id` and "
          "calls [`RunCostTreeV1::from_events`] — SQL never re-derives the arithmetic.");
}

// --- Cache-read observation --------------------------------------------------

Schema cache_read_status_schema(ContractSchemaGenerator&) {
  // These values must match the status strings that allowed_pair lists below, because the oneOf in
  // cache_read_observation_schema compares against them.
  return string_enum({"reported", "absent", "malformed", "unsupported"});
}

// These must match the three source constants given to allowed_pair in
// cache_read_observation_schema.
Schema cache_read_source_schema(ContractSchemaGenerator&) {
  return string_enum({"origin_usage", "caller_supplied", "explicit_capability"});
}

// The five uint64 counters use default presence: the four CacheReadStatus names plus unknown.
Schema cache_read_coverage_schema(ContractSchemaGenerator&) {
  RecordSchema record;
  for (std::string_view counter : {"reported", "absent", "malformed", "unsupported", "unknown"})
    record.field(counter, uint64_schema());
  return record.finish("Fixed-size coverage over exactly the aggregate's existing call population.");
}

// One allowed (source, statuses) pairing: {"properties": {"source": {"const":
// source}, "status": {"enum": statuses}}}.
Schema allowed_pair(std::string_view source, std::initializer_list<std::string_view> statuses) {
  // The pair has no type and no required of its own; the outer schema already demands an object
  // with both members, so each pair only constrains their values.
  SchemaObject source_schema;
  // source is pinned with const, while status uses enum so that one source can admit several
  // statuses.
  source_schema.const_value = json::Value(source);
  SchemaObject status_schema;
  status_schema.enum_values.emplace();
  // Statuses keep the order given here, so the printed enum follows the call site's order.
  for (std::string_view status : statuses) status_schema.enum_values->emplace_back(status);
  SchemaObject pair;
  // SchemaMap sorts keys, so source prints before status whatever the insertion order.
  pair.properties.emplace("source", Schema(std::move(source_schema)));
  pair.properties.emplace("status", Schema(std::move(status_schema)));
  return Schema(std::move(pair));
}

// Not derived from the record's fields: both members are required and only the
// pairs of source and status that the metering produces are accepted.
Schema cache_read_observation_schema(ContractSchemaGenerator& g) {
  // The schema is built by hand on a SchemaObject rather than through RecordSchema, so the
  // required set and the oneOf are set directly.
  Schema status = g.reference(kCacheReadStatus);
  Schema source = g.reference(kCacheReadSource);
  SchemaObject s;
  // Together with required, this rejects a non-object or an object missing either member, whatever
  // the pairs say.
  s.type = TypeKeyword::single("object");
  // The set stores the names sorted, so they print as source, then status.
  s.required = {"status", "source"};
  s.properties.emplace("status", std::move(status));
  s.properties.emplace("source", std::move(source));
  // The three source constants are distinct, so at most one pair can match, and oneOf works as a
  // lookup by source. Example: source caller_supplied with status absent fails pair two on status
  // and the other pairs on source, so zero pairs match and the value is rejected. origin_usage
  // with malformed matches only pair one and is accepted.
  s.one_of = SchemaList{
      allowed_pair("origin_usage", {"reported", "absent", "malformed"}),
      allowed_pair("caller_supplied", {"reported"}),
      allowed_pair("explicit_capability", {"unsupported"}),
  };
  return Schema(std::move(s));
}

}  // namespace

// Each constant holds a contract type path, the bare definition name and the builder function, not
// a schema that has already been built.
const NamedType kUsageEvent{"korvel_core::event::UsageEvent", "UsageEvent", usage_event_schema};
const NamedType kBackend{"korvel_core::event::Backend", "Backend", backend_schema};
const NamedType kLatencySummary{"korvel_core::stats::LatencySummary", "LatencySummary", latency_summary_schema};
const NamedType kUsageAggregateV1{"korvel_core::stats::UsageAggregateV1", "UsageAggregateV1",
                                  usage_aggregate_schema};
const NamedType kRunUsageNodeV1{"korvel_core::stats::RunUsageNodeV1", "RunUsageNodeV1", run_usage_node_schema};
const NamedType kRunCostTreeV1{"korvel_core::stats::RunCostTreeV1", "RunCostTreeV1", run_cost_tree_schema};

// The cache-read enums and coverage are separate named types. The observation refers to status and
// source, and the aggregate row refers to coverage, so none of them repeats those values.
const NamedType kCacheReadObservation{"korvel_core::cache_read::CacheReadObservation", "CacheReadObservation",
                                      cache_read_observation_schema};
const NamedType kCacheReadStatus{"korvel_core::cache_read::CacheReadStatus", "CacheReadStatus",
                                 cache_read_status_schema};
const NamedType kCacheReadSource{"korvel_core::cache_read::CacheReadSource", "CacheReadSource",
                                 cache_read_source_schema};
const NamedType kCacheReadCoverage{"korvel_core::cache_read::CacheReadCoverage", "CacheReadCoverage",
                                   cache_read_coverage_schema};

}  // namespace korvel::schema::types
