// The call sequence every typed backend shares: validation, the family's
// encoding, one WireEndpoint call, the family's decoding (buffered) or its
// stream decoder behind the call's cache observation (streamed).
//
// A family supplies a FamilyCodec (static data: its functions and keys),
// defined at the end of its codec file.
//
// Every family <f> has the same files. <f>.h declares, under the banners
// request, buffered response and stream: encode_<f>_request and its element
// conversions; decode_<f>_response and map_<f>_finish_reason; the stream's
// <F>StreamState, its payload step decode_<f>_stream_payload (Ollama's is
// decode_ollama_stream_line: an NDJSON line is the payload) and
// new_<f>_stream_decoder; last, the family's FamilyCodec. <f>.cpp holds the
// encoder, the buffered decoder and the FamilyCodec; <f>_stream.cpp the
// payload step and <F>StreamFamily, the DecoderFamily (stream_frame.h) the
// stream's DecoderFrame runs with. A payload step that dispatches on the
// event type does so through a table of handlers. (Chat Completions' files
// are chat_completions*, its functions say chat.)
//
// Families with nothing of their own are a FamilyBackend over their codec.
// The two with rules of their own have a backend file each, calling the
// free functions around those rules: chat_backend (the Kimi K3 rewrite and
// qualified complete) and responses_backend (the Codex flavour, whose
// buffered calls are folded from its stream by responses_fold).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// What distinguishes one family in the shared sequence.
struct FamilyCodec {
  // The fixed provider id; empty for families whose provider name is configured.
  std::string_view provider_id;
  // Key under ChatResponseV1::extensions of the native response.
  std::string_view extension_key;
  transport::ProviderResult<json::Value> (*encode)(const contract::ChatRequestV1& request);
  // Reads the 2xx body (an element of the wire answer's document); keeps a
  // copy of it under extension_key only when asked to.
  transport::ProviderResult<contract::ChatResponseV1> (*decode)(json::Element body, const metering::ParsedUsage& usage,
                                                                std::string_view request_model, bool keep_native);
  transport::EventStream (*new_stream_decoder)(transport::ByteStream inner, std::string request_model);
  // A family whose requests can ask for several answers (nullptr for the
  // others): whether `request` does, and the decoder its stream then takes,
  // which gives choice 0's events and no other's.
  bool (*asks_several_choices)(const contract::ChatRequestV1& request) = nullptr;
  transport::EventStream (*new_choice_zero_stream_decoder)(transport::ByteStream inner,
                                                           std::string request_model) = nullptr;
  // Whether a buffered call keeps the outcome its decoder read from the body
  // (Responses' "status") instead of "success".
  bool keeps_decoded_outcome = false;
};

// Encodes `request` as the call's transport request. Every family's encoder
// validates the request first: an invalid one fails as invalid_request with
// the validator's message, and nothing is sent.
transport::ProviderResult<transport::TransportRequest> prepare_family_request(
    const FamilyCodec& codec, const contract::ChatRequestV1& request, http::HeaderMap wire_headers,
    std::optional<transport::AttemptSink> sink);

// The buffered and streamed calls of a prepared request. They are plain
// functions, not coroutines: each makes the endpoint's task at once (an
// endpoint sends nothing before its task is first resumed) and returns the
// not-yet-started task that awaits it, so that task keeps neither the chat
// request nor the transport request in its frame. A failed `prepared` is the
// task's result, and nothing is sent. The task refers to `codec` (static)
// and `endpoint`, which the caller keeps alive until it finishes.

// One buffered call, then decoding: extensions[extension_key] is dropped
// unless `include_native_response`; usage.attempts is the transport's
// attempt count and usage.outcome "success" (unless the codec keeps the
// decoded one).
transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_family_request(
    const FamilyCodec& codec, const transport::WireEndpoint& endpoint,
    transport::ProviderResult<transport::TransportRequest> prepared, std::string request_model,
    bool include_native_response);

// complete_family_request with the native body (when asked for) kept in its
// document instead of copied into extensions.
transport::Task<transport::ProviderResult<transport::ChatResponseWithBody>> complete_family_request_keeping_body(
    const FamilyCodec& codec, const transport::WireEndpoint& endpoint,
    transport::ProviderResult<transport::TransportRequest> prepared, std::string request_model,
    bool include_native_response);

// complete_family_request plus the strict check of the native body's usage,
// run before decoding: a copy of the finished usage when consistent, else
// the verdict. The verdict never fails the call.
transport::Task<transport::ProviderResult<transport::QualifiedChatResponse>> complete_family_request_qualified(
    const FamilyCodec& codec, const transport::WireEndpoint& endpoint,
    transport::ProviderResult<transport::TransportRequest> prepared, std::string request_model,
    bool include_native_response);

// A stream decoder constructor of a FamilyCodec.
using FamilyStreamDecoder = transport::EventStream (*)(transport::ByteStream inner, std::string request_model);

// The decoder `request`'s stream takes: the codec's new_choice_zero_stream_decoder
// when the request asks for several answers, else its new_stream_decoder.
FamilyStreamDecoder stream_decoder_for(const FamilyCodec& codec, const contract::ChatRequestV1& request);

// Opens the byte stream and returns `decoder` over it inside
// wrap_event_stream; `request_model` names what the stream does not.
transport::Task<transport::ProviderResult<transport::EventStream>> stream_family_request(
    FamilyStreamDecoder decoder, const transport::WireEndpoint& endpoint,
    transport::ProviderResult<transport::TransportRequest> prepared, std::string request_model);

// The typed backend of a family whose calls are the shared sequence and
// nothing more. Immutable after construction and shared (std::shared_ptr)
// by the provider handle and all its calls in flight; it takes no lock. Each
// operation validates and encodes the request when called and returns a
// not-yet-started task owning the encoded request and referring to the
// backend: the caller keeps the backend alive until the task has finished.
// complete_qualified keeps the interface's default (refused, nothing sent).
class FamilyBackend final : public transport::TypedBackend {
 public:
  // `codec` is static data of the family and outlives the backend.
  FamilyBackend(const FamilyCodec& codec, std::shared_ptr<const transport::WireEndpoint> endpoint);

  std::string_view provider_id() const override { return codec_.provider_id; }

  // prepare_family_request then complete_family_request (no usage check).
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  // prepare_family_request then stream_family_request.
  transport::Task<transport::ProviderResult<transport::EventStream>> stream(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers) const override;
  // prepare_family_request then complete_family_request_keeping_body.
  transport::Task<transport::ProviderResult<transport::ChatResponseWithBody>> complete_keeping_body(
      const contract::ChatRequestV1& request, http::HeaderMap wire_headers) const override;
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, transport::AttemptSink sink) const override;

 private:
  // Plain functions (see complete_family_request); `request` is spent.
  transport::Task<transport::ProviderResult<contract::ChatResponseV1>> complete_body(
      contract::ChatRequestV1& request, http::HeaderMap wire_headers, std::optional<transport::AttemptSink> sink) const;
  transport::Task<transport::ProviderResult<transport::EventStream>> stream_body(
      contract::ChatRequestV1& request, http::HeaderMap wire_headers,
      std::optional<transport::AttemptSink> sink) const;

  const FamilyCodec& codec_;  // static data of the family
  std::shared_ptr<const transport::WireEndpoint> endpoint_;
};

}  // namespace korvel::codecs
