/*
 * Fills a TransportRequest from a chat request and gives TypedBackend its two default operations.
 * complete_qualified refuses outright, and complete_keeping_body runs complete and wraps its
 * answer with no kept body.
 */
#include "korvel/transport/provider_interfaces.h"

#include <utility>

#include "korvel/transport/messages.h"

namespace korvel::transport {

TransportRequest build_transport_request(const contract::ChatRequestV1& request, json::Value body,
                                         http::HeaderMap wire_headers, std::optional<AttemptSink> attempt_sink) {
  // The model and metadata texts are copied from the const request; the body, wire headers and
  // attempt sink, taken by value, are moved in.
  TransportRequest out;
  out.wire_headers = std::move(wire_headers);
  out.model = request.model;
  out.session_id = request.metadata.session_id;
  out.virtual_key_id = request.metadata.virtual_key_id;
  out.subject_id = request.metadata.subject_id;
  out.group_id = request.metadata.group_id;
  out.route = request.metadata.route;
  out.body = std::move(body);
  out.attempt_sink = std::move(attempt_sink);
  return out;
}

Task<ProviderResult<QualifiedChatResponse>> TypedBackend::complete_qualified(contract::ChatRequestV1,
                                                                             http::HeaderMap) const {
  // The failure comes only when the task is first resumed, and nothing is sent; the request and
  // headers are ignored.
  co_return fail(ProviderError::invalid_request(std::string(msg::kQualifiedUnsupported)));
}

namespace {

Task<ProviderResult<ChatResponseWithBody>> without_body(Task<ProviderResult<contract::ChatResponseV1>> completion) {
  ProviderResult<contract::ChatResponseV1> response = co_await std::move(completion);
  // A failure passes through unchanged. A success gets an empty native_key and body, which
  // ChatResponseWithBody treats as no kept body.
  if (!response.ok()) co_return fail(std::move(response).error());
  co_return ChatResponseWithBody{.response = std::move(response).value(), .native_key = {}, .body = {}};
}

}  // namespace

Task<ProviderResult<ChatResponseWithBody>> TypedBackend::complete_keeping_body(const contract::ChatRequestV1& request,
                                                                               http::HeaderMap wire_headers) const {
  // complete() takes its copy of the request now; its task starts later.
  return without_body(complete(request, std::move(wire_headers)));
}

}  // namespace korvel::transport
