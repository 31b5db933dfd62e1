#include "korvel/runtime/runtime.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <sched.h>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_server.h"

namespace korvel::rt {
namespace {

using namespace std::chrono_literals;

// Recorded during static initialisation, before any test ran: loading the
// library must not create the runtime.
const bool g_started_at_load = runtime_started();

TEST(WorkerThreads, ParsesTheVariable) {
  struct Row {
    const char* value;
    unsigned hardware;
    unsigned expected;
  };
  const Row rows[] = {
      {nullptr, 8, 8},  {nullptr, 0, 1},  {nullptr, 4096, 1024},
      {"4", 8, 4},      {" 3\t", 8, 3},   {"1", 0, 1},
      {"1024", 8, 1024}, {"1025", 8, 1024}, {"99999999999999999999999", 8, 1024},
      {"", 8, 8},       {"  ", 8, 8},     {"0", 8, 8},
      {"-2", 8, 8},     {"+2", 8, 8},     {"2x", 8, 8},
      {"0x10", 8, 8},   {"1.5", 8, 8},    {"two", 3, 3},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_worker_threads(row.value, row.hardware), row.expected)
        << "value " << (row.value ? row.value : "(unset)") << " hardware " << row.hardware;
  }
}

TEST(Runtime, IsCreatedOnFirstUseOnly) {
  EXPECT_FALSE(g_started_at_load);
  (void)executor();
  EXPECT_TRUE(runtime_started());
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const auto processors = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_EQ(worker_count(), parse_worker_threads(std::getenv(kWorkerThreadsVariable), processors));
  EXPECT_FALSE(on_worker_thread());
}

// Process exit: the workers are never joined, but they must not run while
// the exit handlers registered before the runtime existed tear their state
// down (OpenSSL's cleanup, when the host initialised OpenSSL first).
std::atomic<bool> g_exit_began{false};
std::atomic<bool> g_watching{false};

// Registered before the runtime starts, so it runs after the runtime's own
// exit hook. While it runs, a worker that still ran would see the flag.
void earlier_exit_handler() {
  g_exit_began.store(true);
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

Task<void> watch_for_exit() {
  for (;;) {
    g_watching.store(true);
    if (g_exit_began.load()) std::_Exit(3);  // a worker ran during teardown
    co_await sleep_for(1ms);
  }
}

void exit_while_a_task_runs() {
  std::atexit(earlier_exit_handler);
  spawn(watch_for_exit());
  while (!g_watching.load()) std::this_thread::sleep_for(1ms);
  std::exit(0);
}

TEST(RuntimeDeathTest, WorkersAreParkedBeforeEarlierExitHandlersRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs only this test, so the runtime starts there
  // after earlier_exit_handler was registered.
  EXPECT_EXIT(exit_while_a_task_runs(), ::testing::ExitedWithCode(0), "");
}

// A host that first uses libcrypto after the runtime started (Python's ssl
// or hashlib, any library) must not get OpenSSL's own exit cleanup, which
// would run before the runtime's exit hook and free what the workers use.
std::atomic<long> g_digests{0};

Task<void> digest_forever() {
  static constexpr char kData[] = "the quick brown fox jumps over the lazy dog";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
      if (md == nullptr || EVP_Digest(kData, sizeof(kData), out, &length, md, nullptr) != 1) std::_Exit(4);
      EVP_MD_free(md);
      g_digests.fetch_add(1);
    }
    co_await sleep_for(0ms);
  }
}

void exit_while_workers_use_libcrypto() {
  const unsigned workers = worker_count();  // the runtime starts: its exit hook is registered
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);  // the host's first use of libcrypto
  for (unsigned i = 0; i < workers; ++i) spawn(digest_forever());
  while (g_digests.load() < 2000) std::this_thread::sleep_for(1ms);
  std::exit(0);
}

TEST(RuntimeDeathTest, LibcryptoFirstUsedAfterTheRuntimeStartsSurvivesExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 5; ++run) {
    EXPECT_EXIT(exit_while_workers_use_libcrypto(), ::testing::ExitedWithCode(0), "") << "run " << run;
  }
}

// A worker that cannot make its I/O driver for want of a descriptor says
// so, keeps nothing half made, and makes it once descriptors are back; its
// first timer then works. In a child process, whose runtime is fresh: no
// worker there has waited yet.
int make_the_io_driver_through_a_shortage() {
  const auto ready = [] { return block_on([]() -> Task<bool> { co_return io_driver_ready(); }()); };
  // The runtime starts while descriptors are left. So does a first task of
  // the same kind: UndefinedBehaviorSanitizer checks an object of a type it
  // has not seen before with a pipe, and reports a false fault without one.
  if (!block_on([]() -> Task<bool> { co_return true; }()).ok()) return 2;
  {
    testing::DescriptorsTaken taken;
    for (int i = 0; i < 2; ++i) {
      const TaskResult<bool> made = ready();
      if (!made.ok() || made.value()) return 3;
    }
  }
  const TaskResult<bool> made = ready();
  if (!made.ok() || !made.value()) return 4;
  const TaskResult<Wait> slept = block_on(sleep_for(1ms));
  return slept.ok() && slept.value() == Wait::done ? 0 : 5;
}

TEST(RuntimeDeathTest, AWorkerMakesItsIoDriverOnceADescriptorIsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(make_the_io_driver_through_a_shortage()), ::testing::ExitedWithCode(0), "");
}

TEST(Spawn, DeliversTheValueOnAWorker) {
  auto promise = std::make_shared<std::promise<std::pair<int, bool>>>();
  auto future = promise->get_future();
  spawn([]() -> Task<int> { co_return 42; }(),
        [promise](TaskResult<int> r) { promise->set_value({r.ok() ? r.value() : -1, on_worker_thread()}); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [value, on_worker] = future.get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_worker);
}

struct Rendezvous {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<unsigned> done{0};
  unsigned expected = 0;
};

// Blocks its worker until tasks have arrived on `expected` workers
// (bounded), so they can only all arrive when tasks run on that many workers
// at once.
Task<void> occupy(Rendezvous* r) {
  {
    std::lock_guard lock(r->mu);
    r->seen.insert(std::this_thread::get_id());
  }
  const auto arrived = [r] {
    std::lock_guard lock(r->mu);
    return r->seen.size() >= r->expected;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!arrived() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  co_return;
}

// Tasks beyond a worker's share go to the next worker.
TEST(Spawn, RunsTasksOnSeveralWorkers) {
  Rendezvous r;
  r.expected = std::min(worker_count(), 4u);
  const unsigned tasks = r.expected * kTasksPerWorker;
  for (unsigned i = 0; i < tasks; ++i) {
    spawn(occupy(&r), [&r](TaskResult<void>) { r.done.fetch_add(1); });
  }
  ASSERT_TRUE(testing::eventually([&] { return r.done.load() == tasks; }));
  std::lock_guard lock(r.mu);
  EXPECT_GE(r.seen.size(), r.expected);
}

// Tasks in flight together share one worker up to its share.
TEST(Spawn, ConcurrentTasksShareAWorkerUpToItsShare) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<unsigned> waiting{0};
  std::atomic<unsigned> done{0};
  std::vector<TaskHandle> handles;
  const auto spawn_waiting = [&] {
    handles.push_back(spawn(
        [](std::mutex& m, std::set<std::thread::id>& s, std::atomic<unsigned>& w) -> Task<void> {
          {
            std::lock_guard lock(m);
            s.insert(std::this_thread::get_id());
          }
          w.fetch_add(1);
          co_await sleep_for(1h);  // cancelled below
        }(mu, seen, waiting),
        [&done](TaskResult<void>) { done.fetch_add(1); }));
  };
  for (unsigned i = 0; i < kTasksPerWorker; ++i) spawn_waiting();
  ASSERT_TRUE(testing::eventually([&] { return waiting.load() == kTasksPerWorker; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 1u);
  }
  spawn_waiting();
  ASSERT_TRUE(testing::eventually([&] { return waiting.load() == kTasksPerWorker + 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), worker_count() > 1 ? 2u : 1u);
  }
  for (const TaskHandle& h : handles) h.cancel();
  ASSERT_TRUE(testing::eventually([&] { return done.load() == handles.size(); }));
}

// A task opens `waiting` right before its await. Its worker runs nothing
// else until that await has suspended it, so a cancel() (delivered on that
// worker) issued once the latch is open always finds the task waiting.
TEST(Spawn, CancelFromAnotherThreadEndsAWaitingTask) {
  auto promise = std::make_shared<std::promise<TaskResult<Wait>>>();
  auto future = promise->get_future();
  std::latch waiting(1);
  auto handle = spawn(
      [](std::latch* w) -> Task<Wait> {
        w->count_down();
        co_return co_await sleep_for(1h);
      }(&waiting),
      [promise](TaskResult<Wait> r) { promise->set_value(std::move(r)); });
  waiting.wait();
  std::thread([handle] { handle.cancel(); }).join();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto result = future.get();
  // The sleep reports its cancellation as a value and the task returns it.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), Wait::cancelled);
  EXPECT_TRUE(testing::eventually([&] { return handle.finished(); }));
}

// Spawns `task`, cancels it at once and waits for its result.
TaskResult<int> cancelled_right_after_spawn(Task<int> task) {
  auto promise = std::make_shared<std::promise<TaskResult<int>>>();
  auto future = promise->get_future();
  auto handle = spawn(std::move(task), [promise](TaskResult<int> r) { promise->set_value(std::move(r)); });
  handle.cancel();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

TEST(Spawn, CancelRightAfterSpawnStopsTheTask) {
  const auto result = cancelled_right_after_spawn([]() -> Task<int> {
    co_await sleep_for(1h);
    co_await sleep_for(1h);  // never reached: the cancellation is sticky
    co_return 1;
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled);
}

TEST(Spawn, CancelAfterTheEndIsHarmless) {
  std::atomic<int> calls{0};
  auto handle = spawn([]() -> Task<int> { co_return 7; }(), [&](TaskResult<int>) { calls.fetch_add(1); });
  ASSERT_TRUE(testing::eventually([&] { return handle.finished(); }));
  handle.cancel();
  handle.cancel();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Spawn, AFaultIsReportedAsFailed) {
  const auto result = block_on([]() -> Task<int> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
    co_return 0;
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TaskError::Kind::failed);
  EXPECT_EQ(result.error().message, "boom");
}

// spawn_made builds the task on its worker: from a thread outside the
// runtime the maker runs there, and what the maker and the completion
// captured is released there.
TEST(SpawnMade, BuildsTheTaskOnItsWorker) {
  struct Probe {
    std::atomic<int> made_on_worker{-1};
    std::atomic<int> maker_released_on_worker{-1};
    std::atomic<int> done_released_on_worker{-1};
  };
  auto probe = std::make_shared<Probe>();
  struct Releases {
    std::shared_ptr<Probe> probe;
    std::atomic<int> Probe::*where;
    ~Releases() {
      if (probe) (*probe).*where = on_worker_thread() ? 1 : 0;
    }
    Releases(std::shared_ptr<Probe> p, std::atomic<int> Probe::*w) : probe(std::move(p)), where(w) {}
    Releases(Releases&& other) noexcept : probe(std::move(other.probe)), where(other.where) {}
  };
  auto promise = std::make_shared<std::promise<std::pair<int, bool>>>();
  auto future = promise->get_future();
  spawn_made(
      [probe, held = Releases(probe, &Probe::maker_released_on_worker)]() mutable -> Task<int> {
        probe->made_on_worker = on_worker_thread() ? 1 : 0;
        return []() -> Task<int> { co_return 42; }();
      },
      [promise, held = Releases(probe, &Probe::done_released_on_worker)](TaskResult<int> r) {
        promise->set_value({r.ok() ? r.value() : -1, on_worker_thread()});
      });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [value, done_on_worker] = future.get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(done_on_worker);
  EXPECT_EQ(probe->made_on_worker.load(), 1);
  EXPECT_EQ(probe->maker_released_on_worker.load(), 1);
  // The completion is released after it has run: wait for that.
  for (int i = 0; i < 1000 && probe->done_released_on_worker.load() == -1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(probe->done_released_on_worker.load(), 1);
}

// A cancellation requested as soon as spawn_made returns (the task not yet
// built) reaches the task once it starts; a task of no value reports it too.
TEST(SpawnMade, CancelRightAfterSpawnStopsTheTask) {
  auto promise = std::make_shared<std::promise<TaskResult<void>>>();
  auto future = promise->get_future();
  auto handle = spawn_made(
      []() -> Task<void> {
        return []() -> Task<void> {
          co_await sleep_for(1h);
          co_await sleep_for(1h);
        }();
      },
      [promise](TaskResult<void> r) { promise->set_value(std::move(r)); });
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled);
}

// Called on a worker, the task is built at once; its value still arrives
// through the callback.
TEST(SpawnMade, FromATaskBuildsAndRunsTheInnerTask) {
  const auto result = block_on([]() -> Task<int> {
    auto promise = std::make_shared<std::promise<int>>();
    auto future = promise->get_future();
    spawn_made([]() { return []() -> Task<int> { co_return 5; }(); },
               [promise](TaskResult<int> r) { promise->set_value(r.ok() ? r.value() : -1); });
    while (future.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    co_return future.get();
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 5);
}

TEST(CatchFault, GivesTheValueOrTheFaultsText) {
  auto caught = [](bool fault) -> Task<std::pair<TaskResult<int>, TaskResult<void>>> {
    auto value = co_await catch_fault([](bool throws) -> Task<int> {
      co_await sleep_for(0ms);
      if (throws) throw std::runtime_error("value fault");
      co_return 7;
    }(fault));
    auto done = co_await catch_fault([](bool throws) -> Task<void> {
      if (throws) throw std::logic_error("void fault");
      co_return;
    }(fault));
    co_return std::pair(std::move(value), std::move(done));
  };
  const auto ok = block_on(caught(false));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok.value().first.ok());
  EXPECT_EQ(ok.value().first.value(), 7);
  EXPECT_TRUE(ok.value().second.ok());
  // The calling task goes on after each fault and ends normally.
  const auto faults = block_on(caught(true));
  ASSERT_TRUE(faults.ok());
  ASSERT_FALSE(faults.value().first.ok());
  EXPECT_EQ(faults.value().first.error().kind, TaskError::Kind::failed);
  EXPECT_EQ(faults.value().first.error().message, "value fault");
  ASSERT_FALSE(faults.value().second.ok());
  EXPECT_EQ(faults.value().second.error().kind, TaskError::Kind::failed);
  EXPECT_EQ(faults.value().second.error().message, "void fault");
}

// A cancelled task is not turned into a fault: the caller unwinds with it.
TEST(CatchFault, ACancellationStillEndsTheCaller) {
  const auto result = cancelled_right_after_spawn([]() -> Task<int> {
    auto inner = co_await catch_fault([]() -> Task<void> {
      co_await sleep_for(1h);
      co_await sleep_for(1h);  // the sticky cancellation throws here
    }());
    co_return inner.ok() ? 1 : 2;  // never reached
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled);
}

TEST(Spawn, BlockOnReturnsTheValue) {
  const auto result = block_on([]() -> Task<std::string> { co_return std::string("value"); }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "value");
}

TEST(Sleep, SleepForWaitsAtLeastTheDuration) {
  const auto start = Clock::now();
  const auto result = block_on(sleep_for(20ms));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), Wait::done);
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(Sleep, SleepUntilAPastInstantReturnsAtOnce) {
  const auto start = Clock::now();
  const auto result = block_on(sleep_until(Clock::now() - 1s));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), Wait::done);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(RearmableSleep, ResetBeforeWaitingMovesTheDeadline) {
  const auto start = Clock::now();
  const auto result = block_on([start]() -> Task<Wait> {
    Sleep sleep(start + 10ms);
    sleep.reset(start + 60ms);
    EXPECT_EQ(sleep.deadline(), start + 60ms);
    co_return co_await sleep.wait();
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), Wait::done);
  EXPECT_GE(Clock::now() - start, 60ms);
}

TEST(RearmableSleep, ResetWhileWaitingFollowsTheNewDeadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = Clock::now();
  const auto result = block_on([start]() -> Task<Wait> {
    Sleep sleep(start + 1h);
    auto rearm = [&]() -> Task<void> {
      co_await sleep_for(10ms);
      sleep.reset(Clock::now() + 20ms);  // earlier than the pending expiry
      co_await sleep_for(10ms);
      sleep.reset(Clock::now() + 30ms);  // later: the wait goes on
    };
    const Wait wait_result = co_await (sleep.wait() && rearm());
    co_return wait_result;
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), Wait::done);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(RearmableSleep, AnElapsedSleepReportsDoneAtOnce) {
  const auto result = block_on([]() -> Task<bool> {
    Sleep sleep(Clock::now() - 1ms);
    const bool elapsed = sleep.is_elapsed();
    co_return elapsed && co_await sleep.wait() == Wait::done;
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value());
}

TEST(RearmableSleep, CancellingTheTaskEndsTheWait) {
  auto promise = std::make_shared<std::promise<TaskResult<Wait>>>();
  auto future = promise->get_future();
  std::latch waiting(1);
  auto handle = spawn(
      [](std::latch* w) -> Task<Wait> {
        Sleep sleep(Clock::now() + 1h);
        w->count_down();  // see CancelFromAnotherThreadEndsAWaitingTask
        co_return co_await sleep.wait();
      }(&waiting),
      [promise](TaskResult<Wait> r) { promise->set_value(std::move(r)); });
  waiting.wait();
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), Wait::cancelled);
}

// What a body raced against a deadline saw: how its wait ended, whether the
// expiry had run by then, and whether it reached its end.
struct BodyView {
  std::optional<Wait> wait;
  bool expired_when_woken = false;
  bool ended = false;
};

// A body that waits an hour, or (ready) hops through its executor once,
// then ends, or throws `kBodyFault` when `faulty`.
constexpr const char* kBodyFault = "body fault";
Task<void> raced_body(BodyView& view, const int& expiries, bool ready, bool faulty) {
  if (ready) {
    co_await asio::post(asio::use_awaitable);
  } else {
    view.wait = co_await sleep_for(1h);
    view.expired_when_woken = expiries > 0;
  }
  if (faulty) throw std::runtime_error(kBodyFault);
  view.ended = true;
}

// The body ends first (even when the deadline has passed before it starts,
// if its work is ready) or the timer does: the expiry runs before the body is
// cancelled, and the body has ended before the race returns. A fault of the
// body is rethrown.
TEST(FinishBefore, TheFirstToEndDecides) {
  struct Row {
    std::string name;
    bool ready;
    bool faulty;
    Duration deadline_in;
    std::string outcome;
    int expiries;
    BodyView seen;
  };
  const std::vector<Row> rows = {
      {"body first", true, false, 1h, "finished", 0, {std::nullopt, false, true}},
      {"ready body, deadline passed", true, false, -1s, "finished", 0, {std::nullopt, false, true}},
      {"timer first", false, false, -1s, "expired", 1, {Wait::cancelled, true, true}},
      {"faulty body first", true, true, 1h, kBodyFault, 0, {std::nullopt, false, false}},
      {"faulty body after the timer", false, true, -1s, "expired", 1, {Wait::cancelled, true, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BodyView view;
    int expiries = 0;
    bool ended_on_return = false;
    const auto result = block_on([](const Row& r, BodyView& v, int& n, bool& ended) -> Task<std::string> {
      const auto expire = [&n] { ++n; };
      const bool finished =
          co_await finish_before(raced_body(v, n, r.ready, r.faulty), Clock::now() + r.deadline_in, expire);
      ended = v.ended;
      co_return finished ? "finished" : "expired";
    }(row, view, expiries, ended_on_return));
    if (result.ok()) {
      EXPECT_EQ(result.value(), row.outcome);
    } else {
      EXPECT_EQ(result.error().kind, TaskError::Kind::failed);
      EXPECT_EQ(result.error().message, row.outcome);
    }
    EXPECT_EQ(expiries, row.expiries);
    EXPECT_EQ(view.wait, row.seen.wait);
    EXPECT_EQ(view.expired_when_woken, row.seen.expired_when_woken);
    EXPECT_EQ(view.ended, row.seen.ended);
    EXPECT_EQ(ended_on_return, row.seen.ended);
  }
}

// A cancellation of the calling task reaches the body; once the body has
// ended (here normally), the calling task unwinds as cancelled.
TEST(FinishBefore, CancellingTheCallerCancelsTheBody) {
  auto promise = std::make_shared<std::promise<TaskResult<bool>>>();
  auto future = promise->get_future();
  std::latch waiting(1);
  BodyView view;
  int expiries = 0;
  auto handle = spawn(
      [](std::latch* w, BodyView& v, int& n) -> Task<bool> {
        const auto expire = [&n] { ++n; };
        co_return co_await finish_before(
            [](std::latch* started, BodyView& body_view, const int& count) -> Task<void> {
              started->count_down();  // see CancelFromAnotherThreadEndsAWaitingTask
              co_await raced_body(body_view, count, false, false);
            }(w, v, n),
            Clock::now() + 1h, expire);
      }(&waiting, view, expiries),
      [promise](TaskResult<bool> r) { promise->set_value(std::move(r)); });
  waiting.wait();
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled);
  EXPECT_EQ(view.wait, Wait::cancelled);
  EXPECT_TRUE(view.ended);
  EXPECT_EQ(expiries, 0);
}

TEST(BlockingPool, RunsWorkConcurrentlyOffTheWorkers) {
  constexpr int kJobs = 16;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool any_on_worker = false;
  for (int i = 0; i < kJobs; ++i) {
    spawn_blocking([&] {
      std::unique_lock lock(mu);
      any_on_worker = any_on_worker || on_worker_thread();
      ++started;
      cv.notify_all();
      // Every job waits until all have started: only possible when each
      // has a thread of its own.
      cv.wait_for(lock, 10s, [&] { return started == kJobs; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == kJobs; }));
  EXPECT_FALSE(any_on_worker);
  EXPECT_GE(blocking_threads(), static_cast<unsigned>(kJobs));
}

}  // namespace
}  // namespace korvel::rt
