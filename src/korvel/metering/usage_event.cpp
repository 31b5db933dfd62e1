#include "korvel/metering/usage_event.h"

#include <utility>

#include "korvel/json/writer.h"

namespace korvel::metering {
namespace {

constexpr std::string_view kSuccessOutcome = "success";

void write_opt_string(json::ObjectWriter& obj, std::string_view key, const std::optional<std::string>& value) {
  if (value) json::write_entry_string(obj, key, *value);
}

void write_opt_u64(json::ObjectWriter& obj, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) json::write_entry_u64(obj, key, *value);
}

void write_opt_source(json::ObjectWriter& obj, std::string_view key, std::optional<LatencySource> value) {
  if (value) write_entry_opt_latency_source(obj, key, value);
}

UsageEventDictValue opt_text(const std::optional<std::string>& value) noexcept {
  if (!value) return std::monostate{};
  return std::string_view(*value);
}

template <class T>
UsageEventDictValue opt_number(const std::optional<T>& value) noexcept {
  if (!value) return std::monostate{};
  return *value;
}

UsageEventDictValue opt_source(std::optional<LatencySource> value) noexcept {
  if (!value) return std::monostate{};
  return latency_source_text(*value);
}

}  // namespace

std::string_view backend_text(Backend backend) noexcept {
  return backend == Backend::self_hosted ? "self_hosted" : "external";
}

UsageEvent UsageEvent::make(std::string request_id, std::string occurred_at, std::string_view provider,
                            std::string_view model, Backend backend) {
  UsageEvent event;
  event.request_id = std::move(request_id);
  event.occurred_at = std::move(occurred_at);
  event.provider = std::string(provider);
  event.model = std::string(model);
  event.backend = backend;
  return event;
}

UsageEvent UsageEvent::with_attribution(std::optional<std::string> virtual_key_id,
                                        std::optional<std::string> subject_id,
                                        std::optional<std::string> group_id) && {
  this->virtual_key_id = std::move(virtual_key_id);
  this->subject_id = std::move(subject_id);
  this->group_id = std::move(group_id);
  return std::move(*this);
}

UsageEvent UsageEvent::with_session_id(std::optional<std::string> session_id) && {
  this->session_id = std::move(session_id);
  return std::move(*this);
}

UsageEvent UsageEvent::with_route(std::optional<std::string> route) && {
  this->route = std::move(route);
  return std::move(*this);
}

UsageEvent apply_parsed_usage(UsageEvent event, const ParsedUsage& parsed) {
  event.cache_read_observation = parsed.cache_read_observation;
  if (event.cache_read_observation && !is_allowed_cache_read_pair(*event.cache_read_observation)) {
    event.cache_read_observation.reset();
  }
  event.reasoning_included = parsed.reasoning_included;
  event.reasoning_tokens = parsed.reasoning_tokens != 0 ? std::optional(parsed.reasoning_tokens) : std::nullopt;
  event.tokens_in = parsed.tokens_in;
  event.tokens_out = parsed.tokens_out;
  event.cache_creation_tokens = parsed.cache_creation_tokens;
  event.cache_read_tokens = parsed.cache_read_tokens;
  if (parsed.duration_ms) {
    event.duration_ms = parsed.duration_ms;
    event.duration_source = LatencySource::origin;
  }
  if (parsed.time_to_first_token_ms) {
    event.time_to_first_token_ms = parsed.time_to_first_token_ms;
    event.time_to_first_token_source = LatencySource::origin;
  }
  if (event.usage_completeness == UsageCompleteness::unavailable) {
    event.usage_completeness = UsageCompleteness::final;
  }
  if (event.attempts == 0) event.attempts = 1;
  if (!event.outcome) event.outcome = std::string(kSuccessOutcome);
  return event;
}

void write_usage_event_json(std::string& out, const UsageEvent& e) {
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "schema_version", e.schema_version);
  json::write_entry_string(obj, "request_id", e.request_id);
  json::write_entry_string(obj, "occurred_at", e.occurred_at);
  json::write_entry_string(obj, "provider", e.provider);
  json::write_entry_string(obj, "model", e.model);
  json::write_entry_string(obj, "backend", backend_text(e.backend));
  write_opt_string(obj, "virtual_key_id", e.virtual_key_id);
  write_opt_string(obj, "subject_id", e.subject_id);
  write_opt_string(obj, "group_id", e.group_id);
  write_opt_string(obj, "route", e.route);
  write_opt_string(obj, "session_id", e.session_id);
  write_opt_string(obj, "idempotency_key", e.idempotency_key);
  write_opt_string(obj, "run_id", e.run_id);
  write_opt_string(obj, "step_id", e.step_id);
  write_opt_string(obj, "parent_id", e.parent_id);
  write_opt_string(obj, "trace_context", e.trace_context);
  json::write_entry_u64(obj, "tokens_in", e.tokens_in);
  json::write_entry_u64(obj, "tokens_out", e.tokens_out);
  json::write_entry_u64(obj, "cache_creation_tokens", e.cache_creation_tokens);
  json::write_entry_u64(obj, "cache_read_tokens", e.cache_read_tokens);
  if (e.cache_read_observation && is_allowed_cache_read_pair(*e.cache_read_observation)) {
    write_entry_opt_cache_read_observation(obj, "cache_read_observation", e.cache_read_observation);
  }
  write_entry_usage_completeness(obj, "usage_completeness", e.usage_completeness);
  write_entry_usage_basis(obj, "usage_basis", e.usage_basis);
  json::write_entry_u32(obj, "attempts", e.attempts);
  write_opt_string(obj, "outcome", e.outcome);
  write_opt_string(obj, "upstream_request_id", e.upstream_request_id);
  // write_entry_opt_f64 turns a NaN or an infinity into null.
  if (e.gpu_seconds) json::write_entry_opt_f64(obj, "gpu_seconds", e.gpu_seconds);
  write_opt_u64(obj, "duration_ms", e.duration_ms);
  write_opt_source(obj, "duration_source", e.duration_source);
  write_opt_u64(obj, "time_to_first_token_ms", e.time_to_first_token_ms);
  write_opt_source(obj, "time_to_first_token_source", e.time_to_first_token_source);
  write_opt_u64(obj, "reasoning_tokens", e.reasoning_tokens);
  if (e.reasoning_included) json::write_entry_bool(obj, "reasoning_included", *e.reasoning_included);
  obj.close();
}

UsageEventDictFields usage_event_dict_fields(const UsageEvent& e) noexcept {
  UsageEventDictFields d;
  d.push("schema_version", std::string_view(e.schema_version));
  d.push("request_id", std::string_view(e.request_id));
  d.push("occurred_at", std::string_view(e.occurred_at));
  d.push("provider", std::string_view(e.provider));
  d.push("model", std::string_view(e.model));
  d.push("backend", backend_text(e.backend));
  d.push("virtual_key_id", opt_text(e.virtual_key_id));
  d.push("subject_id", opt_text(e.subject_id));
  d.push("group_id", opt_text(e.group_id));
  d.push("route", opt_text(e.route));
  d.push("session_id", opt_text(e.session_id));
  d.push("tokens_in", e.tokens_in);
  d.push("tokens_out", e.tokens_out);
  d.push("reasoning_tokens", opt_number(e.reasoning_tokens));
  d.push("reasoning_included", opt_number(e.reasoning_included));
  d.push("cache_creation_tokens", e.cache_creation_tokens);
  d.push("cache_read_tokens", e.cache_read_tokens);
  if (e.cache_read_observation && is_allowed_cache_read_pair(*e.cache_read_observation)) {
    d.push("cache_read_observation", *e.cache_read_observation);
  }
  d.push("usage_completeness", usage_completeness_text(e.usage_completeness));
  d.push("attempts", std::uint64_t{e.attempts});
  d.push("outcome", opt_text(e.outcome));
  d.push("upstream_request_id", opt_text(e.upstream_request_id));
  d.push("gpu_seconds", opt_number(e.gpu_seconds));
  d.push("duration_ms", opt_number(e.duration_ms));
  d.push("duration_source", opt_source(e.duration_source));
  d.push("time_to_first_token_ms", opt_number(e.time_to_first_token_ms));
  d.push("time_to_first_token_source", opt_source(e.time_to_first_token_source));
  return d;
}

}  // namespace korvel::metering
