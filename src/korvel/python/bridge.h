// The bridge between the runtime and asyncio: a call started on the runtime
// is awaited from Python as a future of the caller's running event loop.
//
// Threads. start_bridged_call runs on the calling Python thread with the
// GIL. The call runs on a runtime worker and never touches Python. When it
// ends, a blocking-pool thread takes the GIL only for the hand-over: it
// schedules the delivery onto the loop with call_soon_threadsafe (in the
// caller's copied context) and releases the call's Python references. The
// delivery runs on the loop's thread and checks the future there, so a
// cancellation that lands in between is never answered with set_result.
//
// Interpreter exit. The first call registers an atexit hook that sets a
// closing flag and waits, with the GIL released, until hand-overs already
// holding or waiting for the GIL are done. A hand-over that finds the flag
// set takes no GIL and drops its outcome; its Python references are leaked
// on purpose (they cannot be released without the GIL).
//
// Cancellation. Cancelling the future cancels the runtime task; a task that
// has already finished still hands its outcome over, and the delivery then
// returns it through the outcome's settle function.
#pragma once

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
  // Optional. Called exactly once with the GIL held when the outcome leaves
  // the bridge: nullopt when the value was handed to the future, or the
  // value itself when it was not (the future was already done or its loop
  // is closed). Not called when the interpreter is exiting; it is then only
  // destroyed. Must not throw or touch Python objects it does not own.
  rt::UniqueFunction<void(std::optional<CallValue>)> settle;
};

// Starts `body` on the runtime (created on first use) and returns a new
// future of the calling thread's running event loop (new reference). With
// no running loop returns nullptr with asyncio's RuntimeError pending and
// starts nothing. GIL held.
PyObject* start_bridged_call(rt::Task<BridgeOutcome> body);

// A new future of the calling thread's running event loop that already
// holds `value` (new reference), for an outcome known at once. Without a
// running loop returns nullptr with asyncio's RuntimeError pending and
// leaves `value` untouched; otherwise `value` is consumed. GIL held.
PyObject* ready_future(CallValue& value);

}  // namespace korvel::python
