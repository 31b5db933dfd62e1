// ResponsesBackend: the typed backend of OpenAI Responses and of its ChatGPT
// Codex flavour.
//
// The backend is immutable after construction and shared (std::shared_ptr)
// by the provider handle and all its calls in flight; it takes no lock. Each
// operation validates and encodes the request when called and returns a
// not-yet-started task owning the encoded request and referring to the
// backend: the caller keeps the backend alive until the task has finished.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/contract/response.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

class ResponsesBackend final : public transport::TypedBackend {
 public:
  // `provider` is the configured provider name (the provider id); `codex`
  // selects the ChatGPT Codex flavour.
  ResponsesBackend(std::string provider, std::shared_ptr<const transport::WireEndpoint> endpoint, bool codex);

  std::string_view provider_id() const override { return provider_; }
  bool codex() const noexcept { return codex_; }

  // Plain: encoding (which validates), one buffered WireEndpoint call,
  // decoding; extensions["openai_responses"] dropped when
  // include_native_response is false; usage.attempts the transport's attempt
  // count, the outcome as the response's status gave it. Codex: the stream
  // operation's events folded by CodexStreamAggregate (the endpoint's
  // buffered call is never made); the first error item fails the call.
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  // Plain: complete up to the decoding, with the native body (when asked
  // for) kept in its document instead of copied into extensions. Codex: the
  // interface's default (complete; the fold has no body to keep).
  transport::Task<transport::ProviderResult<transport::ChatResponseWithBody>> complete_keeping_body(
      const contract::ChatRequestV1& request, http::HeaderMap wire_headers) const override;
  // Encoding in the backend's flavour, the opened byte stream, then the
  // Responses stream decoder over it inside wrap_event_stream.
  transport::Task<transport::ProviderResult<transport::EventStream>> stream(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;

 private:
  // Preparing, then complete_family_request, stream_family_request or the
  // fold (plain functions, see complete_family_request); `request` is spent.
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_body(
      contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_body(
      contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const;

  std::string provider_;
  std::shared_ptr<const transport::WireEndpoint> endpoint_;
  bool codex_;
};

}  // namespace korvel::codecs
