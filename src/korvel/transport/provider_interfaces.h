// The two interfaces of the provider path and what travels between them.
//
// TypedBackend (one per endpoint family, in the codecs) speaks the neutral
// chat contract; WireEndpoint (one per family, plus the resilience wrapper)
// speaks HTTP. A backend builds a TransportRequest and hands it to its
// endpoint, which answers with a WireResponse (buffered) or a ByteStream of
// ObservedChunk items (streamed).
//
// Implementations are immutable after construction and shared by every
// concurrent call of one provider handle (std::shared_ptr). An operation
// returns a not-yet-started task that owns its arguments and refers to the
// object it was called on: keep the object alive (hold its shared_ptr) until
// the task has finished. Nothing is sent before the task is first resumed;
// dropping it abandons the call. Tasks may run on any runtime worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvel/base/result.h"
#include "korvel/contract/records.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/json/document.h"
#include "korvel/json/value.h"
#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/runtime/http.h"
#include "korvel/transport/attempt_sink.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/stream.h"

namespace korvel::transport {

template <class T>
using ProviderResult = Result<T, ProviderError>;

// The task of a call that fails before anything is sent, for an operation
// that checks and prepares its request as it is called rather than in a
// coroutine of its own.
template <class T>
Task<ProviderResult<T>> failed_call(ProviderError error) {
  co_return fail(std::move(error));
}

// An immutable byte buffer shared by reference count: a response chunk is
// moved in once and then handed along the stream chain without copying.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

  std::string_view view() const noexcept { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// One item of an endpoint's response byte stream.
struct ObservedChunk {
  // Only on the item that closes observation (the chunk with the Chat
  // Completions "data: [DONE]" line, or the end-of-body item), and only when
  // usage was recorded during the attempt.
  std::optional<metering::ParsedUsage> final_usage;
  // On every item once usage has been recorded: the snapshot after this chunk.
  std::optional<metering::ParsedUsage> latest_usage;
  // The chunk as the HTTP client delivered it; empty on the end-of-body item.
  SharedBytes bytes;
  // 1 from a family endpoint; the resilience wrapper sets its attempt number.
  std::uint32_t attempt = 1;
  // The attempt's running cache-read observation after this chunk (the same
  // value as the observation inside final_usage and latest_usage).
  std::optional<metering::CacheReadObservation> cache_read_observation;
  // True on the item that closes observation.
  bool is_final = false;

  friend bool operator==(const ObservedChunk&, const ObservedChunk&) = default;
};

// The observed byte stream of a streamed call: chunks, or a ProviderError.
using ByteStreamItem = ProviderResult<ObservedChunk>;
using ByteStream = BoxedStream<ByteStreamItem>;

// A typed event stream: chat stream events, or a ProviderError item.
using EventStreamItem = ProviderResult<contract::ChatStreamEventV1>;
using EventStream = BoxedStream<EventStreamItem>;

// The success of a buffered WireEndpoint call.
struct WireResponse {
  // The usage read from the body with the family's usage dialect.
  metering::ParsedUsage usage;
  // The 2xx body, read; the document owns its text.
  json::Document body;
  // 1 from a family endpoint; the resilience wrapper sets the attempts made.
  std::uint32_t attempts = 1;
  // The answer's status (200 to 299).
  std::uint16_t http_status = 200;
};

// What a family body hands to its endpoint: one per call, moved in. Copies
// (one per physical attempt) deep-copy everything but the attempt sink,
// whose handles are shared.
struct TransportRequest {
  http::HeaderMap wire_headers;  // the per-call wire headers, unmerged
  std::string model;
  std::optional<std::string> session_id;
  std::optional<std::string> virtual_key_id;
  std::optional<std::string> subject_id;
  std::optional<std::string> group_id;
  std::optional<std::string> route;
  json::Value body;  // the encoded native request body
  std::optional<AttemptSink> attempt_sink;
};

// Copies the model and the first five metadata texts of `request` (absent
// stays absent; the other metadata never travel) and moves in the rest.
TransportRequest build_transport_request(const contract::ChatRequestV1& request, json::Value body,
                                         http::HeaderMap wire_headers,
                                         std::optional<AttemptSink> attempt_sink = std::nullopt);

class WireEndpoint {
 public:
  virtual ~WireEndpoint() = default;

  // The endpoint's name (borrowed from it).
  virtual std::string_view name() const = 0;
  // One buffered call.
  virtual Task<ProviderResult<WireResponse>> complete(TransportRequest request) const = 0;
  // One streamed call: the opened byte stream, or the error that kept it
  // from opening.
  virtual Task<ProviderResult<ByteStream>> stream(TransportRequest request) const = 0;
};

// The result of TypedBackend::complete_qualified: the response exactly as
// complete gives it, and either a copy of its usage (the native usage passed
// the strict check) or the verdict that says why it did not.
struct QualifiedChatResponse {
  contract::ChatResponseV1 response;
  std::variant<metering::UsageV2, metering::ChatUsageVerdict> usage_check;
};

// The result of TypedBackend::complete_keeping_body: the response as
// complete gives it, except that a native body the request asked for stays
// in its parsed document (under extensions[native_key] when written with
// contract::NativeBody{native_key, body.root()}) instead of being copied
// into extensions. Without one, `body` is empty and the response is exactly
// complete's.
struct ChatResponseWithBody {
  contract::ChatResponseV1 response;
  std::string_view native_key;  // static text
  json::Document body;

  contract::NativeBody native() const noexcept { return contract::NativeBody{native_key, body.root()}; }
};

class TypedBackend {
 public:
  virtual ~TypedBackend() = default;

  // The backend's provider id (borrowed from it).
  virtual std::string_view provider_id() const = 0;
  virtual Task<ProviderResult<contract::ChatResponseV1>> complete(contract::ChatRequestV1 request,
                                                                  http::HeaderMap wire_headers) const = 0;
  virtual Task<ProviderResult<EventStream>> stream(contract::ChatRequestV1 request,
                                                   http::HeaderMap wire_headers) const = 0;
  // Default: fails at once with InvalidRequest "qualified buffered usage is
  // unsupported by this typed provider", sending nothing.
  virtual Task<ProviderResult<QualifiedChatResponse>> complete_qualified(contract::ChatRequestV1 request,
                                                                         http::HeaderMap wire_headers) const;
  // For a caller that writes the response out at once. Default: complete,
  // with the native body (if asked for) copied into extensions. `request` is
  // only read during this call, never by the task it returns: a caller on
  // another thread than the one that built the request can keep it and free
  // it there.
  virtual Task<ProviderResult<ChatResponseWithBody>> complete_keeping_body(const contract::ChatRequestV1& request,
                                                                          http::HeaderMap wire_headers) const;
  // As complete and stream, with every physical HTTP attempt reported to
  // `sink`.
  virtual Task<ProviderResult<contract::ChatResponseV1>> complete_with_attempt_sink(
      contract::ChatRequestV1 request, http::HeaderMap wire_headers, AttemptSink sink) const = 0;
  virtual Task<ProviderResult<EventStream>> stream_with_attempt_sink(contract::ChatRequestV1 request,
                                                                     http::HeaderMap wire_headers,
                                                                     AttemptSink sink) const = 0;
};

}  // namespace korvel::transport
