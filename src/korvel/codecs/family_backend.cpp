#include "korvel/codecs/family_backend.h"

#include <utility>

#include "korvel/transport/cache_observation.h"

namespace korvel::codecs {

using transport::ProviderError;
using transport::ProviderResult;
using transport::Task;

ProviderResult<transport::TransportRequest> prepare_family_request(const FamilyCodec& codec,
                                                                   const contract::ChatRequestV1& request,
                                                                   http::HeaderMap wire_headers,
                                                                   std::optional<transport::AttemptSink> sink) {
  // The encoder validates the request first thing.
  json::Value body = KORVEL_TRY(codec.encode(request));
  return transport::build_transport_request(request, std::move(body), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<FamilyCompletion>> complete_family_request(const FamilyCodec& codec,
                                                               const transport::WireEndpoint& endpoint,
                                                               transport::TransportRequest prepared,
                                                               std::string request_model, bool include_native_response,
                                                               bool check_chat_usage) {
  ProviderResult<transport::WireResponse> answer = co_await endpoint.complete(std::move(prepared));
  if (!answer.ok()) co_return fail(std::move(answer).error());
  transport::WireResponse& wire = answer.value();

  FamilyCompletion out;
  if (check_chat_usage) out.usage_verdict = metering::check_chat_usage_consistency(wire.body.root());
  ProviderResult<contract::ChatResponseV1> decoded =
      codec.decode(wire.body.root(), wire.usage, request_model, include_native_response);
  if (!decoded.ok()) co_return fail(std::move(decoded).error());
  out.response = std::move(decoded).value();
  out.response.usage.attempts = wire.attempts;
  if (!codec.keeps_decoded_outcome) out.response.usage.outcome = "success";
  co_return out;
}

Task<ProviderResult<transport::EventStream>> stream_family_request(const FamilyCodec& codec,
                                                                   const transport::WireEndpoint& endpoint,
                                                                   transport::TransportRequest prepared,
                                                                   std::string request_model) {
  ProviderResult<transport::ByteStream> bytes = co_await endpoint.stream(std::move(prepared));
  if (!bytes.ok()) co_return fail(std::move(bytes).error());
  co_return transport::wrap_event_stream(std::move(bytes).value(), std::move(request_model), codec.new_stream_decoder);
}

FamilyBackend::FamilyBackend(const FamilyCodec& codec, std::shared_ptr<const transport::WireEndpoint> endpoint)
    : codec_(codec), endpoint_(std::move(endpoint)) {}

Task<ProviderResult<contract::ChatResponseV1>> FamilyBackend::complete_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared =
      prepare_family_request(codec_, request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  ProviderResult<FamilyCompletion> out =
      co_await complete_family_request(codec_, *endpoint_, std::move(prepared).value(), std::move(request.model),
                                       request.include_native_response, false);
  if (!out.ok()) co_return fail(std::move(out).error());
  co_return std::move(out.value().response);
}

Task<ProviderResult<transport::EventStream>> FamilyBackend::stream_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared =
      prepare_family_request(codec_, request, std::move(wire_headers), std::move(sink));
  if (!prepared.ok()) co_return fail(std::move(prepared).error());
  co_return co_await stream_family_request(codec_, *endpoint_, std::move(prepared).value(), std::move(request.model));
}

Task<ProviderResult<contract::ChatResponseV1>> FamilyBackend::complete(contract::ChatRequestV1 request,
                                                                       http::HeaderMap wire_headers) const {
  return complete_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::EventStream>> FamilyBackend::stream(contract::ChatRequestV1 request,
                                                                   http::HeaderMap wire_headers) const {
  return stream_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<contract::ChatResponseV1>> FamilyBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return complete_body(std::move(request), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<transport::EventStream>> FamilyBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(std::move(request), std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
