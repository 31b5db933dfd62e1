// The bridge between the runtime and asyncio: a call started on the runtime
// is awaited from Python as a future of the caller's running event loop.
//
// Threads. start_bridged_call runs on the calling Python thread with the
// GIL. The call runs on a runtime worker and never touches Python. When it
// ends, the worker appends the outcome to a queue of the caller's loop and,
// when that queue was empty, writes an eventfd the loop watches through
// add_reader (unless the loop is polling the queue for a lone call, see
// start_bridged_call); no runtime thread ever takes the GIL. The reader
// callback runs on the loop's thread: it drains the queue in one batch,
// checks each future there (a cancellation that landed in between is never
// answered with set_result) and resolves it in the caller's copied context.
//
// Lifetime. A loop's eventfd, its reader and the bridge's references to the
// loop exist only while the loop has bridged calls in flight: they are
// dropped on the loop's thread one loop iteration after its last call is
// resolved or cancelled, unless another call has started by then.
// A loop closed with calls in flight keeps them until another loop starts a
// call, which releases them (holding the GIL); its outcomes are dropped on
// the runtime thread that finishes them. A forked child starts with no loop
// state (the parent's is leaked there, never touched).
//
// Interpreter exit. Nothing is needed: no runtime thread takes the GIL, so
// calls made from atexit handlers complete like any other, and outcomes
// that arrive while or after the interpreter finalises only wait in their
// queues; their Python references are leaked with them.
//
// Cancellation. Cancelling the future cancels the runtime task and releases
// the call at once; a task that has already finished still returns its
// outcome, through the outcome's settle function.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvel/base/result.h"
#include "korvel/python/errors.h"
#include "korvel/runtime/function.h"
#include "korvel/runtime/runtime.h"

namespace korvel::python {

// A call's value: the result text (handed over as a str) or the exception.
using CallValue = Result<std::string, LazyExceptionArgs>;

struct BridgeOutcome {
  CallValue value;
  // Optional. Called at most once when the outcome leaves the bridge: with
  // nullopt on the loop's thread, GIL held, when the value was handed to the
  // future; with the value itself when it was not (the future was already
  // done, or its loop is gone), then on any thread, the GIL held or not. An
  // outcome still queued when the process exits is only destroyed. Must not
  // throw or touch Python.
  rt::UniqueFunction<void(std::optional<CallValue>)> settle;
};

// Builds the call a worker runs: called once, on that worker.
using BridgedCallMaker = rt::UniqueFunction<rt::Task<BridgeOutcome>()>;

// Starts the task `make` builds on the runtime (created on first use) and
// returns a new future of the calling thread's running event loop (new
// reference). With no running loop returns nullptr with asyncio's
// RuntimeError pending and starts nothing. A loop's first call in flight
// makes the loop's hand-over (an eventfd); when no file descriptor is left
// for it (EMFILE or ENFILE) nothing is started either, and the future
// returned already holds what `no_descriptor` gives, called then; the next
// call tries again. With `poll_when_alone`, the loop polls for the outcome
// a short while when this is its only call in flight, instead of sleeping
// until woken. `keep` (optional) is held until the call leaves its loop,
// and then let go on the loop's thread: what the calling thread built for
// the task to read is freed where it was allocated, not on the worker (see
// spawn_made). GIL held.
PyObject* start_bridged_call(BridgedCallMaker make, rt::FunctionRef<CallValue()> no_descriptor,
                             bool poll_when_alone = false, std::shared_ptr<const void> keep = nullptr);

// A new future of the calling thread's running event loop that already
// holds `value` (new reference), for an outcome known at once. Without a
// running loop returns nullptr with asyncio's RuntimeError pending and
// leaves `value` untouched; otherwise `value` is consumed. GIL held.
PyObject* ready_future(CallValue& value);

}  // namespace korvel::python
