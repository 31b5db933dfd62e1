/*
 * Writes a ProviderErrorV1 as one compact JSON object in a fixed key order, either as a whole
 * document or as the value of a key in an object that is already open, with both writers appending
 * to the caller's buffer.
 */
#include "korvel/contract/provider_error.h"

namespace korvel::contract {

void write_provider_error_json(std::string& out, const ProviderErrorV1& error) {
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "code", error.code);
  json::write_entry_string(obj, "message", error.message);
  json::write_entry_bool(obj, "retryable", error.retryable);
  // Each optional and the details map is tested first, so an absent value leaves its key out
  // entirely instead of writing a placeholder.
  if (error.http_status) json::write_entry_opt_u16(obj, "http_status", error.http_status);
  if (error.provider) json::write_entry_opt_string(obj, "provider", error.provider);
  if (error.request_id) json::write_entry_opt_string(obj, "request_id", error.request_id);
  if (!error.details.empty()) json::write_entry_json_map(obj, "details", error.details);
  obj.close();
}

// Only the key goes through obj; the record's own object then goes into the same buffer through
// obj.out().
void write_entry_provider_error(json::ObjectWriter& obj, std::string_view key, const ProviderErrorV1& error) {
  obj.key(key);
  write_provider_error_json(obj.out(), error);
}

}  // namespace korvel::contract
