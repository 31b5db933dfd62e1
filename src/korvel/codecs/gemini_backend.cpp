#include "korvel/codecs/gemini_backend.h"

#include <utility>

#include "korvel/codecs/gemini.h"
#include "korvel/contract/validate.h"
#include "korvel/transport/cache_observation.h"

namespace korvel::codecs {

using transport::ProviderError;
using transport::ProviderResult;
using transport::Task;

GeminiBackend::GeminiBackend(std::shared_ptr<const transport::WireEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}

ProviderResult<transport::TransportRequest> GeminiBackend::prepare(const contract::ChatRequestV1& request,
                                                              http::HeaderMap wire_headers,
                                                              std::optional<transport::AttemptSink> sink) const {
  if (Status valid = contract::validate_chat_request(request); !valid.ok()) {
    return fail(ProviderError::invalid_request(std::move(valid.error().message)));
  }
  json::Value body = KORVEL_TRY(encode_gemini_request(request));
  return transport::build_transport_request(request, std::move(body), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<contract::ChatResponseV1>> GeminiBackend::complete_body(contract::ChatRequestV1 request,
                                                                       http::HeaderMap wire_headers,
                                                                       std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  ProviderResult<transport::WireResponse> answer = co_await endpoint_->complete(std::move(prepared).value());
  if (!answer.ok()) co_return fail(std::move(answer).error());
  transport::WireResponse& wire = answer.value();
  ProviderResult<contract::ChatResponseV1> decoded = decode_gemini_response(std::move(wire.body), wire.usage, request.model);
  if (!decoded.ok()) co_return fail(std::move(decoded).error());
  contract::ChatResponseV1 response = std::move(decoded).value();
  if (!request.include_native_response) response.extensions.remove(kGeminiExtensionKey);
  response.usage.attempts = wire.attempts;
  response.usage.outcome = "success";
  co_return response;
}

Task<ProviderResult<transport::EventStream>> GeminiBackend::stream_body(contract::ChatRequestV1 request,
                                                                   http::HeaderMap wire_headers,
                                                                   std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  ProviderResult<transport::ByteStream> bytes = co_await endpoint_->stream(std::move(prepared).value());
  if (!bytes.ok()) co_return fail(std::move(bytes).error());
  co_return transport::wrap_event_stream(std::move(bytes).value(), std::move(request.model), &new_gemini_stream_decoder);
}

Task<ProviderResult<contract::ChatResponseV1>> GeminiBackend::complete(contract::ChatRequestV1 request,
                                                                  http::HeaderMap wire_headers) const {
  return complete_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::EventStream>> GeminiBackend::stream(contract::ChatRequestV1 request,
                                                              http::HeaderMap wire_headers) const {
  return stream_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<contract::ChatResponseV1>> GeminiBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return complete_body(std::move(request), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<transport::EventStream>> GeminiBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(std::move(request), std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
