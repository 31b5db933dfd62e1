// The process-wide asynchronous runtime: a set of worker threads, each
// running its own single-threaded Asio io_context, created on first use
// (never at import), with task spawning, cancellation, sleeps, a re-armable
// sleep and a pool for blocking work.
//
// Coroutines are asio::awaitable (alias Task<T>). Every operation of this
// folder returns its outcome as a value, never as an exception. A task runs
// on one worker (spawn), so it never runs on two threads at once, and a
// cancellation requested from any thread reaches the task on its worker.
//
// Cancellation is sticky, as Asio makes it: once a task's cancellation has
// been requested, the pending operation ends with its "cancelled" value and
// any later co_await in that task ends the task (Asio unwinds it with
// operation_aborted). Code here therefore never needs to check for
// cancellation between steps; it must not turn throw_if_cancelled off.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/runtime/function.h"

namespace korvel::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// ---------------------------------------------------------------------------
// Worker count

// The environment variable that overrides the number of worker threads.
inline constexpr const char* kWorkerThreadsVariable = "KORVEL_WORKER_THREADS";
inline constexpr unsigned kMaxWorkerThreads = 1024;

// The worker count for a value of KORVEL_WORKER_THREADS (nullptr when unset)
// on a machine with `hardware_threads` logical processors (0 when unknown).
// A value is decimal digits, optionally surrounded by ASCII white space, from
// 1 up; larger values are capped at kMaxWorkerThreads. Anything else (empty,
// 0, signs, other characters, overflow) is ignored: the result is then the
// number of logical processors, at least 1.
unsigned parse_worker_threads(const char* value, unsigned hardware_threads) noexcept;

// ---------------------------------------------------------------------------
// The runtime

// Each worker runs its own single-threaded io_context; a task stays on the
// worker it was started on.
//
// An executor of the runtime: the calling worker's, or from another thread
// the next worker's in turn. Creates the runtime on first call: reads
// KORVEL_WORKER_THREADS and starts the workers. Thread-safe. The runtime is
// never reconfigured or shut down. It belongs to one process: a child made by
// fork() creates its own on first use (fork.h), and tasks of the parent's
// runtime never run there (cancelling one does nothing). At process exit the
// workers are parked (never joined) before the exit handlers registered ahead
// of the first runtime run; work handed to the runtime after that never runs;
// a process that never created a runtime of its own waits for nothing. The
// interpreter's own atexit callbacks run earlier, inside its finalisation, so
// calls they make still run. Creating it initialises OpenSSL without
// OpenSSL's own exit cleanup, so that a later first use of libcrypto by the
// host cannot register a cleanup that would run under the workers.
Executor executor();

// The number of worker threads (creates the runtime).
unsigned worker_count();

// Whether this process has created its runtime. Never creates it.
bool runtime_started() noexcept;

// Whether the calling thread is one of the runtime's workers.
bool on_worker_thread() noexcept;

// Whether the calling worker can wait: a worker makes its I/O driver (the
// event reactor behind every timer and descriptor wait, which holds an
// epoll descriptor and an eventfd) when it first waits, and the first timer
// or wait made without it throws. Makes it when missing. False when it
// could not be made because no file descriptor was left (EMFILE or ENFILE);
// nothing is left half made, and the next call tries again. True on a
// thread that is not a worker. Any other failure to make it throws, as the
// first timer would. Once made, a read of a flag of the worker.
bool io_driver_ready();

// ---------------------------------------------------------------------------
// Tasks

struct TaskError {
  enum class Kind : std::uint8_t {
    cancelled,  // the task was cancelled before it finished
    failed,     // the task ended with an exception (an internal fault)
  };
  Kind kind;
  std::string message;  // the exception's text for `failed`
};

template <class T>
using TaskResult = Result<T, TaskError>;

namespace detail {
struct TaskControl;
using TaskDone = UniqueFunction<void(std::exception_ptr, bool cancel_requested)>;
// A task's body with its completion, as made on the worker that runs it.
struct MadeTask {
  Task<void> body;
  TaskDone done;
};
using TaskMaker = UniqueFunction<MadeTask()>;
std::shared_ptr<TaskControl> spawn_task(Task<void> body, TaskDone done);
std::shared_ptr<TaskControl> spawn_made_task(TaskMaker make);
TaskError task_error(std::exception_ptr error, bool cancel_requested);

// The completion of a task whose value the task stores in `slot`.
template <class T, class F>
TaskDone value_done(std::shared_ptr<std::optional<T>> slot, F on_done) {
  return [slot = std::move(slot), f = std::move(on_done)](std::exception_ptr error, bool cancel_requested) mutable {
    if (error || !slot->has_value()) {
      f(TaskResult<T>(fail(task_error(error, cancel_requested))));
    } else {
      f(TaskResult<T>(std::move(**slot)));
    }
  };
}

// The completion of a task of no value.
template <class F>
TaskDone void_done(F on_done) {
  return [f = std::move(on_done)](std::exception_ptr error, bool cancel_requested) mutable {
    if (error) {
      f(TaskResult<void>(fail(task_error(error, cancel_requested))));
    } else {
      f(TaskResult<void>());
    }
  };
}

template <class T>
Task<void> store_value(Task<T> inner, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(inner));
}
}  // namespace detail

// A shared handle to a spawned task. Copyable; dropping it neither cancels
// nor detaches anything (the task runs on).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

  // Requests cancellation; callable from any thread, any number of times.
  // The request is delivered on the task's worker; it has no effect once the
  // task has finished. A task that finishes anyway reports its value.
  void cancel() const;

  // Whether the task's completion callback has run.
  bool finished() const noexcept;

  explicit operator bool() const noexcept { return control_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

// The tasks in flight a worker takes before new tasks go to the next one.
inline constexpr unsigned kTasksPerWorker = 32;

// Starts `task` on the lowest-numbered worker with fewer than
// kTasksPerWorker tasks in flight, else on the one with the fewest (the
// lowest-numbered on a tie); the task stays there. Returns at once;
// callable from any thread (a runtime worker or not). `on_done` is called exactly
// once, on the task's worker, with the task's value, or with
// TaskError::cancelled when the task was cancelled, or TaskError::failed when
// it threw. `on_done` must not throw.
template <class T, class F>
TaskHandle spawn(Task<T> task, F on_done) {
  if constexpr (std::is_void_v<T>) {
    return TaskHandle(detail::spawn_task(std::move(task), detail::void_done(std::move(on_done))));
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    return TaskHandle(detail::spawn_task(detail::store_value(std::move(task), slot),
                                         detail::value_done(slot, std::move(on_done))));
  }
}

// As spawn(), for the task that `make()` returns, called on the worker the
// task runs on (at once when that is the calling thread). From a thread
// outside the runtime this is the cheaper form: the task's coroutine frames,
// its value's slot and its completion are allocated by the thread that frees
// them, and the calling thread allocates only what carries `make` and
// `on_done` over. A block allocated on one thread and freed on another goes
// back to the allocating thread's malloc arena, under the lock that thread
// keeps taking for its own work.
template <class Make, class F>
TaskHandle spawn_made(Make make, F on_done) {
  using T = typename std::invoke_result_t<Make&>::value_type;
  return TaskHandle(detail::spawn_made_task(
      [make = std::move(make), on_done = std::move(on_done)]() mutable -> detail::MadeTask {
        if constexpr (std::is_void_v<T>) {
          return {make(), detail::void_done(std::move(on_done))};
        } else {
          auto slot = std::make_shared<std::optional<T>>();
          Task<void> body = detail::store_value(make(), slot);
          return {std::move(body), detail::value_done(std::move(slot), std::move(on_done))};
        }
      }));
}

// Awaits `task` within the calling task and gives its value, or
// TaskError::failed with the text of the exception it threw: for a task
// that must report an internal fault itself (a detached one, whose end
// nobody awaits). A cancellation is no fault: it still unwinds the calling
// task.
template <class T>
Task<TaskResult<T>> catch_fault(Task<T> task) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return TaskResult<void>();
    } else {
      co_return TaskResult<T>(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  TaskError fault = detail::task_error(error, false);
  if (fault.kind == TaskError::Kind::cancelled) std::rethrow_exception(error);
  co_return TaskResult<T>(fail(std::move(fault)));
}

// Starts `task` with no completion callback.
inline TaskHandle spawn(Task<void> task) {
  return TaskHandle(detail::spawn_task(std::move(task), [](std::exception_ptr, bool) {}));
}

// Runs `task` on the runtime and blocks the calling thread until it ends.
// For tests, benchmarks and synchronous callers; must not be called from a
// runtime worker (it would block that worker).
template <class T>
TaskResult<T> block_on(Task<T> task) {
  auto promise = std::make_shared<std::promise<TaskResult<T>>>();
  auto future = promise->get_future();
  spawn(std::move(task), [promise](TaskResult<T> result) { promise->set_value(std::move(result)); });
  return future.get();
}

// ---------------------------------------------------------------------------
// Time

// How a wait ended.
enum class Wait : std::uint8_t { done, cancelled };

// Sleeps for `duration` (zero or negative: yields to the executor once).
Task<Wait> sleep_for(Duration duration);

// Sleeps until `deadline` (a past instant: yields once).
Task<Wait> sleep_until(Instant deadline);

// Runs `body` against a timer at `deadline`, in a cancellation scope of its
// own on the calling task's worker, and returns once the body has ended:
// true when it ended first (an exception it threw is rethrown), false when
// the timer fired first: `on_expiry` runs, then the body is cancelled and
// awaited, and how it ended is dropped. A cancellation of the calling task
// reaches the body and, once the body has ended, unwinds the task with
// operation_aborted. The body starts before the timer is armed, so a body
// with its work ready ends first even when the deadline has passed.
// `on_expiry` must not throw; it lives as long as the wait.
Task<bool> finish_before(Task<void> body, Instant deadline, FunctionRef<void()> on_expiry);

// A sleep that can be re-armed to a new instant, like an idle timer.
// Not thread-safe: one task owns it. Construct it inside a task (it creates
// the runtime). At most one wait() may be pending at a time.
class Sleep {
 public:
  explicit Sleep(Instant deadline);
  ~Sleep();
  Sleep(Sleep&&) noexcept;
  Sleep& operator=(Sleep&&) noexcept;

  // Moves the deadline, earlier or later. A pending wait() follows the new
  // deadline instead of ending.
  void reset(Instant deadline);
  Instant deadline() const noexcept;
  bool is_elapsed() const noexcept { return Clock::now() >= deadline(); }

  // Waits until the current deadline has passed (done) or the awaiting task
  // is cancelled (cancelled).
  Task<Wait> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Blocking work

inline constexpr unsigned kMaxBlockingThreads = 512;
inline constexpr std::chrono::seconds kBlockingIdleTimeout{10};

// Runs `work` on a thread of the blocking pool (never on a runtime worker):
// up to kMaxBlockingThreads threads, started on demand, each leaving after
// kBlockingIdleTimeout without work. For work that may block or take the
// interpreter lock. Callable from any thread; `work` must not throw. One pool
// per process, like the runtime.
void spawn_blocking(UniqueFunction<void()> work);

// The number of blocking-pool threads alive now (for tests).
unsigned blocking_threads() noexcept;

}  // namespace korvel::rt
