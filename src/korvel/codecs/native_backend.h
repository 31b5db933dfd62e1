// The typed backends of the native families whose call bodies follow the
// common pattern with nothing of their own: Anthropic Messages and Ollama.
//
// Immutable after construction and shared (std::shared_ptr) by the provider
// handle and all its calls in flight; they take no lock. Each operation
// returns a not-yet-started task owning its arguments and referring to the
// backend: the caller keeps the backend alive until the task has finished.
// complete_qualified keeps the interface's default (refused, nothing sent).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/codecs/provider_factories.h"
#include "korvel/transport/factories.h"
#include "korvel/transport/wire.h"

namespace korvel::codecs {

// What distinguishes one such family: its ids, encoder, buffered decoder and
// stream decoder constructor.
struct NativeFamilyCodec {
  std::string_view provider_id;
  std::string_view extension_key;
  transport::ProviderResult<json::Value> (*encode)(const contract::ChatRequestV1& request);
  transport::ProviderResult<contract::ChatResponseV1> (*decode)(json::Value body, const metering::ParsedUsage& usage,
                                                                std::string_view request_model);
  transport::EventStream (*new_stream_decoder)(transport::ByteStream inner, std::string request_model);
};

class NativeFamilyBackend : public transport::TypedBackend {
 public:
  NativeFamilyBackend(const NativeFamilyCodec& codec, std::shared_ptr<const transport::WireEndpoint> endpoint);

  std::string_view provider_id() const override { return codec_.provider_id; }

  // Validation, encoding (which validates again), one WireEndpoint call,
  // decoding; extensions[<family key>] is dropped when
  // include_native_response is false ("reasoning" stays); usage.attempts is
  // the transport's attempt count and usage.outcome "success".
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  // The same up to the opened byte stream, then the family's stream decoder
  // behind the call's cache observation (wrap_event_stream); the request's
  // model names what the stream does not.
  transport::Task<transport::ProviderResult<transport::EventStream>> stream(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;

 private:
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_body(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_body(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers,
      std::optional<transport::AttemptSink> sink) const;
  transport::ProviderResult<transport::TransportRequest> prepare(const contract::ChatRequestV1& request,
                                                                 http::HeaderMap wire_headers,
                                                                 std::optional<transport::AttemptSink> sink) const;

  const NativeFamilyCodec& codec_;  // static data of the family
  std::shared_ptr<const transport::WireEndpoint> endpoint_;
};

// Provider id "anthropic", extension key "anthropic".
class AnthropicBackend final : public NativeFamilyBackend {
 public:
  explicit AnthropicBackend(std::shared_ptr<const transport::WireEndpoint> endpoint);
};

// Provider id "ollama", extension key "ollama".
class OllamaBackend final : public NativeFamilyBackend {
 public:
  explicit OllamaBackend(std::shared_ptr<const transport::WireEndpoint> endpoint);
};

}  // namespace korvel::codecs
