/*
 * Exercises the runtime's bounded channel, one-shot channel and async mutex from coroutine tasks,
 * checking what each reports on full buffers, dropped ends, closing, cancellation and contention.
 * Tasks are either driven to completion with block_on or spawned through start(), which routes the
 * task's result into a std::future so the test thread can wait with a timeout instead of blocking
 * forever. Cancellation tests wrap the awaited operation in after_opening and call cancel() only
 * once its latch has opened.
 */
#include "korvel/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace korvel::rt {
namespace {

using namespace std::chrono_literals;

// The promise lives on the heap and is shared so the completion callback can capture it by copy
// and keep it alive until the task finishes.
template <class T>
std::shared_ptr<std::promise<TaskResult<T>>> make_promise() {
  return std::make_shared<std::promise<TaskResult<T>>>();
}

// Spawns `task` and returns a future of its result.
template <class T>
std::pair<TaskHandle, std::future<TaskResult<T>>> start(Task<T> task) {
  auto promise = make_promise<T>();
  auto future = promise->get_future();
  // The handle is returned so a test can cancel the task; the future becomes ready once the
  // callback stores the task's result.
  auto handle = spawn(std::move(task), [promise](TaskResult<T> r) { promise->set_value(std::move(r)); });
  return {handle, std::move(future)};
}

// Opens `gate` on the task's worker, then awaits `inner`. The worker runs
// nothing else until `inner` has suspended the task, so a cancel() issued
// once the gate is open (delivered on that worker) finds the task waiting.
template <class T>
Task<T> after_opening(std::latch* gate, Task<T> inner) {
  // Counting down before the co_await is what releases the test thread; nothing here ever waits on
  // the gate.
  gate->count_down();
  co_return co_await std::move(inner);
}

// ---------------------------------------------------------------------------
// Channel

TEST(Channel, TrySendReportsFullAndHandsTheItemBack) {
  // Capacity 2: two sends fit, the third fails with full and hands "c" back so the caller still
  // owns it; after one try_recv frees a slot the same item is accepted.
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a").ok());
  EXPECT_TRUE(tx.try_send("b").ok());
  auto third = tx.try_send("c");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().reason, SendFailure::full);
  EXPECT_EQ(third.error().item, "c");
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_TRUE(tx.try_send("c").ok());
}

TEST(Channel, TrySendReportsNoReceiver) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  { auto gone = std::move(rx); }
  auto r = tx.try_send(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, SendFailure::no_receiver);
  EXPECT_EQ(r.error().item, 2);
  EXPECT_TRUE(tx.receiver_gone());
}

TEST(Channel, EndArrivesInBandAfterEveryBufferedItem) {
  // block_on runs the coroutine to completion and returns a result whose value() is the vector it
  // co_returns.
  auto result = block_on([]() -> Task<std::vector<std::string>> {
    auto [tx, rx] = channel<std::string>(8);
    // Five items fit in the capacity of eight, so none of these sends reports full.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.try_send("item" + std::to_string(i)).ok());
    { auto last = std::move(tx); }  // the last sender goes: the channel ends
    std::vector<std::string> got;
    for (;;) {
      // Items come back in send order, and the end is only reported after the fifth.
      auto item = co_await rx.recv();
      if (!item.ok()) {
        EXPECT_EQ(item.error(), RecvFailure::end);
        break;
      }
      got.push_back(std::move(item).value());
    }
    // The end is reported again, on every later call.
    auto again = co_await rx.recv();
    EXPECT_FALSE(again.ok());
    EXPECT_TRUE(rx.is_ended());
    co_return got;
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), (std::vector<std::string>{"item0", "item1", "item2", "item3", "item4"}));
}

TEST(Channel, CloseKeepsBufferedItemsAndRefusesNewOnes) {
  auto result = block_on([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(4);
    // Copying a Sender gives a second handle to the same channel; close() through tx then refuses
    // sends through the copy as well.
    auto other = tx;
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_TRUE(other.try_send(2).ok());
    tx.close();
    auto refused = other.try_send(3);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().reason, SendFailure::closed);
    std::vector<int> got;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item.ok()) break;
      got.push_back(item.value());
    }
    co_return got;
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), (std::vector<int>{1, 2}));
}

// The sender is taken by value so the spawned task holds its own copy for as long as its send
// waits.
Task<Result<void, SendError<int>>> send_one(Sender<int> tx, int v) { co_return co_await tx.send(v); }

// A sender waiting on a full channel, and each way its wait can end.
TEST(Channel, AWaitingSenderGetsItsItemBackWhenTheWaitEnds) {
  // Each row ends the parked send one way and names the failure reason the send must report.
  enum class End { drop_receiver, close, cancel };
  struct Row {
    const char* name;
    End end;
    SendFailure reason;
  };
  const Row rows[] = {
      {"receiver dropped", End::drop_receiver, SendFailure::no_receiver},
      {"channel closed", End::close, SendFailure::closed},
      {"send cancelled", End::cancel, SendFailure::cancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [tx, rx_value] = channel<int>(1);
    // The receiver sits in an optional so the drop_receiver row can destroy it with reset() while
    // tx lives on.
    std::optional<Receiver<int>> rx(std::move(rx_value));
    // Filling the single slot forces the spawned send of 2 to wait.
    ASSERT_TRUE(tx.try_send(1).ok());
    std::latch sending(1);
    auto [handle, future] = start(after_opening(&sending, send_one(tx, 2)));
    sending.wait();
    EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);  // the buffer is full
    switch (row.end) {
      case End::drop_receiver: rx.reset(); break;
      case End::close: tx.close(); break;
      case End::cancel: handle.cancel(); break;
    }
    // The outer result says the task finished; the inner Result carries the SendError with the
    // reason and the returned item.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto result = future.get();
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(result.value().ok());
    EXPECT_EQ(result.value().error().reason, row.reason);
    EXPECT_EQ(result.value().error().item, 2);
    // Checked only where the receiver survived: the buffered 1 is still first and no 2 follows it.
    if (rx) {
      // Nothing of the failed send reached the channel.
      EXPECT_EQ(rx->try_recv(), 1);
      EXPECT_EQ(rx->try_recv(), std::nullopt);
    }
  }
}

// The receiver is shared so the test can receive again through it after this task has ended.
Task<Result<int, RecvFailure>> recv_one(std::shared_ptr<Receiver<int>> rx) { co_return co_await rx->recv(); }

TEST(Channel, CancellingAWaitingReceiveConsumesNothing) {
  auto [tx, rx_value] = channel<int>(4);
  auto rx = std::make_shared<Receiver<int>>(std::move(rx_value));
  std::latch receiving(1);
  // The channel is empty, so this receive suspends until the cancel arrives.
  auto [handle, future] = start(after_opening(&receiving, recv_one(rx)));
  receiving.wait();
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_EQ(result.value().error(), RecvFailure::cancelled);
  // A value sent after the cancel is still there for the next receive, showing the cancelled wait
  // took nothing and left the receiver usable.
  ASSERT_TRUE(tx.try_send(5).ok());
  auto later = block_on(recv_one(rx));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.value().value(), 5);
}

Task<int> produce(Sender<int> tx, int producer, int count) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    // Each value carries the producer in the millions and the sequence number below: producer 3's
    // item 17 is 3000017, which the test splits back with / and %.
    auto r = co_await tx.send(producer * 1'000'000 + i);
    // A failed send ends the loop, so the returned count is how many items were accepted.
    if (!r.ok()) break;
    ++sent;
  }
  co_return sent;
}

Task<std::vector<int>> consume(Receiver<int> rx, int pause_every) {
  std::vector<int> got;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item.ok()) break;
    got.push_back(item.value());
    // Pausing after every pause_every items lets the buffer fill so senders must wait; 0 never
    // pauses.
    if (pause_every > 0 && got.size() % static_cast<std::size_t>(pause_every) == 0) co_await sleep_for(1ms);
  }
  co_return got;
}

TEST(Channel, ManyProducersThroughASmallBufferLoseAndDuplicateNothing) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  auto [tx, rx] = channel<int>(16);
  // The consumer starts first and pauses every 500 items, so the 16-slot buffer repeatedly fills
  // with the eight producers parked on it.
  auto [consumer, consumed] = start(consume(std::move(rx), 500));
  std::vector<std::future<TaskResult<int>>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(start(produce(tx, p, kItems)).second);
  { auto last = std::move(tx); }
  for (auto& f : producers) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto sent = f.get();
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent.value(), kItems);
  }
  ASSERT_EQ(consumed.wait_for(30s), std::future_status::ready);
  auto got = consumed.get();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), static_cast<std::size_t>(kProducers * kItems));
  // next[p] is the sequence number expected next from producer p; every item must match it,
  // proving per-producer order, and the size check rules out loss or duplication.
  std::vector<int> next(kProducers, 0);
  for (const int v : got.value()) {
    const int p = v / 1'000'000;
    ASSERT_EQ(v % 1'000'000, next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
}

TEST(Channel, SendFromAThreadOutsideTheRuntime) {
  auto [tx, rx] = channel<int>(2);
  auto [consumer, consumed] = start(consume(std::move(rx), 0));
  // A plain std::thread outside the runtime uses only the non-blocking try_send, retrying while
  // full until a ten-second deadline.
  std::thread([tx = std::move(tx)]() mutable {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 100; ++i) {
      while (std::chrono::steady_clock::now() < deadline) {
        auto r = tx.try_send(i);
        if (r.ok()) break;
        ASSERT_EQ(r.error().reason, SendFailure::full);
        std::this_thread::yield();
      }
    }
  }).join();
  // The sender captured by the thread's lambda is destroyed with it, ending the channel so consume
  // can return.
  ASSERT_EQ(consumed.wait_for(10s), std::future_status::ready);
  auto got = consumed.get();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got.value()[static_cast<std::size_t>(i)], i);
}

// ---------------------------------------------------------------------------
// One-shot

Task<Result<std::string, OneShotFailure>> await_oneshot(std::shared_ptr<OneShotReceiver<std::string>> rx) {
  co_return co_await rx->recv();
}

TEST(OneShot, DeliversAValueSentFromAnyThread) {
  auto [tx, rx] = oneshot<std::string>();
  auto shared_rx = std::make_shared<OneShotReceiver<std::string>>(std::move(rx));
  auto [handle, future] = start(await_oneshot(shared_rx));
  // send returns true when the value was handed to a live receiver.
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); }).join();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().ok());
  EXPECT_EQ(result.value().value(), "hello");
}

TEST(OneShot, ASenderDroppedWithoutSendingCloses) {
  auto [tx, rx] = oneshot<std::string>();
  auto shared_rx = std::make_shared<OneShotReceiver<std::string>>(std::move(rx));
  auto [handle, future] = start(await_oneshot(shared_rx));
  // 10ms without a result shows the receive keeps waiting while a sender exists.
  EXPECT_EQ(future.wait_for(10ms), std::future_status::timeout);
  { auto gone = std::move(tx); }
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_EQ(result.value().error(), OneShotFailure::closed);
}

TEST(OneShot, SendingToADroppedReceiverFails) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, MoveAssigningAReceiverDropsTheOneItReplaces) {
  auto [first_tx, first_rx] = oneshot<int>();
  auto [second_tx, second_rx] = oneshot<int>();
  // Move assignment destroys the receiver first_rx held, so first_tx sees its receiver gone and
  // first_rx now receives what second_tx sends.
  first_rx = std::move(second_rx);
  EXPECT_TRUE(first_tx.receiver_gone());
  EXPECT_FALSE(first_tx.send(1));
  EXPECT_FALSE(second_tx.receiver_gone());
  ASSERT_TRUE(second_tx.send(2));
  EXPECT_EQ(first_rx.try_recv(), 2);
}

TEST(OneShot, ASenderThatHasSentCanStillBeAsked) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.receiver_gone());
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.receiver_gone());  // it can deliver nothing more
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Channel, AMovedFromSenderCanStillBeAsked) {
  auto [tx, rx] = channel<int>(1);
  auto moved = std::move(tx);
  EXPECT_TRUE(tx.receiver_gone());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_FALSE(moved.receiver_gone());
}

TEST(OneShot, AValueSentBeforeTheWaitIsThere) {
  auto [tx, rx] = oneshot<std::string>();
  // The value is stored before any receive starts, and the later receive still returns it.
  ASSERT_TRUE(tx.send("early"));
  auto shared_rx = std::make_shared<OneShotReceiver<std::string>>(std::move(rx));
  auto result = block_on(await_oneshot(shared_rx));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().value(), "early");
}

TEST(OneShot, CancellingTheWaitKeepsALaterValue) {
  auto [tx, rx] = oneshot<std::string>();
  auto shared_rx = std::make_shared<OneShotReceiver<std::string>>(std::move(rx));
  std::latch receiving(1);
  auto [handle, future] = start(after_opening(&receiving, await_oneshot(shared_rx)));
  receiving.wait();
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_EQ(result.value().error(), OneShotFailure::cancelled);
  // The cancelled wait left the one-shot open: send still succeeds and try_recv returns the value.
  ASSERT_TRUE(tx.send("late"));
  EXPECT_EQ(shared_rx->try_recv(), "late");
}

// ---------------------------------------------------------------------------
// AsyncMutex

struct Counter {
  AsyncMutex mutex;
  int inside = 0;  // guarded by mutex
  int value = 0;   // guarded by mutex
  // Set when a task finds another already inside; atomic because the test thread reads it after
  // the tasks end.
  std::atomic<bool> overlap{false};
};

Task<void> increment(Counter* c, int times) {
  for (int i = 0; i < times; ++i) {
    // lock() gives an optional guard; it is empty only when the wait ends without the lock, as
    // after a cancel.
    auto guard = co_await c->mutex.lock();
    EXPECT_TRUE(guard.has_value());
    if (++c->inside != 1) c->overlap = true;
    const int v = c->value;
    // Reading value, suspending and then writing v + 1 loses increments unless the lock excludes
    // other tasks across the suspension, so the final total checks exclusion.
    co_await sleep_for(0ms);  // suspend while holding the lock
    c->value = v + 1;
    --c->inside;
  }
}

TEST(AsyncMutex, ExcludesAcrossSuspensionPoints) {
  Counter counter;
  std::vector<std::future<TaskResult<void>>> tasks;
  // Eight tasks of 200 increments each must total 1600.
  for (int i = 0; i < 8; ++i) tasks.push_back(start(increment(&counter, 200)).second);
  for (auto& f : tasks) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
  }
  EXPECT_FALSE(counter.overlap.load());
  EXPECT_EQ(counter.value, 8 * 200);
  EXPECT_FALSE(counter.mutex.is_locked());
}

Task<bool> lock_and_report(AsyncMutex* m, std::vector<int>* order, std::mutex* order_mu, int id) {
  auto guard = co_await m->lock();
  // An empty guard, as after a cancel, reports false and records nothing.
  if (!guard) co_return false;
  // order_mu guards order because the waiters may run on different worker threads.
  std::lock_guard lock(*order_mu);
  order->push_back(id);
  co_return true;
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  AsyncMutex m;
  // The guard from try_lock holds the lock until unlock(); a second try_lock must fail while it is
  // held.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::future<TaskResult<bool>>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(start(lock_and_report(&m, &order, &order_mu, i)).second);
    // Queue them one after another.
    ASSERT_TRUE(testing::eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Unlocking hands the lock to the first queued waiter, and each waiter's guard passes it on when
  // its task ends, giving the order 0 to 4.
  held->unlock();
  for (auto& f : waiters) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, ACancelledWaiterNeverGetsTheLock) {
  AsyncMutex m;
  std::vector<int> order;
  std::mutex order_mu;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // Waiter 1 queues first and waiter 2 behind it; cancelling 1 must remove it from the queue.
  auto [cancelled, cancelled_future] = start(lock_and_report(&m, &order, &order_mu, 1));
  ASSERT_TRUE(testing::eventually([&] { return m.waiting() == 1; }));
  auto [next, next_future] = start(lock_and_report(&m, &order, &order_mu, 2));
  ASSERT_TRUE(testing::eventually([&] { return m.waiting() == 2; }));
  cancelled.cancel();
  ASSERT_EQ(cancelled_future.wait_for(10s), std::future_status::ready);
  auto r = cancelled_future.get();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  held->unlock();
  ASSERT_EQ(next_future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(next_future.get().value());
  // Only waiter 2 recorded anything, so the cancelled waiter never held the lock.
  EXPECT_EQ(order, std::vector<int>{2});
  // Polled rather than checked once, since task 2 releases the lock on a worker while the test
  // thread reads it.
  EXPECT_TRUE(testing::eventually([&] { return !m.is_locked(); }));
}

}  // namespace
}  // namespace korvel::rt
