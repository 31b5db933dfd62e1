// Task synchronisation: a bounded multi-producer channel, a one-shot channel
// and an asynchronous mutex. All are thread-safe; their waits suspend the
// awaiting task (never a thread) and end early, with a "cancelled" value,
// when the awaiting task is cancelled.
//
// Built on one primitive, detail::park: a waiter queued under the owner's
// std::mutex, woken by whoever changes the state. A waiter is either woken or
// cancelled, decided under that mutex, so a value handed to a waiter is never
// lost and a cancelled waiter never consumes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "korvel/base/result.h"
#include "korvel/base/thread_annotations.h"
#include "korvel/runtime/function.h"
#include "korvel/runtime/runtime.h"

namespace korvel::rt {

namespace detail {

// A task parked on a WaitList. Lives in the parked coroutine's frame; every
// field is guarded by the owner's mutex.
struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  int result = 0;
  UniqueFunction<void(int)> resume;  // set while queued
};

// An intrusive FIFO of waiters, guarded by its owner's mutex.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  void push_back(Waiter* w) noexcept;
  void remove(Waiter* w) noexcept;
  Waiter* front() const noexcept { return head_; }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

inline constexpr int kWoken = 1;
inline constexpr int kCancelled = -1;

// A resumption taken out under the owner's mutex and run after unlocking it.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(UniqueFunction<void(int)> fn, int result) : fn_(std::move(fn)), result_(result) {}
  // Runs the resumption (at most once); it defers the task to its executor.
  void run() {
    if (fn_) {
      auto fn = std::move(fn_);
      fn(result_);
    }
  }

 private:
  UniqueFunction<void(int)> fn_;
  int result_ = 0;
};

// Under `mu`, dequeues the first waiter of `list` with `result` (caller holds
// `mu`); returns its resumption, empty when the list is empty.
Wakeup wake_front(WaitList& list, int result) noexcept;

// Under `mu`, calls `ready(after_unlock)`. When it returns true the call
// completes with w.result (as set by `ready`). Otherwise `w` is queued on
// `list` and the task is suspended until wake_front hands it a result, or
// until the task is cancelled while still queued (then it is dequeued and the
// result is kCancelled). `after_unlock` lets `ready` wake others once `mu`
// is released. `mu`, `list` and `w` must outlive the wait.
Task<int> park(std::mutex& mu, WaitList& list, Waiter& w, FunctionRef<bool(Wakeup&)> ready);

// Whether a cancellation state says the task's cancellation was requested.
// Read with `co_await asio::this_coro::cancellation_state`, which neither
// suspends nor throws.
inline bool cancelled(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Bounded multi-producer channel

enum class SendFailure : std::uint8_t {
  full,         // try_send only: the buffer holds `capacity` items
  no_receiver,  // the receiver is gone; the item was not delivered
  closed,       // the channel was closed by a sender
  cancelled,    // send only: the sending task was cancelled while waiting
};

template <class T>
struct SendError {
  SendFailure reason;
  T item;  // the item that was not sent, handed back
};

enum class RecvFailure : std::uint8_t {
  end,        // every buffered item has been received and no more can come
  cancelled,  // the receiving task was cancelled while waiting
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  struct SendNode : Waiter {
    std::optional<T>* item = nullptr;
  };

  // Moves parked senders' items into free buffer slots (caller holds mu).
  void refill(Wakeup& out_first) {
    // One sender is handed off per freed slot; the others keep waiting.
    if (buffer.size() < capacity && !send_waiters.empty()) {
      auto* node = static_cast<SendNode*>(send_waiters.front());
      buffer.push_back(std::move(**node->item));
      node->item->reset();
      out_first = wake_front(send_waiters, kWoken);
    }
  }

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> buffer KORVEL_GUARDED_BY(mu);
  std::size_t senders KORVEL_GUARDED_BY(mu) = 0;  // live Sender handles
  bool receiver_alive KORVEL_GUARDED_BY(mu) = true;
  bool closed KORVEL_GUARDED_BY(mu) = false;  // no more items can come
  WaitList recv_waiters;       // the receiver, when parked
  WaitList send_waiters;       // SendNodes of parked senders, FIFO
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copyable: each copy is one more producer. The channel ends
// (in band, after every buffered item) when close() is called or the last
// Sender is dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Sends without waiting: full, no_receiver or closed hand the item back.
  Result<void, SendError<T>> try_send(T item) {
    auto& st = *state_;
    detail::Wakeup wake;
    {
      std::lock_guard lock(st.mu);
      if (!st.receiver_alive) return fail(SendError<T>{SendFailure::no_receiver, std::move(item)});
      if (st.closed) return fail(SendError<T>{SendFailure::closed, std::move(item)});
      if (st.buffer.size() >= st.capacity) return fail(SendError<T>{SendFailure::full, std::move(item)});
      st.buffer.push_back(std::move(item));
      wake = detail::wake_front(st.recv_waiters, detail::kWoken);
    }
    wake.run();
    return {};
  }

  // Sends, waiting while the buffer is full. Fails with no_receiver when the
  // receiver is or goes away, closed when the channel is or gets closed, and
  // cancelled when the task is cancelled while waiting; each hands the item
  // back. An item handed over before a cancellation counts as sent.
  Task<Result<void, SendError<T>>> send(T item) {
    auto first = try_send(std::move(item));
    if (first.ok() || first.error().reason != SendFailure::full) co_return first;
    auto state = state_;  // the channel outlives this wait
    auto& st = *state;
    std::optional<T> slot(std::move(first.error().item));
    typename detail::ChannelState<T>::SendNode node;
    node.item = &slot;
    const int result = co_await detail::park(st.mu, st.send_waiters, node, [&](detail::Wakeup& after) {
      if (!st.receiver_alive) {
        node.result = static_cast<int>(SendFailure::no_receiver) + 2;
        return true;
      }
      if (st.closed) {
        node.result = static_cast<int>(SendFailure::closed) + 2;
        return true;
      }
      if (st.buffer.size() < st.capacity) {
        st.buffer.push_back(std::move(*slot));
        slot.reset();
        after = detail::wake_front(st.recv_waiters, detail::kWoken);
        node.result = detail::kWoken;
        return true;
      }
      return false;
    });
    if (result == detail::kWoken) co_return Result<void, SendError<T>>();
    const SendFailure reason = result == detail::kCancelled ? SendFailure::cancelled
                                                            : static_cast<SendFailure>(result - 2);
    co_return fail(SendError<T>{reason, std::move(*slot)});
  }

  // Ends the channel for every sender: the receiver still gets the buffered
  // items, then RecvFailure::end. Parked senders fail with `closed`.
  void close() {
    auto& st = *state_;
    std::deque<detail::Wakeup> wakes;
    {
      std::lock_guard lock(st.mu);
      if (st.closed) return;
      st.closed = true;
      wakes.push_back(detail::wake_front(st.recv_waiters, detail::kWoken));
      while (!st.send_waiters.empty()) {
        wakes.push_back(detail::wake_front(st.send_waiters, static_cast<int>(SendFailure::closed) + 2));
      }
    }
    for (auto& w : wakes) w.run();
  }

  // Whether the receiver has been dropped (true for a moved-from Sender,
  // which can deliver nothing).
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  void release() {
    if (!state_) return;
    detail::Wakeup wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0 && !state_->closed) {
        state_->closed = true;
        wake = detail::wake_front(state_->recv_waiters, detail::kWoken);
      }
    }
    wake.run();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Move-only; one task receives at a time. Dropping it
// discards the buffered items and fails every sender with no_receiver.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item without waiting: nullopt when none is buffered (see
  // is_ended() to tell the end apart).
  std::optional<T> try_recv() {
    detail::Wakeup wake;
    std::optional<T> out;
    {
      std::lock_guard lock(state_->mu);
      out = take_locked(wake);
    }
    wake.run();
    return out;
  }

  // Whether the channel has ended and every item has been received.
  bool is_ended() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.empty() && state_->closed;
  }

  // The next item; RecvFailure::end after the last one, on this and every
  // later call; RecvFailure::cancelled when the task is cancelled while
  // waiting (no item is consumed then).
  Task<Result<T, RecvFailure>> recv() {
    auto state = state_;
    auto& st = *state;
    for (;;) {
      detail::Wakeup wake;
      std::optional<T> item;
      bool ended = false;
      {
        std::lock_guard lock(st.mu);
        item = take_locked(wake);
        ended = !item && st.closed;
      }
      wake.run();
      if (item) co_return std::move(*item);
      if (ended) co_return fail(RecvFailure::end);
      detail::Waiter w;
      const int result = co_await detail::park(st.mu, st.recv_waiters, w, [&](detail::Wakeup&) {
        w.result = detail::kWoken;
        return !st.buffer.empty() || st.closed;
      });
      if (result == detail::kCancelled) co_return fail(RecvFailure::cancelled);
      // Woken, but a cancellation that raced the wake-up leaves the item for
      // a later receive instead of handing it to a caller that has moved on.
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(RecvFailure::cancelled);
    }
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::optional<T> take_locked(detail::Wakeup& wake) {
    auto& st = *state_;
    if (st.buffer.empty()) return std::nullopt;
    std::optional<T> out(std::move(st.buffer.front()));
    st.buffer.pop_front();
    st.refill(wake);
    return out;
  }

  void drop() {
    if (!state_) return;
    std::deque<T> discarded;
    std::deque<detail::Wakeup> wakes;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      discarded.swap(state_->buffer);
      while (!state_->send_waiters.empty()) {
        wakes.push_back(
            detail::wake_front(state_->send_waiters, static_cast<int>(SendFailure::no_receiver) + 2));
      }
    }
    for (auto& w : wakes) w.run();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel of `capacity` items (0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------
// One-shot channel

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value KORVEL_GUARDED_BY(mu);
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

enum class OneShotFailure : std::uint8_t {
  closed,     // the sender was dropped without sending
  cancelled,  // the receiving task was cancelled while waiting
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers `value`; callable from any thread, once. Returns false (and
  // drops the value) when the receiver is gone or the value was already sent.
  bool send(T value) {
    if (!state_) return false;
    detail::Wakeup wake;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_alive && state_->sender_alive) {
        state_->value.emplace(std::move(value));
        state_->sender_alive = false;
        wake = detail::wake_front(state_->waiters, detail::kWoken);
        delivered = true;
      }
    }
    wake.run();
    state_.reset();
    return delivered;
  }

  // Whether the receiver has been dropped; true too once this sender has
  // sent or been moved from (it can deliver nothing more).
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  void drop() {
    if (!state_) return;
    detail::Wakeup wake;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
      wake = detail::wake_front(state_->waiters, detail::kWoken);
    }
    wake.run();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  // Drops the receiver it replaces, as destroying it would.
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // The value, once sent; `closed` when the sender was dropped without
  // sending; `cancelled` when the task is cancelled while waiting (the value,
  // if it arrives, stays for a later recv).
  Task<Result<T, OneShotFailure>> recv() {
    auto state = state_;
    auto& st = *state;
    for (;;) {
      {
        std::lock_guard lock(st.mu);
        if (st.value) {
          T out = std::move(*st.value);
          st.value.reset();
          st.sender_alive = false;
          co_return out;
        }
        if (!st.sender_alive) co_return fail(OneShotFailure::closed);
      }
      detail::Waiter w;
      const int result = co_await detail::park(st.mu, st.waiters, w, [&](detail::Wakeup&) {
        w.result = detail::kWoken;
        return st.value.has_value() || !st.sender_alive;
      });
      if (result == detail::kCancelled) co_return fail(OneShotFailure::cancelled);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(OneShotFailure::cancelled);
    }
  }

  // The value if it has been sent, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mu);
    std::optional<T> out;
    out.swap(state_->value);
    return out;
  }

 private:
  // A value sent but never received is destroyed outside the lock.
  void drop() {
    if (!state_) return;
    std::optional<T> discarded;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      discarded.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Asynchronous mutex

// A fair (FIFO) mutex whose lock() suspends the task instead of the thread.
// The mutex must outlive its guards and waiters. Unlocking hands ownership
// straight to the first waiter.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock, or nullopt when the task is cancelled while waiting. A guard
  // that is discarded unlocks, so a lock won in a race is never leaked.
  Task<std::optional<Guard>> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // Tasks waiting for the lock now.
  std::size_t waiting() const;

 private:
  void unlock();

  mutable std::mutex mu_;
  bool locked_ KORVEL_GUARDED_BY(mu_) = false;
  detail::WaitList waiters_;
};

}  // namespace korvel::rt
