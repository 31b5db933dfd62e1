// GeminiBackend: the typed backend of the Gemini generateContent family.
//
// Immutable after construction and shared (std::shared_ptr) by the provider
// handle and all its calls in flight; it takes no lock. Each operation
// returns a not-yet-started task owning its arguments and referring to the
// backend: the caller keeps the backend alive until the task has finished.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "korvel/transport/wire.h"

namespace korvel::codecs {

class GeminiBackend final : public transport::TypedBackend {
 public:
  explicit GeminiBackend(std::shared_ptr<const transport::WireEndpoint> endpoint);

  std::string_view provider_id() const override { return "gemini"; }

  // Validation, encoding, one WireEndpoint call, decoding;
  // extensions["gemini"] is dropped when include_native_response is false; the decoded
  // reasoning under "reasoning" always stays;
  // usage.attempts is the transport's attempt count, outcome "success".
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  // The same up to the opened byte stream, then the Gemini generateContent stream decoder
  // over it inside the cache-observation wrapper (the request's model names
  // the response where the stream does not).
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

  std::shared_ptr<const transport::WireEndpoint> endpoint_;
};

}  // namespace korvel::codecs
