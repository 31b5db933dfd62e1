/*
 * Runs each Chat Completions operation through the shared family call sequence with kChatCodec.
 * The public methods take their request by value and pass it to complete_body or stream_body by
 * reference. Those call prepare, which applies the Kimi K3 rules in place and then encodes, and
 * pass the prepared request and the model to the family function. complete_keeping_body takes a
 * const request, so it copies it only when the Kimi K3 rules would change it. Every task returned
 * is given *endpoint_ as a reference, so the backend must stay alive until the task has finished.
 */
#include "korvel/codecs/chat_backend.h"

#include <utility>

#include "korvel/codecs/chat_completions.h"

namespace korvel::codecs {

using transport::ProviderResult;
using transport::Task;

ChatCompletionsBackend::ChatCompletionsBackend(std::string provider,
                                               std::shared_ptr<const transport::WireEndpoint> endpoint)
    : provider_(std::move(provider)), endpoint_(std::move(endpoint)) {}

ProviderResult<transport::TransportRequest> ChatCompletionsBackend::prepare(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  // A failure here is an effort value the Kimi K3 rules refuse; it is returned before any
  // encoding. On success the request may have had its temperature changed to 1.0, and that change
  // is what gets encoded next.
  KORVEL_TRY(apply_kimi_k3_rules(provider_, request));
  return prepare_family_request(kChatCodec, request, std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<contract::ChatResponseV1>> ChatCompletionsBackend::complete(contract::ChatRequestV1 request,
                                                                                http::HeaderMap wire_headers) const {
  return complete_body(request, std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream(contract::ChatRequestV1 request,
                                                                            http::HeaderMap wire_headers) const {
  return stream_body(request, std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::ChatResponseWithBody>> ChatCompletionsBackend::complete_keeping_body(
    const contract::ChatRequestV1& request, http::HeaderMap wire_headers) const {
  // The Kimi K3 rules change the request (its temperature only): they get a
  // copy of it.
  std::optional<contract::ChatRequestV1> adjusted;
  // The copy is made only for Kimi K3 requests. Any other request is encoded straight from the
  // caller's const reference, with no copy.
  if (kimi_k3_rules_apply(provider_, request)) adjusted.emplace(request);
  ProviderResult<transport::TransportRequest> prepared =
      adjusted ? prepare(*adjusted, std::move(wire_headers), std::nullopt)
               : prepare_family_request(kChatCodec, request, std::move(wire_headers), std::nullopt);
  // `prepared` may hold a failure from the rules, validation or encoding, and is passed on as it
  // is. The model is passed by reference here, not moved, because the request belongs to the
  // caller.
  return complete_family_request_keeping_body(kChatCodec, *endpoint_, std::move(prepared), request.model,
                                              request.include_native_response);
}

Task<ProviderResult<transport::QualifiedChatResponse>> ChatCompletionsBackend::complete_qualified(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers) const {
  // This calls prepare directly instead of complete_body, because the qualified path ends in its
  // own family function.
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::nullopt);
  return complete_family_request_qualified(kChatCodec, *endpoint_, std::move(prepared), std::move(request.model),
                                           request.include_native_response);
}

Task<ProviderResult<contract::ChatResponseV1>> ChatCompletionsBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return complete_body(request, std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  return stream_body(request, std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<contract::ChatResponseV1>> ChatCompletionsBackend::complete_body(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  // prepare encodes the request before the next line moves request.model out. That order is
  // needed: moving the model first would leave an empty model for the encoder to write into the
  // body.
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  return complete_family_request(kChatCodec, *endpoint_, std::move(prepared), std::move(request.model),
                                 request.include_native_response);
}

Task<ProviderResult<transport::EventStream>> ChatCompletionsBackend::stream_body(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared = prepare(request, std::move(wire_headers), std::move(sink));
  // The decoder is chosen from the codec and the request before request.model is moved out on the
  // next line. It must stay in that order in case the choice reads the request.
  const FamilyStreamDecoder decoder = stream_decoder_for(kChatCodec, request);
  return stream_family_request(decoder, *endpoint_, std::move(prepared), std::move(request.model));
}

}  // namespace korvel::codecs
