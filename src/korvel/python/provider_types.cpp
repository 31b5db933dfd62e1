// The classes ProviderRuntime, TypedProvider and TypedEventStreamIter:
// typed-provider handles built from Python, their buffered and streamed
// calls bridged to asyncio, and the stream pump behind each iterator.
//
// Threads. Every entry runs on the calling Python thread with the GIL and
// only checks and prepares; calls and stream pumps run on runtime workers
// and never touch Python (bridge.h says how outcomes come back).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvel/base/thread_annotations.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/contract/reader.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/contract/validate.h"
#include "korvel/python/args.h"
#include "korvel/python/bridge.h"
#include "korvel/python/errors.h"
#include "korvel/python/messages.h"
#include "korvel/python/module.h"
#include "korvel/python/provider_factories.h"
#include "korvel/runtime/sync.h"
#include "korvel/transport/factories.h"
#include "korvel/transport/headers_json.h"

namespace korvel::python {
namespace {

template <std::size_t N>
constexpr Signature signature(const char* display, const std::array<const char*, N>& params, std::size_t required) {
  return Signature{display, std::span<const char* const>(params.data(), N), required};
}

template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

PyObject* text_object(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* allocate(PyObject* type_object) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// =========================================================================
// TypedProvider

struct ProviderState {
  transport::TypedProviderHandle handle;
  std::string name;  // the provider name of every error of its calls
};

struct TypedProviderObject {
  PyObject_HEAD
  ProviderState* state;  // owned
};

ProviderState& state_of(PyObject* self) { return *reinterpret_cast<TypedProviderObject*>(self)->state; }

void typed_provider_dealloc(PyObject* self) {
  delete std::exchange(reinterpret_cast<TypedProviderObject*>(self)->state, nullptr);
  free_object(self);
}

// Wraps a handle into a new TypedProvider; releases it on failure.
PyObject* new_typed_provider_object(transport::TypedProviderHandle handle) {
  PyObject* type = typed_provider_type_object();
  if (!type) return raise_panic("cannot create the TypedProvider class");
  PyObject* self = allocate(type);
  if (!self) return nullptr;
  std::string name(transport::typed_provider_id(handle));
  reinterpret_cast<TypedProviderObject*>(self)->state = new ProviderState{std::move(handle), std::move(name)};
  return self;
}

PyObject* provider_getter(PyObject* self, void*) { return text_object(state_of(self).name); }

// One prepared call: the calling thread's checked work, for the worker.
struct PreparedCall {
  transport::TypedProviderHandle handle;
  contract::ChatRequestV1 request;
  http::HeaderMap wire_headers;
  std::string provider;
};

// The synchronous checks shared by complete_json and stream_json, in
// order; nullopt with the exception raised.
std::optional<PreparedCall> prepare_call(PyObject* self, const Signature& sig, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[2];
  if (!bind_fastcall(sig, args, nargs, kwnames, bound)) return std::nullopt;
  auto request_json = extract_str(bound[0], "request_json");
  if (!request_json) return std::nullopt;
  std::optional<std::string_view> wire_headers_json;
  if (!extract_opt_str(bound[1], "wire_headers_json", wire_headers_json)) return std::nullopt;

  auto headers = transport::parse_headers_json(wire_headers_json);
  if (!headers.ok()) {
    LazyExceptionArgs::value_error_args(std::move(headers).error()).raise();
    return std::nullopt;
  }
  auto request = contract::read_chat_request_json(*request_json);
  if (!request.ok()) {
    LazyExceptionArgs::value_error_args(std::string(msg::kInvalidRequestJson) + request.error().to_string()).raise();
    return std::nullopt;
  }
  if (auto valid = contract::validate_chat_request(*request); !valid.ok()) {
    LazyExceptionArgs::value_error_args(std::string(msg::kInvalidRequest) + valid.error().message).raise();
    return std::nullopt;
  }
  const ProviderState& state = state_of(self);
  return PreparedCall{state.handle, std::move(request).value(), std::move(headers).value(), state.name};
}

BridgeOutcome failed_outcome(LazyExceptionArgs args) { return BridgeOutcome{fail(std::move(args)), nullptr}; }

// The outcome of a finished buffered call. The writer cannot fail on a
// decoded response, so "serialize ChatResponseV1" never arises here.
BridgeOutcome completion_outcome(transport::ProviderResult<transport::ChatResponseWithBody> answer,
                                 const std::string& provider, rt::Instant start) {
  if (!answer.ok()) return failed_outcome(provider_error_to_exception(std::move(answer).error(), provider));
  transport::record_duration_ms(answer->response.usage, transport::elapsed_millis(start));
  return BridgeOutcome{contract::chat_response_json(answer->response, answer->native()), nullptr};
}

rt::Task<BridgeOutcome> ready_outcome(BridgeOutcome outcome) { co_return outcome; }

// The value of a call of `provider` whose loop had no hand-over and could
// make none for want of a file descriptor: the call was not started.
CallValue no_descriptor_value(std::string_view provider) {
  return fail(provider_error_to_exception(transport::no_descriptor_for_call(), provider));
}

// Awaits the backend's task. The frame keeps only that task, the handle
// (held, never read, so that the backend outlives its task) and what the
// outcome needs.
rt::Task<BridgeOutcome> await_completion([[maybe_unused]] transport::TypedProviderHandle handle, std::string provider,
                                         rt::Instant start,
                                         rt::Task<transport::ProviderResult<transport::ChatResponseWithBody>> response) {
  co_return completion_outcome(co_await std::move(response), provider, start);
}

// The buffered call, made on the runtime worker that runs it: the backend
// validates and encodes the request as its operation is called, and reads
// it no more after that.
rt::Task<BridgeOutcome> complete_json_call(const PreparedCall& call) {
  if (auto fresh = transport::check_credential_expiry(call.handle); !fresh.ok())
    return ready_outcome(failed_outcome(provider_error_to_exception(std::move(fresh).error(), call.provider)));
  const rt::Instant start = rt::Clock::now();
  auto response = call.handle.backend->complete_keeping_body(call.request, call.wire_headers);
  return await_completion(call.handle, call.provider, start, std::move(response));
}

constexpr std::array<const char*, 2> kCallParams = {"request_json", "wire_headers_json"};
constexpr Signature kCompleteSig = signature("TypedProvider.complete_json()", kCallParams, 1);
constexpr Signature kStreamSig = signature("TypedProvider.stream_json()", kCallParams, 1);

PyObject* complete_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto call = prepare_call(self, kCompleteSig, args, nargs, kwnames);
    if (!call) return nullptr;
    // The call is read on the worker and freed with the bridged call, on
    // this thread, where it was built.
    auto prepared = std::make_shared<const PreparedCall>(std::move(*call));
    return start_bridged_call([prepared] { return complete_json_call(*prepared); },
                              [&prepared] { return no_descriptor_value(prepared->provider); },
                              /*poll_when_alone=*/true, prepared);
  });
}

// =========================================================================
// Streams

// One channel item: an event's JSON text, or the text of an error: a
// provider error's (raised as KorvelProviderError) or an internal fault's
// (raised as the runtime fault class).
struct StreamItem {
  enum class Kind : std::uint8_t { event, provider_error, fault };
  Kind kind = Kind::event;
  std::string text;
};

inline constexpr std::size_t kStreamChannelCapacity = 64;

// The receiving end shared by the iterator and its pending __anext__ tasks;
// released with the last of them, which also cancels the pump: a pump that
// only noticed the lost receiver at its next send would hold the HTTP stream
// of a silent (or keep-alive-only) upstream until the idle limit, or forever.
struct SharedReceiver {
  SharedReceiver(rt::Receiver<StreamItem> receiver, std::string provider_name)
      : provider(std::move(provider_name)), rx(std::move(receiver)) {}
  SharedReceiver(const SharedReceiver&) = delete;
  SharedReceiver& operator=(const SharedReceiver&) = delete;
  ~SharedReceiver() { pump.cancel(); }

  rt::TaskHandle pump;  // set once, before the receiver is shared
  const std::string provider;  // the provider name of a read's own error

  rt::AsyncMutex mutex;
  rt::Receiver<StreamItem> rx;  // received from only with `mutex` held
  // Items taken for an __anext__ whose future was cancelled before they
  // could be handed over: delivered first, front first.
  std::deque<StreamItem> returned KORVEL_GUARDED_BY(mutex);
};

// The backend's stream for `call`, its request and headers moved out. A plain
// function, so they move straight into the backend's frame and take no room
// in the awaiting one.
rt::Task<transport::ProviderResult<transport::EventStream>> open_provider_stream(PreparedCall& call) {
  return call.handle.backend->stream(std::move(call.request), std::move(call.wire_headers));
}

// The channel item of a provider error of `call`.
StreamItem provider_error_item(const transport::ProviderError& error, const PreparedCall& call) {
  return StreamItem{StreamItem::Kind::provider_error, provider_error_text(error, call.provider)};
}

// Whether `call`'s credential has not expired; else `out` is the error item.
bool credential_fresh(const PreparedCall& call, StreamItem& out) {
  auto fresh = transport::check_credential_expiry(call.handle);
  if (fresh.ok()) return true;
  out = provider_error_item(fresh.error(), call);
  return false;
}

// The opened stream's events, or null with `out` set to the error item of a
// stream that did not open.
transport::EventStream opened_events(transport::ProviderResult<transport::EventStream>&& opened,
                                     const PreparedCall& call, StreamItem& out) {
  if (!opened.ok()) {
    out = provider_error_item(opened.error(), call);
    return nullptr;
  }
  return std::move(opened).value();
}

// The channel item of a stream's item, stamped with boundary timing: its
// event's JSON text, or its error's.
StreamItem stream_item(transport::EventStreamItem& item, codecs::BoundaryTiming& timing, const PreparedCall& call) {
  timing.stamp(item);
  if (!item.ok()) return provider_error_item(item.error(), call);
  // The writer cannot fail on a decoded event, so the "serialize
  // ChatStreamEventV1" error item never arises here.
  std::string text;
  text.reserve(128);
  contract::write_stream_event_json(text, item.value());
  return StreamItem{StreamItem::Kind::event, std::move(text)};
}

// Runs the provider stream and sends every event, waiting while the channel
// is full; ends at the stream's end, after an error item for a
// ProviderError, or when the iterator is gone. `call` belongs to the
// awaiting stream_pump, which outlives this task.
//
// The events are stamped here with the forwarding stream's step rather than
// through a forwarding stream: one stream level less, so one coroutine frame
// less per event. The frame holds only what crosses a co_await: plain
// functions build each item into the named local `out` before its send
// (GCC 12 mishandles a braced temporary inside a co_await argument: its
// string is destroyed before the callee has moved it).
rt::Task<void> forward_stream(PreparedCall& call, rt::Sender<StreamItem>& tx) {
  StreamItem out;
  transport::EventStream events;
  rt::Instant start{};
  if (credential_fresh(call, out)) {
    start = rt::Clock::now();  // just before the backend's stream operation
    events = opened_events(co_await open_provider_stream(call), call, out);
  }
  if (!events) {
    (void)co_await tx.send(std::move(out));
    co_return;
  }
  codecs::BoundaryTiming timing(start);
  for (;;) {
    std::optional<transport::EventStreamItem> item = co_await events->next();
    if (!item) co_return;
    const bool last = !item->ok();  // an error item ends the stream
    out = stream_item(*item, timing, call);
    auto sent = co_await tx.send(std::move(out));
    if (last || !sent.ok()) co_return;  // !sent: the iterator is gone
  }
}

// forward_stream, whose internal fault (an exception anywhere in the
// provider stream) becomes one fault item, the last, in place of an
// unexplained end. `call` and `tx` belong to the awaiting stream_pump.
rt::Task<void> forward_stream_or_fault(PreparedCall& call, rt::Sender<StreamItem>& tx) {
  rt::TaskResult<void> forwarded = co_await rt::catch_fault(forward_stream(call, tx));
  if (forwarded.ok()) co_return;
  StreamItem fault{StreamItem::Kind::fault, std::move(forwarded).error().message};
  (void)co_await tx.send(std::move(fault));
}

// The detached stream pump: owns the call and the sender for
// forward_stream_or_fault. Its frame holds the call (about 900 bytes), so
// it holds nothing else.
rt::Task<void> stream_pump(PreparedCall call, rt::Sender<StreamItem> tx) {
  co_await forward_stream_or_fault(call, tx);
}

CallValue item_value(StreamItem item) {
  switch (item.kind) {
    case StreamItem::Kind::event: return std::move(item.text);
    case StreamItem::Kind::provider_error: return fail(LazyExceptionArgs::provider_error_args(std::move(item.text)));
    case StreamItem::Kind::fault: return fail(LazyExceptionArgs::runtime_fault_args(std::move(item.text)));
  }
  return fail(LazyExceptionArgs::runtime_fault_args(std::move(item.text)));
}

StreamItem value_item(CallValue value) {
  if (value.ok()) return StreamItem{StreamItem::Kind::event, std::move(value).value()};
  const auto kind = value.error().kind() == LazyExceptionArgs::Kind::runtime_fault ? StreamItem::Kind::fault
                                                                                   : StreamItem::Kind::provider_error;
  return StreamItem{kind, std::string(value.error().text())};
}

// One __anext__ on a runtime worker. The iterator's lock is held from before
// the receive until the item has been handed over or put back, so items
// leave in order even when an awaitable is cancelled after taking one.
rt::Task<BridgeOutcome> next_stream_event(std::shared_ptr<SharedReceiver> shared) {
  std::optional<rt::AsyncMutex::Guard> guard = co_await shared->mutex.lock();
  if (!guard) co_return failed_outcome(LazyExceptionArgs::stop_async_iteration_args());  // cancelled
  StreamItem item;
  if (!shared->returned.empty()) {
    item = std::move(shared->returned.front());
    shared->returned.pop_front();
  } else {
    auto received = co_await shared->rx.recv();
    // The end, or a cancellation that took nothing (the future is done then).
    if (!received.ok()) co_return failed_outcome(LazyExceptionArgs::stop_async_iteration_args());
    item = std::move(received).value();
  }
  // The settle function owns the receiver and the held lock. As members of
  // one struct they go in a fixed order (the guard first, then the receiver
  // that owns the mutex); lambda captures have no specified order.
  struct Held {
    std::shared_ptr<SharedReceiver> shared;
    rt::AsyncMutex::Guard guard;
  };
  BridgeOutcome outcome{item_value(std::move(item)), nullptr};
  outcome.settle = [held = Held{shared, std::move(*guard)}](std::optional<CallValue> returned) mutable {
    if (returned) held.shared->returned.push_front(value_item(std::move(*returned)));
    held.guard.unlock();
  };
  co_return outcome;
}

struct StreamIterObject {
  PyObject_HEAD
  std::shared_ptr<SharedReceiver>* shared;  // owned
};

void stream_iter_dealloc(PyObject* self) {
  delete std::exchange(reinterpret_cast<StreamIterObject*>(self)->shared, nullptr);
  free_object(self);
}

// Wraps the shared receiver into a new TypedEventStreamIter; on failure the
// receiver is released, which ends the pump at its next send.
PyObject* new_stream_iter_object(std::shared_ptr<SharedReceiver> shared) {
  PyObject* type = typed_event_stream_iter_type_object();
  if (!type) return raise_panic("cannot create the TypedEventStreamIter class");
  PyObject* self = allocate(type);
  if (!self) return nullptr;
  reinterpret_cast<StreamIterObject*>(self)->shared = new std::shared_ptr<SharedReceiver>(std::move(shared));
  return self;
}

PyObject* stream_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto call = prepare_call(self, kStreamSig, args, nargs, kwnames);
    if (!call) return nullptr;
    auto [tx, rx] = rt::channel<StreamItem>(kStreamChannelCapacity);
    auto shared = std::make_shared<SharedReceiver>(std::move(rx), call->provider);
    shared->pump = rt::spawn_made(
        [call = std::move(*call), tx = std::move(tx)]() mutable { return stream_pump(std::move(call), std::move(tx)); },
        [](rt::TaskResult<void>) {});
    return new_stream_iter_object(std::move(shared));
  });
}

PyObject* stream_iter_aiter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// The fast path of __anext__: with the iterator's lock free and an item (or
// the end) already at hand, the awaitable is a future made done on the
// calling thread, without a runtime round trip. Sets `served` when it
// answered (the result, or nullptr with an exception); leaves it unset, with
// nothing taken, when the item must be awaited on the runtime.
PyObject* try_ready_event(SharedReceiver& shared, bool& served) {
  served = false;
  std::optional<rt::AsyncMutex::Guard> guard = shared.mutex.try_lock();
  if (!guard) return nullptr;  // another __anext__ is pending: keep the order
  CallValue value = fail(LazyExceptionArgs::stop_async_iteration_args());
  std::optional<StreamItem> taken;
  if (!shared.returned.empty()) {
    taken = std::move(shared.returned.front());
    shared.returned.pop_front();
  } else {
    taken = shared.rx.try_recv();
    if (!taken && !shared.rx.is_ended()) return nullptr;
  }
  if (taken) value = item_value(std::move(*taken));
  served = true;
  PyObject* future = ready_future(value);
  // No running loop: the item goes back to the front, nothing is lost.
  if (!future && taken) shared.returned.push_front(value_item(std::move(value)));
  return future;
}

// The receiving end of a channel that has ended with no item.
rt::Receiver<StreamItem> ended_receiver() {
  auto [tx, rx] = rt::channel<StreamItem>(1);
  tx.close();
  return std::move(rx);
}

// A read that could not be started for want of a file descriptor ends the
// stream there, as an error item would: the pump is cancelled (its exchange
// with it) and what it had sent is dropped, so the next read ends. Gives
// the read's error. On the loop's thread; while a read of another loop
// holds the lock, the pump's end is what ends the stream.
CallValue end_for_want_of_descriptor(SharedReceiver& shared) {
  shared.pump.cancel();
  if (std::optional<rt::AsyncMutex::Guard> guard = shared.mutex.try_lock()) {
    shared.returned.clear();
    shared.rx = ended_receiver();
  }
  return no_descriptor_value(shared.provider);
}

PyObject* stream_iter_anext(PyObject* self) {
  return guard_entry([&]() -> PyObject* {
    std::shared_ptr<SharedReceiver>& shared = *reinterpret_cast<StreamIterObject*>(self)->shared;
    bool served = false;
    PyObject* ready = try_ready_event(*shared, served);
    if (served) return ready;
    return start_bridged_call([shared] { return next_stream_event(shared); },
                              [&shared] { return end_for_want_of_descriptor(*shared); });
  });
}

// =========================================================================
// ProviderRuntime

constexpr Signature kRuntimeNewSig{"ProviderRuntime.__new__()", std::span<const char* const>(), 0};

PyObject* provider_runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    PyObject* unused[1];
    if (!bind_tuple_dict(kRuntimeNewSig, args, kwargs, unused)) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
  });
}

void provider_runtime_dealloc(PyObject* self) { free_object(self); }

// The trailing options every factory takes, from `bound[first]` on:
// timeout_secs, stream_idle_timeout_secs, max_retries, headers_json.
bool extract_options(PyObject* const* bound, std::size_t first, FactoryOptions& options) {
  if (!extract_opt_f64(bound[first], "timeout_secs", options.timeout_secs)) return false;
  if (!extract_opt_f64(bound[first + 1], "stream_idle_timeout_secs", options.stream_idle_timeout_secs)) return false;
  if (bound[first + 2] && bound[first + 2] != Py_None) {
    options.max_retries = extract_u32(bound[first + 2], "max_retries");
    if (!options.max_retries) return false;
  }
  return extract_opt_str(bound[first + 3], "headers_json", options.headers_json);
}

PyObject* provider_result(FactoryResult built) {
  if (!built.ok()) return LazyExceptionArgs::value_error_args(std::move(built).error()).raise();
  return new_typed_provider_object(std::move(built).value());
}

constexpr std::array<const char*, 7> kCompatParams = {"provider",     "base_url", "api_key",
                                                      "timeout_secs", "stream_idle_timeout_secs",
                                                      "max_retries",  "headers_json"};
constexpr Signature kCompatSig = signature("ProviderRuntime.openai_compat()", kCompatParams, 3);
constexpr std::array<const char*, 7> kResponsesParams = {"provider",     "base_url", "bearer_token",
                                                         "timeout_secs", "stream_idle_timeout_secs",
                                                         "max_retries",  "headers_json"};
constexpr Signature kResponsesSig = signature("ProviderRuntime.openai_responses()", kResponsesParams, 3);

template <bool kResponses>
PyObject* base_url_factory(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    const std::array<const char*, 7>& params = kResponses ? kResponsesParams : kCompatParams;
    PyObject* bound[7];
    if (!bind_fastcall(kResponses ? kResponsesSig : kCompatSig, args, nargs, kwnames, bound)) return nullptr;
    auto provider = extract_str(bound[0], params[0]);
    if (!provider) return nullptr;
    auto base_url = extract_str(bound[1], params[1]);
    if (!base_url) return nullptr;
    auto credential = extract_str(bound[2], params[2]);
    if (!credential) return nullptr;
    FactoryOptions options;
    if (!extract_options(bound, 3, options)) return nullptr;
    return provider_result(kResponses ? build_openai_responses_provider(*provider, *base_url, *credential, options)
                                      : build_openai_compat_provider(*provider, *base_url, *credential, options));
  });
}

PyObject* openai_compat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return base_url_factory<false>(args, nargs, kwnames);
}

PyObject* openai_responses(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return base_url_factory<true>(args, nargs, kwnames);
}

constexpr std::array<const char*, 10> kProviderParams = {
    "provider",    "model",       "api_key",      "base_url",    "timeout_secs",
    "stream_idle_timeout_secs", "max_retries", "headers_json", "auth_scheme", "protocol"};
constexpr Signature kProviderSig = signature("ProviderRuntime.provider()", kProviderParams, 3);

PyObject* provider_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[10];
    if (!bind_fastcall(kProviderSig, args, nargs, kwnames, bound)) return nullptr;
    auto provider = extract_str(bound[0], "provider");
    if (!provider) return nullptr;
    auto model = extract_str(bound[1], "model");
    if (!model) return nullptr;
    auto api_key = extract_str(bound[2], "api_key");
    if (!api_key) return nullptr;
    std::optional<std::string_view> base_url, auth_scheme, protocol;
    if (!extract_opt_str(bound[3], "base_url", base_url)) return nullptr;
    FactoryOptions options;
    if (!extract_options(bound, 4, options)) return nullptr;
    if (!extract_opt_str(bound[8], "auth_scheme", auth_scheme)) return nullptr;
    if (!extract_opt_str(bound[9], "protocol", protocol)) return nullptr;
    return provider_result(
        build_typed_provider(*provider, *model, *api_key, base_url, options, auth_scheme, protocol));
  });
}

// =========================================================================
// Class records

constexpr int kFastcallKeywords = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kRuntimeMethods[] = {
    {"openai_compat", as_cfunction(openai_compat), kFastcallKeywords,
     "openai_compat($self, provider, base_url, api_key, timeout_secs=None, stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None)\n--\n\n"},
    {"openai_responses", as_cfunction(openai_responses), kFastcallKeywords,
     "openai_responses($self, provider, base_url, bearer_token, timeout_secs=None, stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None)\n--\n\n"},
    {"provider", as_cfunction(provider_factory), kFastcallKeywords,
     "provider($self, provider, model, api_key, base_url=None, timeout_secs=None, stream_idle_timeout_secs=None, "
     "max_retries=None, headers_json=None, auth_scheme=None, protocol=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kRuntimeDoc[] =
    "ProviderRuntime()\n--\n\n"
    "Persistent typed provider factory. Provider handles created by this object keep their HTTP "
    "connection pool and resilience state (retries, circuit breaker) across calls.";

PyType_Slot kRuntimeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(provider_runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(provider_runtime_dealloc)},
    {Py_tp_methods, kRuntimeMethods},
    {Py_tp_doc, const_cast<char*>(kRuntimeDoc)},
    {0, nullptr},
};

PyType_Spec kRuntimeSpec = {"builtins.ProviderRuntime", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kRuntimeSlots};

PyMethodDef kProviderMethods[] = {
    {"complete_json", as_cfunction(complete_json), kFastcallKeywords,
     "complete_json($self, request_json, wire_headers_json=None)\n--\n\n"
     "`wire_headers_json` (optional, TD-0022 D1): per-call wire headers \xE2\x80\x94 a string map sent\n"
     "with THIS call only, for gateway-path metadata that changes per turn (e.g.\n"
     "`x-korvel-step-id`). Transport-owned names (Authorization, Host, Content-Type,\n"
     "Accept-Encoding, and the family credential headers x-api-key, x-goog-api-key,\n"
     "anthropic-version) are stripped server-side and can never override the credential."},
    {"stream_json", as_cfunction(stream_json), kFastcallKeywords,
     "stream_json($self, request_json, wire_headers_json=None)\n--\n\n"
     "`wire_headers_json` (optional, TD-0022 D1): per-call wire headers, as `complete_json`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProviderGetSet[] = {
    {"provider", provider_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kProviderDoc[] =
    "A persistent provider handle accepting and returning Korvel chat-contract v1 JSON documents.";

PyType_Slot kProviderSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(typed_provider_dealloc)},
    {Py_tp_methods, kProviderMethods},
    {Py_tp_getset, kProviderGetSet},
    {Py_tp_doc, const_cast<char*>(kProviderDoc)},
    {0, nullptr},
};

PyType_Spec kProviderSpec = {"builtins.TypedProvider", sizeof(TypedProviderObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kProviderSlots};

PyType_Slot kStreamIterSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_iter_dealloc)},
    {Py_am_aiter, reinterpret_cast<void*>(stream_iter_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_iter_anext)},
    {0, nullptr},
};

PyType_Spec kStreamIterSpec = {"builtins.TypedEventStreamIter", sizeof(StreamIterObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kStreamIterSlots};

PyObject* g_runtime_type = nullptr;      // once per process, never released
PyObject* g_provider_type = nullptr;     // once per process, never released
PyObject* g_stream_iter_type = nullptr;  // once per process, never released

}  // namespace

PyObject* provider_runtime_type_object() {
  if (!g_runtime_type) g_runtime_type = PyType_FromSpec(&kRuntimeSpec);
  return g_runtime_type;
}

PyObject* typed_provider_type_object() {
  if (!g_provider_type) g_provider_type = PyType_FromSpec(&kProviderSpec);
  return g_provider_type;
}

PyObject* typed_event_stream_iter_type_object() {
  if (!g_stream_iter_type) g_stream_iter_type = PyType_FromSpec(&kStreamIterSpec);
  return g_stream_iter_type;
}

}  // namespace korvel::python
