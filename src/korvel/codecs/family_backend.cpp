/*
 * Runs the call sequence shared by family backends: the FamilyCodec's encoder turns the chat
 * request into a transport request, the WireEndpoint sends it, and the codec's decoder or stream
 * decoder reads the answer. The public entry points are plain functions that consume the prepared
 * request and model name, then return a not-yet-started coroutine holding only the endpoint's task
 * and what reading the answer needs. A buffered answer goes through one of three readers:
 * decode_answer, decode_keeping_body (which hands the body's document on instead of copying it) or
 * qualify_answer (which adds the usage check). FamilyBackend's operations prepare first, then
 * start the call.
 */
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
  // The encoded body, headers and optional sink are moved into the transport request; the chat
  // request itself is only read.
  return transport::build_transport_request(request, std::move(body), std::move(wire_headers), std::move(sink));
}

namespace {

// The decoded response of a buffered answer, attempts and outcome set.
ProviderResult<contract::ChatResponseV1> decode_answer(const FamilyCodec& codec, transport::WireResponse& wire,
                                                       std::string_view request_model, bool include_native_response) {
  // The decoder reads through an element of the wire answer's document; with
  // include_native_response false it makes no copy of the body.
  ProviderResult<contract::ChatResponseV1> decoded =
      codec.decode(wire.body.root(), wire.usage, request_model, include_native_response);
  // A failed decode is returned as is, with no attempts or outcome set.
  if (!decoded.ok()) return decoded;
  // Attempts come from the transport answer, since the body cannot report how many attempts the
  // call took.
  decoded->usage.attempts = wire.attempts;
  // A codec with keeps_decoded_outcome keeps the outcome its decoder read from the body; every
  // other family reports "success", as only a successful decode reaches this line.
  if (!codec.keeps_decoded_outcome) decoded->usage.outcome = "success";
  return decoded;
}

// decode_answer without the copy of the body: the body is handed on in its
// document when the request asked for it.
ProviderResult<transport::ChatResponseWithBody> decode_keeping_body(const FamilyCodec& codec,
                                                                   transport::WireResponse& wire,
                                                                   std::string_view request_model,
                                                                   bool include_native_response) {
  // keep_native is forced false so the decoder copies nothing; the body itself is moved out below
  // when asked for.
  ProviderResult<contract::ChatResponseV1> decoded = decode_answer(codec, wire, request_model, false);
  if (!decoded.ok()) return fail(std::move(decoded).error());
  transport::ChatResponseWithBody out{.response = std::move(decoded).value(), .native_key = {}, .body = {}};
  // Without include_native_response, native_key and body stay empty and the body is dropped along
  // with the wire answer.
  if (include_native_response) {
    out.native_key = codec.extension_key;
    // The move comes only after decode_answer has finished reading through wire.body.root().
    out.body = std::move(wire.body);
  }
  return out;
}

// decode_answer after the strict usage check of the body.
ProviderResult<transport::QualifiedChatResponse> qualify_answer(const FamilyCodec& codec, transport::WireResponse& wire,
                                                                std::string_view request_model,
                                                                bool include_native_response) {
  // The check reads the raw body before decoding; nullopt means the body's usage is consistent.
  std::optional<metering::ChatUsageVerdict> verdict = metering::check_chat_usage_consistency(wire.body.root());
  ProviderResult<contract::ChatResponseV1> decoded = decode_answer(codec, wire, request_model, include_native_response);
  // Only a decode failure fails the call; a usage verdict never does.
  if (!decoded.ok()) return fail(std::move(decoded).error());
  transport::QualifiedChatResponse qualified{.response = std::move(decoded).value(), .usage_check = {}};
  if (verdict) {
    qualified.usage_check = std::move(*verdict);
  } else {
    // Consistent usage is reported as a copy of the decoded usage, including the attempts and
    // outcome decode_answer set.
    qualified.usage_check = qualified.response.usage;
  }
  return qualified;
}

// The signature shared by the three buffered readers, so a single await_answer template serves all
// of them.
template <class T>
using AnswerReader = ProviderResult<T> (*)(const FamilyCodec& codec, transport::WireResponse& wire,
                                           std::string_view request_model, bool include_native_response);

// The coroutines keep only the endpoint's task, its answer and what reading
// the answer needs across the suspension; the work after it is a plain
// function's.
template <class T, AnswerReader<T> read>
Task<ProviderResult<T>> await_answer(const FamilyCodec& codec, Task<ProviderResult<transport::WireResponse>> call,
                                     std::string request_model, bool include_native_response) {
  // Suspends until the buffered answer arrives; the endpoint's task first starts here.
  ProviderResult<transport::WireResponse> answer = co_await std::move(call);
  // A transport failure is passed on without any decoding.
  if (!answer.ok()) co_return fail(std::move(answer).error());
  // answer stays in this frame while read runs, so elements of its document remain valid during
  // decoding; read may move the body out of it.
  co_return read(codec, answer.value(), request_model, include_native_response);
}

// Takes prepared and request_model by reference from the entry point's parameters and spends both
// before returning, so the returned task holds the endpoint's task and the moved model, not the
// transport request.
template <class T, AnswerReader<T> read>
Task<ProviderResult<T>> start_buffered(const FamilyCodec& codec, const transport::WireEndpoint& endpoint,
                                       ProviderResult<transport::TransportRequest>& prepared,
                                       std::string& request_model, bool include_native_response) {
  // A failed preparation becomes the task's result; the endpoint is never called, so nothing is
  // sent.
  if (!prepared.ok()) return transport::failed_call<T>(std::move(prepared).error());
  // endpoint.complete is called now and consumes the transport request, but its task is only
  // awaited inside await_answer.
  return await_answer<T, read>(codec, endpoint.complete(std::move(prepared).value()), std::move(request_model),
                               include_native_response);
}

// decoder is a plain function pointer, kept in the frame by value with the endpoint's task and the
// model.
Task<ProviderResult<transport::EventStream>> await_stream(FamilyStreamDecoder decoder,
                                                          Task<ProviderResult<transport::ByteStream>> call,
                                                          std::string request_model) {
  ProviderResult<transport::ByteStream> bytes = co_await std::move(call);
  // A stream that fails to open yields an error and no decoder is built.
  if (!bytes.ok()) co_return fail(std::move(bytes).error());
  // The decoder is built over the opened bytes inside wrap_event_stream; the model is moved on
  // because the stream does not name it.
  co_return transport::wrap_event_stream(std::move(bytes).value(), std::move(request_model), decoder);
}

}  // namespace

Task<ProviderResult<contract::ChatResponseV1>> complete_family_request(
    const FamilyCodec& codec, const transport::WireEndpoint& endpoint,
    ProviderResult<transport::TransportRequest> prepared, std::string request_model, bool include_native_response) {
  // Forwards this function's by-value parameters, which start_buffered consumes before returning.
  return start_buffered<contract::ChatResponseV1, &decode_answer>(codec, endpoint, prepared, request_model,
                                                                  include_native_response);
}

Task<ProviderResult<transport::ChatResponseWithBody>> complete_family_request_keeping_body(
    const FamilyCodec& codec, const transport::WireEndpoint& endpoint,
    ProviderResult<transport::TransportRequest> prepared, std::string request_model, bool include_native_response) {
  // decode_keeping_body reads the answer, so the native body moves into the result instead of
  // being copied into extensions.
  return start_buffered<transport::ChatResponseWithBody, &decode_keeping_body>(codec, endpoint, prepared, request_model,
                                                                              include_native_response);
}

Task<ProviderResult<transport::QualifiedChatResponse>> complete_family_request_qualified(
    const FamilyCodec& codec, const transport::WireEndpoint& endpoint,
    ProviderResult<transport::TransportRequest> prepared, std::string request_model, bool include_native_response) {
  // qualify_answer runs the usage check on the raw body before decoding it.
  return start_buffered<transport::QualifiedChatResponse, &qualify_answer>(codec, endpoint, prepared, request_model,
                                                                          include_native_response);
}

FamilyStreamDecoder stream_decoder_for(const FamilyCodec& codec, const contract::ChatRequestV1& request) {
  // Only codecs that set asks_several_choices can switch to the choice-zero decoder; for the
  // others the check is skipped.
  if (codec.asks_several_choices != nullptr && codec.asks_several_choices(request)) {
    return codec.new_choice_zero_stream_decoder;
  }
  return codec.new_stream_decoder;
}

Task<ProviderResult<transport::EventStream>> stream_family_request(
    FamilyStreamDecoder decoder, const transport::WireEndpoint& endpoint,
    ProviderResult<transport::TransportRequest> prepared, std::string request_model) {
  // As in start_buffered, a failed preparation gives an already-failed task and endpoint.stream is
  // never called.
  if (!prepared.ok()) return transport::failed_call<transport::EventStream>(std::move(prepared).error());
  // endpoint.stream is called now and consumes the transport request; the byte stream is only
  // awaited in await_stream.
  return await_stream(decoder, endpoint.stream(std::move(prepared).value()), std::move(request_model));
}

// codec_ is kept by reference, so the FamilyCodec must outlive the backend; the endpoint pointer
// is shared.
FamilyBackend::FamilyBackend(const FamilyCodec& codec, std::shared_ptr<const transport::WireEndpoint> endpoint)
    : codec_(codec), endpoint_(std::move(endpoint)) {}

// Takes request by reference: the caller's by-value parameter may die once this returns, because
// the task keeps nothing of it.
Task<ProviderResult<contract::ChatResponseV1>> FamilyBackend::complete_body(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  // Preparation reads request before request.model is moved out in the next statement; swapping
  // the two would encode a moved-from model.
  ProviderResult<transport::TransportRequest> prepared =
      prepare_family_request(codec_, request, std::move(wire_headers), std::move(sink));
  return complete_family_request(codec_, *endpoint_, std::move(prepared), std::move(request.model),
                                 request.include_native_response);
}

Task<ProviderResult<transport::EventStream>> FamilyBackend::stream_body(
    contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const {
  ProviderResult<transport::TransportRequest> prepared =
      prepare_family_request(codec_, request, std::move(wire_headers), std::move(sink));
  // The decoder is chosen while request is still whole, before its model is moved out below.
  const FamilyStreamDecoder decoder = stream_decoder_for(codec_, request);
  return stream_family_request(decoder, *endpoint_, std::move(prepared), std::move(request.model));
}

Task<ProviderResult<contract::ChatResponseV1>> FamilyBackend::complete(contract::ChatRequestV1 request,
                                                                       http::HeaderMap wire_headers) const {
  // The by-value request is spent by complete_body; no sink is attached.
  return complete_body(request, std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<transport::ChatResponseWithBody>> FamilyBackend::complete_keeping_body(
    const contract::ChatRequestV1& request, http::HeaderMap wire_headers) const {
  ProviderResult<transport::TransportRequest> prepared =
      prepare_family_request(codec_, request, std::move(wire_headers), std::nullopt);
  // request is a const reference here, so the model is copied into the task rather than moved.
  return complete_family_request_keeping_body(codec_, *endpoint_, std::move(prepared), request.model,
                                              request.include_native_response);
}

Task<ProviderResult<transport::EventStream>> FamilyBackend::stream(contract::ChatRequestV1 request,
                                                                   http::HeaderMap wire_headers) const {
  // The streamed counterpart of complete, also without a sink.
  return stream_body(request, std::move(wire_headers), std::nullopt);
}

Task<ProviderResult<contract::ChatResponseV1>> FamilyBackend::complete_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  // The sink is moved into the transport request by prepare_family_request.
  return complete_body(request, std::move(wire_headers), std::move(sink));
}

Task<ProviderResult<transport::EventStream>> FamilyBackend::stream_with_attempt_sink(
    contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const {
  // As complete_with_attempt_sink, but on the streamed path.
  return stream_body(request, std::move(wire_headers), std::move(sink));
}

}  // namespace korvel::codecs
