#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvel/python/bridge.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "korvel/runtime/fork.h"

namespace korvel::python {
namespace {

// asyncio.get_running_loop and contextvars.copy_context, looked up once per
// process under the GIL and never released.
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;

bool lookup_helpers() {
  if (g_get_running_loop && g_copy_context) return true;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (!asyncio) return false;
  PyObject* get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (!get_running_loop) return false;
  PyObject* contextvars = PyImport_ImportModule("contextvars");
  if (!contextvars) {
    Py_DECREF(get_running_loop);
    return false;
  }
  PyObject* copy_context = PyObject_GetAttrString(contextvars, "copy_context");
  Py_DECREF(contextvars);
  if (!copy_context) {
    Py_DECREF(get_running_loop);
    return false;
  }
  g_get_running_loop = get_running_loop;
  g_copy_context = copy_context;
  return true;
}

// ---- interpreter exit ----

// Touched by runtime and blocking-pool threads, which are never joined and
// may still run while exit destroys static objects: leaked on purpose, like
// the runtime itself. One per process, like the runtime: a forked child
// must neither wait for the parent's hand-overs at exit nor take a lock a
// parent thread held at the fork.
struct ExitState {
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;        // guarded by mu
  std::size_t in_flight = 0;   // hand-overs allowed to take the GIL; guarded by mu
};

ExitState& exit_state() {
  static auto* const state = new rt::ProcessLocal<ExitState>();
  return state->get();
}

bool g_exit_hook_registered = false;  // GIL

bool handover_enter() {
  ExitState& state = exit_state();
  std::lock_guard lock(state.mu);
  if (state.closing) return false;
  ++state.in_flight;
  return true;
}

void handover_leave() {
  ExitState& state = exit_state();
  std::lock_guard lock(state.mu);
  if (--state.in_flight == 0) state.cv.notify_all();
}

PyObject* exit_hook(PyObject*, PyObject*) {
  ExitState& state = exit_state();
  {
    std::lock_guard lock(state.mu);
    state.closing = true;
  }
  // Hand-overs already past handover_enter may be waiting for the GIL.
  Py_BEGIN_ALLOW_THREADS {
    std::unique_lock lock(state.mu);
    state.cv.wait(lock, [&state] { return state.in_flight == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_korvel_runtime_exit", exit_hook, METH_NOARGS, nullptr};

bool ensure_exit_hook() {
  if (g_exit_hook_registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return false;
  PyObject* hook = PyCFunction_New(&kExitHookDef, nullptr);
  PyObject* registered = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (!registered) return false;
  Py_DECREF(registered);
  g_exit_hook_registered = true;
  return true;
}

// ---- delivery on the loop thread ----

constexpr const char kDeliveryCapsule[] = "korvel_gateway.delivery";
constexpr const char kCancelCapsule[] = "korvel_gateway.cancel_link";

struct Delivery {
  BridgeOutcome outcome;
  bool settled = false;

  void settle(std::optional<CallValue> returned) {
    settled = true;
    if (outcome.settle) outcome.settle(std::move(returned));
  }
};

void delivery_destructor(PyObject* capsule) {
  auto* delivery = static_cast<Delivery*>(PyCapsule_GetPointer(capsule, kDeliveryCapsule));
  if (!delivery) {
    PyErr_Clear();
    return;
  }
  // Never delivered (the loop was closed or dropped the callback).
  if (!delivery->settled) delivery->settle(std::move(delivery->outcome.value));
  delete delivery;
}

// The exception instance of a description (new reference), or nullptr with
// an exception set.
PyObject* exception_instance(LazyExceptionArgs args) {
  PyObject* type = nullptr;
  PyObject* argument = nullptr;
  const bool no_arguments = args.kind() == LazyExceptionArgs::Kind::stop_async_iteration;
  if (!std::move(args).make(type, argument)) return nullptr;
  PyObject* instance = no_arguments ? PyObject_Call(type, argument, nullptr)
                                    : PyObject_CallFunctionObjArgs(type, argument, nullptr);
  Py_DECREF(type);
  Py_DECREF(argument);
  return instance;
}

// Sets `value` on a pending future (set_result or set_exception); false
// with an exception set when that fails. Consumes `value`.
bool resolve(PyObject* future, CallValue& value) {
  PyObject* handed = nullptr;
  if (value.ok()) {
    const std::string& text = value.value();
    PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (result) {
      handed = PyObject_CallMethod(future, "set_result", "O", result);
      Py_DECREF(result);
    }
  } else {
    PyObject* exception = exception_instance(std::move(value).error());
    if (exception) {
      handed = PyObject_CallMethod(future, "set_exception", "O", exception);
      Py_DECREF(exception);
    }
  }
  Py_XDECREF(handed);
  return handed != nullptr;
}

// call_soon_threadsafe callback: self is the delivery capsule, arg the future.
PyObject* deliver(PyObject* capsule, PyObject* future) {
  auto* delivery = static_cast<Delivery*>(PyCapsule_GetPointer(capsule, kDeliveryCapsule));
  if (!delivery) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  if (delivery->settled) Py_RETURN_NONE;
  PyObject* done = PyObject_CallMethod(future, "done", nullptr);
  const int is_done = done ? PyObject_IsTrue(done) : -1;
  Py_XDECREF(done);
  if (is_done != 0) {
    PyErr_Clear();
    delivery->settle(std::move(delivery->outcome.value));
    Py_RETURN_NONE;
  }
  if (!resolve(future, delivery->outcome.value)) {
    // The value is spent either way; fail the future rather than leave it
    // pending forever.
    PyObject* failure = fetch_exception();
    if (failure) {
      PyObject* set = PyObject_CallMethod(future, "set_exception", "O", failure);
      Py_XDECREF(set);
      Py_DECREF(failure);
    }
    PyErr_Clear();
  }
  delivery->settle(std::nullopt);
  Py_RETURN_NONE;
}

PyMethodDef kDeliverDef = {"_korvel_deliver", deliver, METH_O, nullptr};

// ---- cancellation from the future ----

struct CancelLink {
  rt::TaskHandle task;
};

void cancel_link_destructor(PyObject* capsule) {
  delete static_cast<CancelLink*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
  PyErr_Clear();
}

// add_done_callback callback: self is the link capsule, arg the future.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* link = static_cast<CancelLink*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
  if (!link) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  const int is_cancelled = cancelled ? PyObject_IsTrue(cancelled) : 0;
  Py_XDECREF(cancelled);
  PyErr_Clear();
  if (is_cancelled == 1) link->task.cancel();
  Py_RETURN_NONE;
}

PyMethodDef kOnFutureDoneDef = {"_korvel_on_future_done", on_future_done, METH_O, nullptr};

// ---- hand-over on a blocking-pool thread ----

// The Python side of one call. Owned references, released only under the
// GIL (and leaked when the interpreter is exiting).
struct PythonSide {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;

  void release() {
    Py_XDECREF(loop);
    Py_XDECREF(future);
    Py_XDECREF(context);
    loop = future = context = nullptr;
  }
};

// Schedules the delivery of `outcome` onto the loop. GIL held.
void schedule_delivery(const PythonSide& side, BridgeOutcome outcome) {
  auto* delivery = new Delivery{std::move(outcome)};
  PyObject* capsule = PyCapsule_New(delivery, kDeliveryCapsule, delivery_destructor);
  if (!capsule) {
    PyErr_Clear();
    delivery->settle(std::move(delivery->outcome.value));
    delete delivery;
    return;
  }
  PyObject* callback = PyCFunction_New(&kDeliverDef, capsule);
  PyObject* method = PyObject_GetAttrString(side.loop, "call_soon_threadsafe");
  PyObject* args = callback ? PyTuple_Pack(2, callback, side.future) : nullptr;
  PyObject* kwargs = PyDict_New();
  PyObject* scheduled = nullptr;
  if (method && args && kwargs && PyDict_SetItemString(kwargs, "context", side.context) == 0)
    scheduled = PyObject_Call(method, args, kwargs);
  // A closed loop refuses the callback: releasing the capsule below then
  // settles the outcome as not delivered.
  if (!scheduled) PyErr_Clear();
  Py_XDECREF(scheduled);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(method);
  Py_XDECREF(callback);
  Py_DECREF(capsule);
}

// Finished calls wait here for the hand-over. One blocking-pool thread at a
// time drains the queue, taking the GIL once for everything queued: under
// load the GIL is then requested once per batch instead of once per call.
struct Finished {
  PythonSide side;
  rt::TaskResult<BridgeOutcome> result;
};

// Runtime workers push here until they are parked at exit and blocking-pool
// threads drain it after that: a static queue would be destroyed by exit
// under them (its buffer freed twice when a drainer swaps it afterwards), so
// it is leaked like the exit state, and one per process like it (a forked
// child would otherwise inherit a drainer that does not exist there).
struct FinishedQueue {
  std::mutex mu;
  std::vector<Finished> calls;  // guarded by mu
  bool draining = false;        // a drainer is scheduled or running; guarded by mu
};

FinishedQueue& finished_queue() {
  static auto* const queue = new rt::ProcessLocal<FinishedQueue>();
  return queue->get();
}

void hand_over(Finished& call) {
  if (call.result.ok()) {
    schedule_delivery(call.side, std::move(call.result).value());
  } else if (call.result.error().kind == rt::TaskError::Kind::failed) {
    schedule_delivery(call.side,
                      BridgeOutcome{fail(LazyExceptionArgs::runtime_fault_args(call.result.error().message)), nullptr});
  }
  // A cancelled task has nothing to deliver: its future is already done.
  call.side.release();
  PyErr_Clear();
}

void drain_finished() {
  FinishedQueue& queue = finished_queue();
  for (;;) {
    std::vector<Finished> batch;
    {
      std::lock_guard lock(queue.mu);
      if (queue.calls.empty()) {
        queue.draining = false;
        return;
      }
      batch.swap(queue.calls);
    }
    if (!handover_enter()) continue;  // exiting: no GIL; the batch's Python references are leaked
    const PyGILState_STATE gil = PyGILState_Ensure();
    for (Finished& call : batch) hand_over(call);
    PyGILState_Release(gil);
    handover_leave();
    // The outcomes left in `batch` (none but spent values) hold no Python
    // reference and are released here without the GIL.
  }
}

void finish(PythonSide side, rt::TaskResult<BridgeOutcome> result) {
  FinishedQueue& queue = finished_queue();
  bool start = false;
  {
    std::lock_guard lock(queue.mu);
    queue.calls.push_back(Finished{side, std::move(result)});
    start = !std::exchange(queue.draining, true);
  }
  if (start) rt::spawn_blocking(drain_finished);
}

}  // namespace

PyObject* start_bridged_call(rt::Task<BridgeOutcome> body) {
  if (!lookup_helpers()) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (!loop) return nullptr;
  PythonSide side;
  side.loop = loop;
  side.context = PyObject_CallNoArgs(g_copy_context);
  side.future = side.context ? PyObject_CallMethod(loop, "create_future", nullptr) : nullptr;
  if (!side.future || !ensure_exit_hook()) {
    side.release();
    return nullptr;
  }
  PyObject* future = side.future;
  Py_INCREF(future);  // the caller's reference

  rt::TaskHandle task = rt::spawn(std::move(body), [side](rt::TaskResult<BridgeOutcome> result) mutable {
    finish(side, std::move(result));
  });

  auto* link = new CancelLink{task};
  PyObject* capsule = PyCapsule_New(link, kCancelCapsule, cancel_link_destructor);
  if (!capsule) delete link;
  PyObject* callback = capsule ? PyCFunction_New(&kOnFutureDoneDef, capsule) : nullptr;
  PyObject* added = callback ? PyObject_CallMethod(future, "add_done_callback", "O", callback) : nullptr;
  Py_XDECREF(callback);
  Py_XDECREF(capsule);
  if (!added) {
    task.cancel();
    Py_DECREF(future);
    return nullptr;
  }
  Py_DECREF(added);
  return future;
}

PyObject* ready_future(CallValue& value) {
  if (!lookup_helpers()) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (!loop) return nullptr;
  PyObject* future = PyObject_CallMethod(loop, "create_future", nullptr);
  Py_DECREF(loop);
  if (!future) return nullptr;
  if (!resolve(future, value)) {
    Py_DECREF(future);
    return nullptr;
  }
  return future;
}

}  // namespace korvel::python
