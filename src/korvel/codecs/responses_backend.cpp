/*
 * Every public operation runs through two private bodies. stream_body encodes the request in the
 * backend's flavour and hands the prepared request to stream_family_request with the codec's
 * stream decoder. complete_body either folds that stream for Codex, or encodes the plain flavour
 * and makes one buffered call through complete_family_request. The public operations differ only
 * in whether an attempt sink is passed; each takes the request by value so the bodies can spend
 * it.
 */
#include "korvel/codecs/responses_backend.h"

#include <utility>

#include "korvel/codecs/responses.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/responses_fold.h"
#include "korvel/transport/cache_observation.h"

namespace korvel::codecs {

using transport::ProviderError;
using transport::ProviderResult;
using transport::Task;

namespace {

// Encoding in the given flavour (which validates), then the transport request.
ProviderResult<transport::TransportRequest> prepare_responses_request(const contract::ChatRequestV1& request,
                                                                      bool codex, http::HeaderMap wire_headers,
                                                                      std::optional<transport::AttemptSink> sink) {
  // An encoding or validation failure returns here as the error, before any transport request is
  // built.
  json::Value body = KORVEL_TRY(encode_responses_request(request, codex));
  return transport::build_transport_request(request, std::move(body), std::move(wire_headers), std::move(sink));
}

}  // namespace

ResponsesBackend::ResponsesBackend(std::string provider, std::shared_ptr<const transport::WireEndpoint> endpoint,
                                   bool codex)
    : provider_(std::move(provider)), endpoint_(std::move(endpoint)), codex_(codex) {}

Task<ProviderResult<transport::EventStream>> ResponsesBackend::stream_body(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  // Preparation runs when stream is called, not when the task starts; an error stays inside
  // `prepared` and is passed on rather than returned early.
  ProviderResult<transport::TransportRequest> prepared =
      prepare_responses_request(request, codex_, std::move(wire_headers), std::move(sink));
  // The model is moved out only after encoding has read the whole request.
  return stream_family_request(kResponsesCodec.new_stream_decoder, *endpoint_, std::move(prepared),
                               std::move(request.model));
}

Task<ProviderResult<contract::ChatResponseV1>> ResponsesBackend::complete_body(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  // The Codex flavour folds the stream body's task, so the endpoint's buffered call is never made
  // and the sink reaches the stream.
  if (codex_) return fold_codex_stream(stream_body(request, std::move(wire_headers), std::move(sink)));
  // The literal false is correct here because codex_ was just found false.
  ProviderResult<transport::TransportRequest> prepared =
      prepare_responses_request(request, false, std::move(wire_headers), std::move(sink));
  // include_native_response decides whether the decoded native body is kept under the response's
  // extensions.
  return complete_family_request(kResponsesCodec, *endpoint_, std::move(prepared), std::move(request.model),
                                 request.include_native_response);
}

Task<ProviderResult<contract::ChatResponseV1>> ResponsesBackend::complete(contract::ChatRequestV1 request,
                                                                          http::HeaderMap wire_headers) const {
  // The by-value `request` is this call's own copy, which complete_body may spend.
  return complete_body(request, std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::ChatResponseWithBody>> ResponsesBackend::complete_keeping_body(
    const contract::ChatRequestV1& request, http::HeaderMap wire_headers) const {
  // A Codex response comes from a fold that has no body to keep, so the interface's default is
  // used.
  if (codex_) return TypedBackend::complete_keeping_body(request, std::move(wire_headers));
  ProviderResult<transport::TransportRequest> prepared =
      prepare_responses_request(request, false, std::move(wire_headers), std::nullopt);
  // `request` is const here, so the model is copied rather than moved.
  return complete_family_request_keeping_body(kResponsesCodec, *endpoint_, std::move(prepared), request.model,
                                              request.include_native_response);
}

Task<ProviderResult<transport::EventStream>> ResponsesBackend::stream(contract::ChatRequestV1 request,
                                                                      http::HeaderMap wire_headers) const {
  return stream_body(request, std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<contract::ChatResponseV1>> ResponsesBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return complete_body(request, std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<transport::EventStream>> ResponsesBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(request, std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
