#include "korvel/codecs/responses_backend.h"

#include <utility>

#include "korvel/codecs/responses.h"
#include "korvel/codecs/responses_fold.h"
#include "korvel/transport/cache_observation.h"

namespace korvel::codecs {

using transport::ProviderError;
using transport::ProviderResult;
using transport::Task;

ResponsesBackend::ResponsesBackend(std::string provider, std::shared_ptr<const transport::WireEndpoint> endpoint,
                                   bool codex)
    : provider_(std::move(provider)), endpoint_(std::move(endpoint)), codex_(codex) {}

Task<ProviderResult<transport::EventStream>> ResponsesBackend::stream_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<json::Value> body = encode_responses_request(request, codex_);
  if (!body.ok()) co_return fail(std::move(body).error());
  transport::TransportRequest prepared = transport::build_transport_request(
      request, std::move(body).value(), std::move(wire_headers), std::move(sink));
  ProviderResult<transport::ByteStream> bytes = co_await endpoint_->stream(std::move(prepared));
  if (!bytes.ok()) co_return fail(std::move(bytes).error());
  co_return transport::wrap_event_stream(std::move(bytes).value(), std::move(request.model),
                                         &new_responses_stream_decoder);
}

Task<ProviderResult<contract::ChatResponseV1>> ResponsesBackend::complete_body(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  if (codex_) {
    ProviderResult<transport::EventStream> opened =
        co_await stream_body(std::move(request), std::move(wire_headers), std::move(sink));
    if (!opened.ok()) co_return fail(std::move(opened).error());
    co_return co_await fold_codex_stream(std::move(opened).value());
  }

  ProviderResult<json::Value> body = encode_responses_request(request, false);
  if (!body.ok()) co_return fail(std::move(body).error());
  transport::TransportRequest prepared = transport::build_transport_request(
      request, std::move(body).value(), std::move(wire_headers), std::move(sink));
  ProviderResult<transport::WireResponse> answer = co_await endpoint_->complete(std::move(prepared));
  if (!answer.ok()) co_return fail(std::move(answer).error());
  transport::WireResponse& wire = answer.value();
  ProviderResult<contract::ChatResponseV1> decoded =
      decode_responses_response(wire.body.root(), wire.usage, request.model, request.include_native_response);
  if (!decoded.ok()) co_return fail(std::move(decoded).error());
  contract::ChatResponseV1 response = std::move(decoded).value();
  response.usage.attempts = wire.attempts;
  co_return response;
}

Task<ProviderResult<contract::ChatResponseV1>> ResponsesBackend::complete(contract::ChatRequestV1 request,
                                                                          http::HeaderMap wire_headers) const {
  return complete_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::EventStream>> ResponsesBackend::stream(contract::ChatRequestV1 request,
                                                                      http::HeaderMap wire_headers) const {
  return stream_body(std::move(request), std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<contract::ChatResponseV1>> ResponsesBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return complete_body(std::move(request), std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<transport::EventStream>> ResponsesBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(std::move(request), std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
