// ProviderErrorV1: the neutral record of a failed provider call, and its
// compact JSON writer.
//
// Plain value type owning its strings and its details map. Writers are pure
// functions of the record and the caller's buffer; any thread may write any
// number of documents at once.
// Every field has a default initializer, so designated initializers may name
// only the fields they set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/value.h"
#include "korvel/json/writer.h"

namespace korvel::contract {

struct ProviderErrorV1 {
  std::string code{};  // snake_case error code, e.g. "rate_limited"
  std::string message{};
  bool retryable = false;
  std::optional<std::uint16_t> http_status{};
  std::optional<std::string> provider{};
  std::optional<std::string> request_id{};
  json::Object details{};  // written only when it holds an entry

  friend bool operator==(const ProviderErrorV1&, const ProviderErrorV1&) = default;
};

// Appends the record as one compact object: code, message and retryable
// always; http_status, provider and request_id when present; details (keys
// ascending) when not empty. Never writes null.
void write_provider_error_json(std::string& out, const ProviderErrorV1& error);

// The record as the value of one entry of an open object (the `error` stream
// event).
void write_entry_provider_error(json::ObjectWriter& obj, std::string_view key, const ProviderErrorV1& error);

}  // namespace korvel::contract
