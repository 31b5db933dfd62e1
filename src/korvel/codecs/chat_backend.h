// ChatCompletionsBackend: the typed backend of OpenAI Chat Completions and
// every OpenAI-compatible preset.
//
// Immutable after construction and shared (std::shared_ptr) by the provider
// handle and all its calls in flight; it takes no lock. Each operation
// applies the Kimi K3 rules, validates and encodes the request when called
// and returns a not-yet-started task owning the encoded request and
// referring to the backend: the caller keeps the backend alive until the
// task has finished.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/codecs/family_backend.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

class ChatCompletionsBackend final : public transport::TypedBackend {
 public:
  // `provider` is the configured provider name (a preset's slug for preset
  // providers); it is the provider id and selects the Kimi K3 rules.
  ChatCompletionsBackend(std::string provider, std::shared_ptr<const transport::WireEndpoint> endpoint);

  std::string_view provider_id() const override { return provider_; }

  // Kimi K3 rules, validation, encoding, one WireEndpoint call, decoding;
  // extensions["openai"] is dropped when include_native_response is false;
  // usage.attempts is the transport's attempt count, outcome "success".
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  // The same up to the opened byte stream, then the Chat stream decoder
  // over it inside wrap_event_stream (cache-read observation stamped on
  // usage events; the request's model names what the chunks do not).
  transport::Task<transport::ProviderResult<transport::EventStream>> stream(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  // complete up to the decoding, with the native body (when asked for) kept
  // in its document instead of copied into extensions["openai"].
  transport::Task<transport::ProviderResult<transport::ChatResponseWithBody>> complete_keeping_body(
      const contract::ChatRequestV1& request, http::HeaderMap wire_headers) const override;
  // complete, plus the strict check of the native usage object, run on the
  // body before decoding: a copy of the finished usage when consistent,
  // else the verdict. The verdict never fails the call.
  transport::Task<transport::ProviderResult<transport::QualifiedChatResponse>> complete_qualified(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;

 private:
  // prepare, then complete_family_request or stream_family_request (plain
  // functions); `request` is spent.
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_body(
      contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_body(
      contract::ChatRequestV1& request, http::HeaderMap wire_headers,
      std::optional<transport::AttemptSink> sink) const;
  // Kimi K3 rules applied to `request` in place, then prepare_family_request.
  transport::ProviderResult<transport::TransportRequest> prepare(contract::ChatRequestV1& request,
                                                                 http::HeaderMap wire_headers,
                                                                 std::optional<transport::AttemptSink> sink) const;

  std::string provider_;
  std::shared_ptr<const transport::WireEndpoint> endpoint_;
};

}  // namespace korvel::codecs
