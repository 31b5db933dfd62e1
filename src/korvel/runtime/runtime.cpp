#include "korvel/runtime/runtime.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "korvel/base/strings.h"
#include "korvel/base/thread_annotations.h"
#include "korvel/runtime/asio_compat.h"
#include "korvel/runtime/fork.h"
#include "korvel/runtime/runtime_internal.h"

namespace korvel::rt {

// ---------------------------------------------------------------------------
// Worker count

unsigned parse_worker_threads(const char* value, unsigned hardware_threads) noexcept {
  const unsigned fallback = std::clamp(hardware_threads, 1u, kMaxWorkerThreads);
  if (value == nullptr) return fallback;
  const std::string_view text = trim_ascii_whitespace(value);
  if (text.empty()) return fallback;
  unsigned long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fallback;
    n = std::min<unsigned long long>(n * 10 + static_cast<unsigned>(c - '0'), kMaxWorkerThreads + 1ull);
  }
  if (n == 0) return fallback;
  return static_cast<unsigned>(std::min<unsigned long long>(n, kMaxWorkerThreads));
}

namespace {

// Logical processors this process may run on (its affinity mask), else the
// machine's count.
unsigned logical_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// One single-threaded io_context per worker: a task, its timers and the
// HTTP clients it drives hand work to each other with a deferred post that
// stays on the same thread, instead of waking another worker for every
// hand-over as a shared multi-threaded io_context does.
struct Worker {
  explicit Worker(unsigned i) : index(i), ctx(1), guard(asio::make_work_guard(ctx)) {}
  unsigned index;
  const std::uint64_t generation = fork_generation();  // the process the worker runs in
  std::atomic<unsigned> tasks{0};  // spawned tasks not yet finished
  std::atomic<bool> parked{false};  // stopped for good at process exit
  bool io_driver = false;  // its reactor exists (see io_driver_ready); the worker's thread only
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

thread_local Worker* t_worker = nullptr;

// The calling thread's worker; none on a thread that forked from a worker
// (its worker ran in the parent).
Worker* current_worker() noexcept {
  return t_worker && t_worker->generation == fork_generation() ? t_worker : nullptr;
}

// Set by the exit hook: workers stop between handlers and never run again.
std::atomic<bool> g_exiting{false};

// How long the exit hook waits for the workers to stop.
constexpr std::chrono::seconds kExitQuiesceLimit{2};

void quiesce_runtime_at_exit() noexcept;

// Set once in a process lineage, with the first runtime: the exit hook
// registered then is inherited by forked children (with the rest of the
// exit handlers) and quiesces whichever runtime the exiting process has.
bool g_exit_hook_registered = false;  // only under the runtime's build lock

// The runtime is leaked on purpose: it is never shut down or joined. At
// process exit its workers are only parked between two handlers (see
// quiesce_at_exit), so that nothing of ours runs while the exit handlers
// registered before the runtime started tear their state down: OpenSSL's
// cleanup among them when the host initialised OpenSSL first (Python's ssl
// module does, and asyncio imports it), which frees what a worker's TLS
// connection is using.
//
// One per process: a child made by fork() builds its own on first use (the
// parent's workers do not exist there) and leaves the inherited one alone.
class Runtime {
 public:
  Runtime() {
    // OpenSSL's own exit cleanup must never be registered after the hook
    // below: it would run first and free what workers in TLS reads (or any
    // libcrypto work) still use. The first initialisation decides, so it
    // happens here, before the hook, not at the first HTTP client: a host
    // that uses libcrypto in between (Python's ssl or hashlib) would
    // otherwise register the cleanup. A host that initialised OpenSSL
    // earlier registered it ahead of the hook, which parks the workers
    // before it runs.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const unsigned workers = parse_worker_threads(std::getenv(kWorkerThreadsVariable), logical_processors());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(i));
    for (auto& w : workers_) {
      std::thread([worker = w.get()] { run(*worker); }).detach();
    }
    // Runs before every exit handler registered earlier (exit runs them in
    // reverse order of registration).
    if (!std::exchange(g_exit_hook_registered, true)) std::atexit(quiesce_runtime_at_exit);
  }

  // Stops every worker after its current handler and waits (bounded) until
  // each has parked; never waits for the calling thread when it is a worker.
  void quiesce_at_exit() noexcept {
    g_exiting.store(true, std::memory_order_release);
    for (auto& w : workers_) w->ctx.stop();
    const auto deadline = Clock::now() + kExitQuiesceLimit;
    for (;;) {
      const bool all_parked = std::all_of(workers_.begin(), workers_.end(), [](const std::unique_ptr<Worker>& w) {
        return w.get() == current_worker() || w->parked.load(std::memory_order_acquire);
      });
      if (all_parked || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  unsigned workers() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // Round robin over the workers.
  Worker& pick() noexcept {
    const auto n = next_.fetch_add(1, std::memory_order_relaxed);
    return *workers_[n % workers_.size()];
  }

  // The calling worker, else the next in turn.
  Worker& home() noexcept {
    Worker* w = current_worker();
    return w ? *w : pick();
  }

  // Where a new task goes: the lowest-numbered worker with fewer than
  // kTasksPerWorker tasks in flight, else the one with the fewest (the
  // lowest-numbered on a tie). Calls made one after another land on the
  // same worker and so use the same connections of a client; moderate
  // concurrency is batched on few workers, whose single-threaded loops then
  // hand work to each other without waking another thread (a wake-up per
  // hand-over cost more CPU per call than the work it moved); heavy
  // concurrency still uses every worker.
  Worker& place() noexcept {
    Worker* best = workers_.front().get();
    unsigned best_tasks = UINT_MAX;
    for (const auto& w : workers_) {
      const unsigned n = w->tasks.load(std::memory_order_relaxed);
      if (n < kTasksPerWorker) return *w;
      if (n < best_tasks) {
        best = w.get();
        best_tasks = n;
      }
    }
    return *best;
  }

 private:
  static void run(Worker& worker) {
    t_worker = &worker;
    pthread_setname_np(pthread_self(), "korvel-worker");
    for (;;) {
      // Handlers of this library do not throw; a foreign one that does must
      // not take a worker away.
      try {
        worker.ctx.run();
      } catch (...) {
      }
      if (g_exiting.load(std::memory_order_acquire)) park_forever(worker);
    }
  }

  // Holds no lock and touches nothing that exit tears down.
  [[noreturn]] static void park_forever(Worker& worker) {
    worker.parked.store(true, std::memory_order_release);
    for (;;) ::pause();
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
};

// Allocated at first use and never destroyed (workers are never joined).
ProcessLocal<Runtime>& runtime_slot() {
  static auto* const slot = new ProcessLocal<Runtime>();
  return *slot;
}

Runtime& runtime() { return runtime_slot().get(); }

// A process that never built a runtime of its own (a forked child that made
// no call) has no worker to wait for.
void quiesce_runtime_at_exit() noexcept {
  if (Runtime* rt = runtime_slot().peek()) rt->quiesce_at_exit();
}

}  // namespace

namespace detail {
asio::io_context& home_context() { return runtime().home().ctx; }
asio::io_context* current_context() noexcept {
  Worker* w = current_worker();
  return w ? &w->ctx : nullptr;
}
WorkerSlot home_slot() {
  Worker& w = runtime().home();
  return {w.ctx, w.index};
}
bool out_of_descriptors_now(int wanted) noexcept {
  int made[8];
  const int limit = wanted < 8 ? wanted : 8;
  int count = 0;
  bool shortage = false;
  for (; count < limit; ++count) {
    made[count] = ::eventfd(0, EFD_CLOEXEC);
    if (made[count] < 0) {
      shortage = errno == EMFILE || errno == ENFILE;
      break;
    }
  }
  for (int i = 0; i < count; ++i) ::close(made[i]);
  return shortage;
}
}  // namespace detail

Executor executor() { return runtime().home().ctx.get_executor(); }

unsigned worker_count() { return runtime().workers(); }

bool runtime_started() noexcept { return runtime_slot().peek() != nullptr; }

bool on_worker_thread() noexcept { return current_worker() != nullptr; }

namespace {

// Whether Asio failed for want of a file descriptor: it reports errno
// values in a category of its own ("asio.system").
bool no_descriptor_left(const std::system_error& failure) noexcept {
  const std::error_code code = failure.code();
  return code.category() == asio::error::get_system_category() && (code.value() == EMFILE || code.value() == ENFILE);
}

// The first timer of an io_context makes its reactor (its timerfd is
// optional). A reactor that cannot be made is not registered with the
// io_context (what it had opened is closed again), so a later timer makes it
// afresh. A shortage is looked for first, without an exception:
// UndefinedBehaviorSanitizer checks the type of an object it has not seen
// before with a pipe, and reports a false fault on the caught exception when
// it cannot make one. Asio's exception is met only when a shortage begins in
// between.
[[gnu::cold]] bool make_io_driver(Worker& worker) {
  if (detail::out_of_descriptors_now(2)) return false;  // its epoll and eventfd descriptors
  try {
    asio::steady_timer first(worker.ctx);
  } catch (const std::system_error& failure) {
    if (no_descriptor_left(failure)) return false;
    throw;
  }
  worker.io_driver = true;
  return true;
}

}  // namespace

bool io_driver_ready() {
  Worker* worker = current_worker();
  if (worker == nullptr || worker->io_driver) return true;
  return make_io_driver(*worker);
}

// ---------------------------------------------------------------------------
// Tasks

namespace detail {

// A task runs on one worker's io_context, which serialises it as a strand
// would: its cancellation is emitted there too.
struct TaskControl {
  explicit TaskControl(Worker& w) : worker(w), ex(w.ctx.get_executor()) {}

  Worker& worker;
  ContextExecutor ex;
  asio::cancellation_signal signal;  // emitted on the task's worker only
  bool finished_on_strand = false;   // the task's worker only
  std::atomic<bool> finished{false};
  std::atomic<bool> cancel_requested{false};
};

namespace {

void start_task(const std::shared_ptr<TaskControl>& control, Task<void> body, TaskDone done) {
  asio::co_spawn(control->ex, std::move(body),
                 asio::bind_cancellation_slot(
                     control->signal.slot(),
                     asio::bind_executor(control->ex,
                                         [control, done = std::move(done)](std::exception_ptr error) mutable {
                                           control->finished_on_strand = true;
                                           // The body's cancellation handler goes now, into this
                                           // worker's cache, rather than with the control on
                                           // whichever thread drops it last.
                                           control->signal.slot().clear();
                                           control->finished.store(true, std::memory_order_release);
                                           control->worker.tasks.fetch_sub(1, std::memory_order_relaxed);
                                           done(error, control->cancel_requested.load());
                                         })));
}

std::shared_ptr<TaskControl> new_task_control() {
  Worker& worker = runtime().place();
  worker.tasks.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<TaskControl>(worker);
}

}  // namespace

std::shared_ptr<TaskControl> spawn_task(Task<void> body, TaskDone done) {
  auto control = new_task_control();
  start_task(control, std::move(body), std::move(done));
  return control;
}

std::shared_ptr<TaskControl> spawn_made_task(TaskMaker make) {
  auto control = new_task_control();
  if (&control->worker == current_worker()) {
    MadeTask made = make();
    start_task(control, std::move(made.body), std::move(made.done));
    return control;
  }
  // A cancellation requested after this returns is posted behind this
  // start, so it reaches the started task.
  asio::post(control->ex, [control, make = std::move(make)]() mutable {
    MadeTask made = make();
    make = nullptr;  // what it captured goes now, on this worker
    start_task(control, std::move(made.body), std::move(made.done));
  });
  return control;
}

TaskError task_error(std::exception_ptr error, bool cancel_requested) {
  if (!error) return {TaskError::Kind::cancelled, {}};
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::operation_canceled || e.code() == asio::error::operation_aborted) {
      return {TaskError::Kind::cancelled, {}};
    }
    return {TaskError::Kind::failed, e.what()};
  } catch (const std::exception& e) {
    (void)cancel_requested;
    return {TaskError::Kind::failed, e.what()};
  } catch (...) {
    return {TaskError::Kind::failed, "unknown exception"};
  }
}

}  // namespace detail

void TaskHandle::cancel() const {
  if (!control_ || control_->finished.load(std::memory_order_acquire)) return;
  // A task of the parent process: its worker does not exist here, and its
  // io_context (with a lock a parent thread may have held at the fork) is
  // the parent's.
  if (control_->worker.generation != fork_generation()) return;
  control_->cancel_requested.store(true);
  asio::post(control_->ex, [control = control_] {
    if (!control->finished_on_strand) control->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const noexcept {
  return control_ && control_->finished.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Time

Task<Wait> sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(detail::use_tuple);
  co_return ec ? Wait::cancelled : Wait::done;
}

Task<Wait> sleep_for(Duration duration) { return sleep_until(Clock::now() + duration); }

namespace {

// One finish_before, held in the awaiting task's frame: the body's
// cancellation scope, the timer and the awaiting task's resumption. Every
// handler runs on the task's worker, so the flags need no lock. The task
// resumes once the body has ended and the timer's handler has run or been
// cancelled: a cancelled wait's handler touches nothing, so it is not
// waited for.
struct DeadlineRace {
  DeadlineRace(const Executor& ex, Instant deadline, FunctionRef<void()> expiry)
      : timer(ex, deadline), on_expiry(expiry) {}

  // Forwards a cancellation of the awaiting task to the body.
  struct CallerCancel {
    DeadlineRace* race;
    void operator()(asio::cancellation_type_t type) const {
      race->cancel_timer();
      if (race->body_running) race->body_signal.emit(type);
    }
  };

  template <class Handler>
  void start(Task<void> body, Handler handler) {
    auto caller = asio::get_associated_cancellation_slot(handler);
    resume = std::move(handler);
    if (caller.is_connected()) caller.template emplace<CallerCancel>(CallerCancel{this});
    asio::co_spawn(timer.get_executor(), std::move(body),
                   asio::bind_cancellation_slot(body_signal.slot(), [this](std::exception_ptr e) { body_ended(e); }));
    timer.async_wait([this](std::error_code ec) {
      if (!ec) timer_fired();
    });
  }

  void body_ended(std::exception_ptr e) {
    error = std::move(e);
    body_running = false;
    cancel_timer();
    // Still pending: it fired already and its handler is queued.
    if (!timer_pending) std::exchange(resume, nullptr)();
  }

  // Cancels the timer's wait unless it has fired already (its handler then
  // still runs, and the wait stays pending until it does).
  void cancel_timer() {
    if (timer_pending && timer.cancel() != 0) timer_pending = false;
  }

  void timer_fired() {
    timer_pending = false;
    if (!body_running) {
      std::exchange(resume, nullptr)();
      return;
    }
    expired = true;
    on_expiry();
    body_signal.emit(asio::cancellation_type::terminal);  // body_ended resumes the task
  }

  asio::steady_timer timer;
  asio::cancellation_signal body_signal;
  FunctionRef<void()> on_expiry;
  UniqueFunction<void()> resume;
  std::exception_ptr error;
  bool body_running = true;
  bool timer_pending = true;
  bool expired = false;
};

}  // namespace

Task<bool> finish_before(Task<void> body, Instant deadline, FunctionRef<void()> on_expiry) {
  DeadlineRace race(co_await asio::this_coro::executor, deadline, on_expiry);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&race, &body](auto handler) { race.start(std::move(body), std::move(handler)); }, asio::use_awaitable);
  // A cancelled caller is no expiry: whatever the body handed back, the task
  // unwinds as any further co_await in it would, so its caller records
  // nothing.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  if (race.expired) co_return false;
  if (race.error) std::rethrow_exception(race.error);
  co_return true;
}

struct Sleep::Impl {
  explicit Impl(Instant d) : timer(detail::home_context()), deadline(d) {}
  asio::steady_timer timer;
  Instant deadline;
  bool waiting = false;
};

Sleep::Sleep(Instant deadline) : impl_(std::make_unique<Impl>(deadline)) {}
Sleep::~Sleep() = default;
Sleep::Sleep(Sleep&&) noexcept = default;
Sleep& Sleep::operator=(Sleep&&) noexcept = default;

Instant Sleep::deadline() const noexcept { return impl_->deadline; }

void Sleep::reset(Instant deadline) {
  impl_->deadline = deadline;
  // A pending wait on a later expiry is woken (operation_aborted without a
  // cancellation request) and re-waits on the new deadline; a later deadline
  // needs nothing: the wait re-checks when the old expiry passes.
  if (impl_->waiting && deadline < impl_->timer.expiry()) impl_->timer.expires_at(deadline);
}

Task<Wait> Sleep::wait() {
  Impl* impl = impl_.get();
  for (;;) {
    if (Clock::now() >= impl->deadline) co_return Wait::done;
    impl->timer.expires_at(impl->deadline);
    impl->waiting = true;
    auto [ec] = co_await impl->timer.async_wait(detail::use_tuple);
    impl->waiting = false;
    if (ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Wait::cancelled;
    }
  }
}

// ---------------------------------------------------------------------------
// Blocking pool

namespace {

class BlockingPool {
 public:
  void submit(UniqueFunction<void()> work) {
    bool start_thread = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
      if (idle_ < queue_.size() && threads_ < kMaxBlockingThreads) {
        ++threads_;
        start_thread = true;
      }
    }
    if (start_thread) {
      std::thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  unsigned threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "korvel-blocking");
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool has_work = cv_.wait_for(lock, kBlockingIdleTimeout, [this] { return !queue_.empty(); });
        --idle_;
        if (!has_work) {
          --threads_;
          return;
        }
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> queue_ KORVEL_GUARDED_BY(mu_);
  unsigned threads_ KORVEL_GUARDED_BY(mu_) = 0;
  std::size_t idle_ KORVEL_GUARDED_BY(mu_) = 0;
};

// One per process, like the runtime (a forked child has none of the
// parent's threads; its queue lock may have been held at the fork), and
// leaked like it.
BlockingPool& blocking_pool() {
  static auto* const slot = new ProcessLocal<BlockingPool>();
  return slot->get();
}

}  // namespace

void spawn_blocking(UniqueFunction<void()> work) { blocking_pool().submit(std::move(work)); }

unsigned blocking_threads() noexcept { return blocking_pool().threads(); }

}  // namespace korvel::rt
