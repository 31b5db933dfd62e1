#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvel/python/bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/base/thread_annotations.h"
#include "korvel/runtime/fork.h"

namespace korvel::python {
namespace {

// asyncio.get_running_loop and contextvars.copy_context, looked up once per
// process under the GIL and never released.
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;

// The method names of the per-call path, interned once per process and never
// released: a call by name object skips making the name from a C string and
// (for methods of built-in types) the bound method.
struct MethodNames {
  PyObject* add_done_callback;
  PyObject* call_soon;
  PyObject* remove_done_callback;
  PyObject* create_future;
  PyObject* done;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* run;
};
MethodNames g_names{};

bool intern_names() {
  if (g_names.run) return true;
  MethodNames names{};
  const std::pair<PyObject**, const char*> wanted[] = {
      {&names.add_done_callback, "add_done_callback"},
      {&names.call_soon, "call_soon"},
      {&names.remove_done_callback, "remove_done_callback"},
      {&names.create_future, "create_future"},
      {&names.done, "done"},
      {&names.cancelled, "cancelled"},
      {&names.set_result, "set_result"},
      {&names.set_exception, "set_exception"},
      {&names.run, "run"},
  };
  for (const auto& [slot, text] : wanted) {
    *slot = PyUnicode_InternFromString(text);
    if (!*slot) return false;  // the ones made so far leak, once
  }
  g_names = names;
  return true;
}

bool lookup_helpers() {
  if (g_get_running_loop && g_copy_context) return true;
  if (!intern_names()) return false;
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

// ---- resolving a future on its loop thread ----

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

// Sets `value` on a pending future (set_result or set_exception), called
// through `context.run` when a context is given; false with an exception
// set when that fails. Consumes `value`.
bool resolve(PyObject* future, CallValue& value, PyObject* context = nullptr) {
  PyObject* argument = nullptr;
  PyObject* setter = g_names.set_result;
  if (value.ok()) {
    const std::string& text = value.value();
    argument = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  } else {
    argument = exception_instance(std::move(value).error());
    setter = g_names.set_exception;
  }
  if (!argument) return false;
  PyObject* handed = nullptr;
  if (context) {
    PyObject* method = PyObject_GetAttr(future, setter);
    if (method) handed = PyObject_CallMethodObjArgs(context, g_names.run, method, argument, nullptr);
    Py_XDECREF(method);
  } else {
    handed = PyObject_CallMethodObjArgs(future, setter, argument, nullptr);
  }
  Py_DECREF(argument);
  Py_XDECREF(handed);
  return handed != nullptr;
}

// 1 when the future is done, 0 when pending, -1 with an exception set.
int future_done(PyObject* future) {
  PyObject* done = PyObject_CallMethodObjArgs(future, g_names.done, nullptr);
  const int is_done = done ? PyObject_IsTrue(done) : -1;
  Py_XDECREF(done);
  return is_done;
}

// ---- the per-loop hand-over ----
//
// Every event loop with calls in flight has one LoopState: an eventfd that
// the loop watches with add_reader, and a queue of finished calls. A runtime
// worker that finishes a call only appends it to the queue, and writes the
// eventfd when the queue was empty; it never takes the GIL. The reader
// callback runs on the loop's thread: it drains the whole queue at once and
// resolves each future there. The state lives while the loop has calls in
// flight: the reader is registered with the first call and removed, the
// eventfd closed and the loop released, one loop iteration after the last
// one is resolved or cancelled (see schedule_idle_check). A loop closed with
// calls in flight keeps its state until the next loop gets one (see
// sweep_closed_loops).
//
// A lone call. While a loop has exactly one call in flight, started with
// poll_when_alone, it also polls the queue from a callback that re-schedules
// itself with call_soon, for up to kLoneCallPoll after the call started, and
// the worker writes no eventfd meanwhile: the outcome is picked up without
// waking the loop's thread, which in a virtual machine with idle processors
// costs tens of microseconds, most of a lone call's latency. The loop keeps
// running its other callbacks and I/O while it polls; with more than one
// call in flight it sleeps in its selector as before. A stream's next item
// is not polled for: a consumer that catches up with its stream sooner only
// starts more round trips for single items (measured slower).

// One bridged call, held in its loop's calls under its future (an owned
// reference, as is the context). The references are taken and released on
// a thread holding the GIL (the loop's, or a sweeping one); a call destroyed
// while still holding them (at exit, or in a forked child) leaks them.
struct Call {
  PyObject* context = nullptr;
  rt::TaskHandle task;
  // Tells the call from a later one whose future took the same address
  // after this one left.
  std::uint64_t serial = 0;
  bool poll_when_alone = false;
  std::shared_ptr<const void> keep;  // see start_bridged_call
};

// In flight, by future: a future is held here until its call leaves, so
// its address names one call while it is here.
using Calls = std::unordered_map<PyObject*, Call>;

struct Finished {
  // The call's key in its loop's calls, compared there only (the future
  // may be gone).
  PyObject* future;
  std::uint64_t serial;
  rt::TaskResult<BridgeOutcome> result;
};

struct LoopState {
  // Loop side: the loop's thread, or any thread while it holds the GIL.
  PyObject* loop = nullptr;           // owned while registered
  PyObject* create_future = nullptr;  // the loop's bound create_future; owned while registered
  PyObject* on_ready = nullptr;       // the reader callback; owned while registered
  PyObject* on_idle = nullptr;        // the idle check; owned while registered
  PyObject* on_done = nullptr;        // every call's done callback; owned while registered
  PyObject* on_poll = nullptr;        // the lone call's poll; owned while registered
  bool idle_check_scheduled = false;
  bool poll_scheduled = false;
  rt::Instant poll_until;
  int fd = -1;
  std::uint64_t generation = 0;
  Calls calls;
  std::uint64_t calls_started = 0;

  // Runtime side, guarded by mu. The eventfd is written only with mu held
  // and while open: it is closed under mu, so a write never reaches a reused
  // descriptor number.
  std::mutex mu;
  std::vector<Finished> queue KORVEL_GUARDED_BY(mu);
  bool open KORVEL_GUARDED_BY(mu) = true;
  // Set while a poll is scheduled on the loop: the queue is read without a
  // wake-up then.
  bool polled KORVEL_GUARDED_BY(mu) = false;
  // Outcomes already handed over, left for the next worker that finishes a
  // call of this loop to destroy. Their texts were allocated on workers:
  // freed on the loop's thread, a large one would be freed under the lock
  // of that worker's malloc arena, which the worker keeps taking.
  std::vector<Finished> spent KORVEL_GUARDED_BY(mu);
};

// How long a loop polls for its lone call's outcome (see above).
// Measured against nginx on 127.0.0.1 at one call at a time: 200 us cut the
// median latency by about 45%, more (400 us) did no better.
constexpr std::chrono::microseconds kLoneCallPoll{200};

// Loops with calls in flight, by identity (the state holds the loop, so the
// address cannot be reused). Touched only with the GIL held; one per process
// and leaked: a forked child starts with none and never touches the states
// it inherited (their locks may be held by threads that are not there, their
// descriptors are shared with the parent). A state records the generation
// it was made in, so an inherited one is recognised as the parent's.
using Registry = std::unordered_map<PyObject*, std::shared_ptr<LoopState>>;
Registry& registry() {
  static auto* const registries = new rt::ProcessLocal<Registry>();
  return registries->get();
}

// An outcome that reaches no future goes back through its settle function.
void drop_outcome(rt::TaskResult<BridgeOutcome>& result) {
  if (!result.ok()) return;
  BridgeOutcome& outcome = result.value();
  if (outcome.settle) std::exchange(outcome.settle, nullptr)(std::move(outcome.value));
}

// Called on the task's worker: queues the outcome for the loop's thread.
// Without the GIL; a loop that is gone gets nothing and the outcome is
// dropped here.
void finish(const std::shared_ptr<LoopState>& state, PyObject* future, std::uint64_t serial,
            rt::TaskResult<BridgeOutcome> result) {
  std::vector<Finished> spent;  // destroyed on leaving, after the lock
  {
    std::lock_guard lock(state->mu);
    spent.swap(state->spent);
    if (state->open) {
      const bool wake = state->queue.empty() && !state->polled;
      state->queue.push_back(Finished{future, serial, std::move(result)});
      if (wake) {
        const std::uint64_t one = 1;
        // EAGAIN means the counter is already non-zero: the loop is woken.
        while (::write(state->fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
      }
      return;
    }
  }
  drop_outcome(result);
}

// Takes the call out of its loop's calls and releases its Python
// references. GIL held.
void release_call(LoopState& state, Calls::iterator found) {
  PyObject* future = found->first;
  PyObject* context = found->second.context;
  state.calls.erase(found);
  Py_DECREF(future);
  Py_DECREF(context);
}

// Stops accepting outcomes, closes the eventfd and forgets the loop. With
// `unregister` the reader is removed first (from the loop's thread). GIL
// held. Returns the outcomes still queued, to be dropped by the caller.
std::vector<Finished> retire(const std::shared_ptr<LoopState>& state, bool unregister) {
  std::vector<Finished> left;
  {
    std::lock_guard lock(state->mu);
    state->open = false;
    left.swap(state->queue);
  }
  if (unregister) {
    PyObject* removed = PyObject_CallMethod(state->loop, "remove_reader", "i", state->fd);
    if (!removed) PyErr_Clear();
    Py_XDECREF(removed);
  }
  ::close(state->fd);
  state->fd = -1;
  if (state->generation == rt::fork_generation()) registry().erase(state->loop);
  Py_CLEAR(state->loop);
  Py_CLEAR(state->create_future);
  Py_CLEAR(state->on_ready);
  Py_CLEAR(state->on_idle);
  Py_CLEAR(state->on_done);
  Py_CLEAR(state->on_poll);
  return left;
}

// Called on the loop's thread when its last call in flight has left: the
// state is retired one loop iteration later unless a call started in
// between. Calls made one after another (each started by the task that the
// last one woke) so keep the reader registered instead of removing and adding
// it for every call; the check still runs before asyncio.run or
// run_until_complete stops the loop, so a loop is left with nothing of ours.
void schedule_idle_check(LoopState& state) {
  if (state.idle_check_scheduled) return;
  PyObject* handle = PyObject_CallMethod(state.loop, "call_soon", "O", state.on_idle);
  if (!handle) {
    // Without the check the state would outlive the loop's last call: retire
    // it on the next occasion instead (the sweep or the next hand-over).
    PyErr_Clear();
    return;
  }
  Py_DECREF(handle);
  state.idle_check_scheduled = true;
}

// Hands a finished call's result to its future, which the call has left.
// GIL held, on the loop's thread.
void deliver(PyObject* future, PyObject* context, PyObject* on_done, rt::TaskResult<BridgeOutcome>& result) {
  if (!result.ok()) {
    // A cancelled task has nothing to deliver (its future is cancelled); a
    // failed one is an internal fault.
    if (result.error().kind != rt::TaskError::Kind::failed) return;
    result = BridgeOutcome{fail(LazyExceptionArgs::runtime_fault_args(result.error().message)), nullptr};
  }
  BridgeOutcome& outcome = result.value();
  const int done = future_done(future);
  if (done != 0) {
    PyErr_Clear();
    drop_outcome(result);
    return;
  }
  // The done callback only watches for a cancellation; taken off before the
  // result is set, it costs the loop no scheduled callback.
  PyObject* removed = PyObject_CallMethodObjArgs(future, g_names.remove_done_callback, on_done, nullptr);
  if (!removed) PyErr_Clear();
  Py_XDECREF(removed);
  if (!resolve(future, outcome.value, context)) {
    // The value is spent either way; fail the future rather than leave it
    // pending forever.
    PyObject* failure = fetch_exception();
    if (failure) {
      PyObject* set = PyObject_CallMethodObjArgs(future, g_names.set_exception, failure, nullptr);
      Py_XDECREF(set);
      Py_DECREF(failure);
    }
    PyErr_Clear();
  }
  if (outcome.settle) std::exchange(outcome.settle, nullptr)(std::nullopt);
}

// Hands one finished call to its future. GIL held, on the loop's thread.
void hand_over(LoopState& state, Finished& finished) {
  const auto found = state.calls.find(finished.future);
  if (found == state.calls.end() || found->second.serial != finished.serial) {
    drop_outcome(finished.result);  // cancelled before its outcome arrived
    return;
  }
  // The call leaves its loop here; its references go once it is handed over.
  PyObject* future = found->first;
  PyObject* context = found->second.context;
  state.calls.erase(found);
  deliver(future, context, state.on_done, finished.result);
  Py_DECREF(future);
  Py_DECREF(context);
}

constexpr const char kLoopCapsule[] = "korvel_gateway.loop_state";

// The loop state a callback's capsule holds; null when the capsule is not
// one (nothing to do then).
std::shared_ptr<LoopState> state_of(PyObject* capsule) {
  auto* held = static_cast<std::shared_ptr<LoopState>*>(PyCapsule_GetPointer(capsule, kLoopCapsule));
  if (held) return *held;
  PyErr_Clear();
  return nullptr;
}

// Takes the queued outcomes. `polled` says whether a poll stays scheduled
// to take the next ones (the worker then writes no eventfd).
std::vector<Finished> take_queue(LoopState& state, bool polled) {
  std::vector<Finished> batch;
  std::lock_guard lock(state.mu);
  state.polled = polled;
  batch.swap(state.queue);
  return batch;
}

// Hands the batch over, then leaves the spent outcomes (no Python reference
// is left in them) for a worker to destroy.
void hand_over_all(LoopState& state, std::vector<Finished>& batch) {
  for (Finished& finished : batch) hand_over(state, finished);
  if (batch.empty()) return;
  {
    std::lock_guard lock(state.mu);
    if (state.spent.empty()) {
      state.spent.swap(batch);
    } else {
      state.spent.insert(state.spent.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
  }
  batch.clear();
}

// The reader callback: self is the loop-state capsule. Drains the queue in
// batches until it is empty, then retires the state when no call is left.
PyObject* on_ready(PyObject* capsule, PyObject*) {
  std::shared_ptr<LoopState> state = state_of(capsule);
  if (!state) Py_RETURN_NONE;
  if (state->fd < 0) Py_RETURN_NONE;
  if (state->generation != rt::fork_generation()) {
    // The parent's registration, inherited by a forked child: its lock may
    // be held by a thread that does not exist here. Only stop watching.
    PyObject* removed = PyObject_CallMethod(state->loop, "remove_reader", "i", state->fd);
    if (!removed) PyErr_Clear();
    Py_XDECREF(removed);
    Py_RETURN_NONE;
  }
  std::uint64_t count = 0;
  while (::read(state->fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Drains until the queue stays empty: when the loop thread is the
  // bottleneck, calls finishing meanwhile are handed over without another
  // pass through the loop's selector (measured faster at 512 concurrent
  // calls than one batch per wake-up).
  for (;;) {
    std::vector<Finished> batch = take_queue(*state, state->poll_scheduled);
    if (batch.empty()) break;
    hand_over_all(*state, batch);
  }
  if (state->calls.empty()) schedule_idle_check(*state);
  Py_RETURN_NONE;
}

PyMethodDef kOnReadyDef = {"_korvel_on_ready", on_ready, METH_NOARGS, nullptr};

bool schedule_poll(LoopState& state) {
  PyObject* handle = PyObject_CallMethodObjArgs(state.loop, g_names.call_soon, state.on_poll, nullptr);
  if (!handle) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(handle);
  state.poll_scheduled = true;
  return true;
}

// The poll scheduled while the loop has a lone call: self is the
// loop-state capsule. Hands over what has arrived and polls again while a
// lone call is left and its time is not up; otherwise it stops, and the
// outcomes that follow wake the loop through the eventfd.
PyObject* on_poll(PyObject* capsule, PyObject*) {
  std::shared_ptr<LoopState> state = state_of(capsule);
  if (!state) Py_RETURN_NONE;
  state->poll_scheduled = false;
  if (state->fd < 0 || state->generation != rt::fork_generation()) Py_RETURN_NONE;
  std::vector<Finished> batch = take_queue(*state, true);
  hand_over_all(*state, batch);
  if (state->calls.size() == 1 && state->calls.begin()->second.poll_when_alone &&
      rt::Clock::now() < state->poll_until && schedule_poll(*state))
    Py_RETURN_NONE;
  batch = take_queue(*state, false);
  hand_over_all(*state, batch);
  if (state->calls.empty()) schedule_idle_check(*state);
  Py_RETURN_NONE;
}

PyMethodDef kOnPollDef = {"_korvel_on_poll", on_poll, METH_NOARGS, nullptr};

// Called when a call starts as the loop's only one: polls for its outcome
// (see above).
void poll_lone_call(LoopState& state) {
  state.poll_until = rt::Clock::now() + kLoneCallPoll;
  if (state.poll_scheduled || !schedule_poll(state)) return;
  std::lock_guard lock(state.mu);
  state.polled = true;
}

// The idle check scheduled by schedule_idle_check: self is the loop-state
// capsule.
PyObject* on_idle(PyObject* capsule, PyObject*) {
  std::shared_ptr<LoopState> state = state_of(capsule);
  if (!state) Py_RETURN_NONE;
  state->idle_check_scheduled = false;
  if (state->fd < 0 || state->generation != rt::fork_generation() || !state->calls.empty()) Py_RETURN_NONE;
  std::vector<Finished> left = retire(state, true);
  for (Finished& finished : left) drop_outcome(finished.result);
  Py_RETURN_NONE;
}

PyMethodDef kOnIdleDef = {"_korvel_on_idle", on_idle, METH_NOARGS, nullptr};

void loop_capsule_destructor(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopState>*>(PyCapsule_GetPointer(capsule, kLoopCapsule));
  PyErr_Clear();
}

// A loop closed with calls in flight never runs their hand-over: cancel
// their tasks, as a cancelled future would (their HTTP exchanges end and
// their connections close; a cancelled stream read loses no item), release
// their Python references and its descriptor here (any thread holding the
// GIL), dropping what was queued for it. Runs when a loop gets a new state,
// so a programme that closes loops this way keeps at most the states of the
// loops closed since the last one started.
void sweep_closed_loops() {
  std::vector<std::shared_ptr<LoopState>> closed;
  for (auto& [loop, state] : registry()) {
    PyObject* is_closed = PyObject_CallMethod(loop, "is_closed", nullptr);
    const int yes = is_closed ? PyObject_IsTrue(is_closed) : -1;
    Py_XDECREF(is_closed);
    if (yes < 0) PyErr_Clear();
    if (yes == 1) closed.push_back(state);
  }
  for (const std::shared_ptr<LoopState>& state : closed) {
    Calls calls = std::move(state->calls);
    state->calls.clear();
    for (const auto& [future, call] : calls) {
      call.task.cancel();
      Py_DECREF(future);
      Py_DECREF(call.context);
    }
    std::vector<Finished> left = retire(state, false);
    for (Finished& finished : left) drop_outcome(finished.result);
  }
}

// done callback of every call of a loop, on the loop's thread: self is the
// loop-state capsule, arg the future. A cancelled future cancels the task
// and lets go of the call at once: its outcome, should the task finish
// anyway, is dropped when it arrives. The callback is taken off a future
// before its result is set, so it runs for cancellations (and for a future
// resolved by someone else, where it does nothing).
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  const std::shared_ptr<LoopState> held = state_of(capsule);
  if (!held) Py_RETURN_NONE;
  LoopState& state = *held;
  if (state.fd < 0 || state.generation != rt::fork_generation()) Py_RETURN_NONE;
  PyObject* cancelled = PyObject_CallMethodObjArgs(future, g_names.cancelled, nullptr);
  const int is_cancelled = cancelled ? PyObject_IsTrue(cancelled) : 0;
  Py_XDECREF(cancelled);
  PyErr_Clear();
  if (is_cancelled != 1) Py_RETURN_NONE;
  const auto found = state.calls.find(future);
  if (found == state.calls.end()) Py_RETURN_NONE;
  found->second.task.cancel();
  release_call(state, found);
  if (state.calls.empty()) schedule_idle_check(state);
  Py_RETURN_NONE;
}

PyMethodDef kOnFutureDoneDef = {"_korvel_on_future_done", on_future_done, METH_O, nullptr};

// The state of `loop` (borrowed), registering its reader on first use; null
// with an exception set on failure, or null with none set and
// `no_descriptor` set when no file descriptor was left for its eventfd
// (nothing is kept then: the next call tries again). GIL held, on the
// loop's thread.
std::shared_ptr<LoopState> loop_state(PyObject* loop, bool& no_descriptor) {
  Registry& loops = registry();
  if (auto found = loops.find(loop); found != loops.end()) return found->second;
  sweep_closed_loops();
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      no_descriptor = true;
    } else {
      PyErr_SetFromErrno(PyExc_OSError);
    }
    return nullptr;
  }
  auto state = std::make_shared<LoopState>();
  state->fd = fd;
  state->generation = rt::fork_generation();
  auto* held = new std::shared_ptr<LoopState>(state);
  PyObject* capsule = PyCapsule_New(held, kLoopCapsule, loop_capsule_destructor);
  if (!capsule) delete held;
  PyObject* callback = capsule ? PyCFunction_New(&kOnReadyDef, capsule) : nullptr;
  PyObject* idle = capsule ? PyCFunction_New(&kOnIdleDef, capsule) : nullptr;
  PyObject* on_done = capsule ? PyCFunction_New(&kOnFutureDoneDef, capsule) : nullptr;
  PyObject* poll = capsule ? PyCFunction_New(&kOnPollDef, capsule) : nullptr;
  Py_XDECREF(capsule);
  PyObject* create_future = PyObject_GetAttr(loop, g_names.create_future);
  PyObject* added = callback && idle && on_done && poll && create_future
                        ? PyObject_CallMethod(loop, "add_reader", "iO", fd, callback)
                        : nullptr;
  if (!added) {
    Py_XDECREF(callback);
    Py_XDECREF(idle);
    Py_XDECREF(on_done);
    Py_XDECREF(poll);
    Py_XDECREF(create_future);
    ::close(fd);
    state->fd = -1;
    return nullptr;
  }
  Py_DECREF(added);
  Py_INCREF(loop);
  state->loop = loop;
  state->create_future = create_future;
  state->on_ready = callback;
  state->on_idle = idle;
  state->on_done = on_done;
  state->on_poll = poll;
  loops.emplace(loop, state);
  return state;
}

// A new future of `loop` that already holds `value` (new reference), or
// nullptr with an exception set. Consumes `value` once the future exists.
PyObject* resolved_future(PyObject* loop, CallValue& value) {
  PyObject* future = PyObject_CallMethodObjArgs(loop, g_names.create_future, nullptr);
  if (!future) return nullptr;
  if (!resolve(future, value)) {
    Py_DECREF(future);
    return nullptr;
  }
  return future;
}

// What a call that got no state of its loop returns: nullptr with the
// exception pending, or, when no descriptor was left for the loop's
// hand-over, a future that already holds `no_descriptor`'s value. Consumes
// `loop`.
[[gnu::cold]] PyObject* unstarted_call(PyObject* loop, bool no_descriptor_left,
                                       rt::FunctionRef<CallValue()> no_descriptor) {
  PyObject* future = nullptr;
  if (no_descriptor_left) {
    CallValue value = no_descriptor();
    future = resolved_future(loop, value);
  }
  Py_DECREF(loop);
  return future;
}

}  // namespace

PyObject* start_bridged_call(BridgedCallMaker make, rt::FunctionRef<CallValue()> no_descriptor, bool poll_when_alone,
                             std::shared_ptr<const void> keep) {
  if (!lookup_helpers()) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (!loop) return nullptr;
  bool no_descriptor_left = false;
  std::shared_ptr<LoopState> state = loop_state(loop, no_descriptor_left);
  if (!state) return unstarted_call(loop, no_descriptor_left, no_descriptor);
  Py_DECREF(loop);
  PyObject* context = PyObject_CallNoArgs(g_copy_context);
  PyObject* future = context ? PyObject_CallNoArgs(state->create_future) : nullptr;
  PyObject* added =
      future ? PyObject_CallMethodObjArgs(future, g_names.add_done_callback, state->on_done, nullptr) : nullptr;
  if (!added) {
    Py_XDECREF(future);
    Py_XDECREF(context);
    if (state->calls.empty()) schedule_idle_check(*state);
    return nullptr;
  }
  Py_DECREF(added);

  const std::uint64_t serial = ++state->calls_started;
  Call& call = state->calls.emplace(future, Call{context, {}, serial, poll_when_alone, std::move(keep)}).first->second;
  if (poll_when_alone && state->calls.size() == 1) poll_lone_call(*state);
  Py_INCREF(future);  // the caller's reference
  call.task = rt::spawn_made(std::move(make), [state, future, serial](rt::TaskResult<BridgeOutcome> result) mutable {
    finish(state, future, serial, std::move(result));
  });
  return future;
}

PyObject* ready_future(CallValue& value) {
  if (!lookup_helpers()) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (!loop) return nullptr;
  PyObject* future = resolved_future(loop, value);
  Py_DECREF(loop);
  return future;
}

}  // namespace korvel::python
