#include "korvel/runtime/sync.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>

namespace korvel::rt::detail {

void WaitList::push_back(Waiter* w) noexcept {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  w->queued = true;
  ++size_;
}

void WaitList::remove(Waiter* w) noexcept {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  w->queued = false;
  --size_;
}

Wakeup wake_front(WaitList& list, int result) noexcept {
  Waiter* w = list.front();
  if (!w) return {};
  list.remove(w);
  w->result = result;
  return Wakeup(std::move(w->resume), result);
}

namespace {

// Installed in the parked task's cancellation slot: dequeues the waiter if it
// is still queued. Runs on the task's strand (where emit happens).
struct CancelWaiter {
  std::mutex* mu;
  WaitList* list;
  Waiter* w;

  void operator()(asio::cancellation_type_t) {
    std::unique_lock lock(*mu);
    if (!w->queued) return;  // already woken: the wake-up wins
    list->remove(w);
    w->result = kCancelled;
    auto resume = std::move(w->resume);
    lock.unlock();
    resume(kCancelled);
  }
};

// Resumes the parked coroutine on its own executor. Deferred, never inline:
// the waker may hold locks of its own or run inside a libcurl callback, and a
// deferred continuation stays on the current worker when it is one.
template <class Handler>
struct Resume {
  Handler handler;
  asio::cancellation_slot slot;

  void operator()(int result) {
    auto ex = asio::get_associated_executor(handler);
    asio::defer(ex, [h = std::move(handler), slot = slot, result]() mutable {
      // On the task's executor: no emit can run concurrently with this.
      if (slot.is_connected()) slot.clear();
      std::move(h)(result);
    });
  }
};

}  // namespace

Task<int> park(std::mutex& mu, WaitList& list, Waiter& w, FunctionRef<bool(Wakeup&)> ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(
      [&mu, &list, &w, ready](auto handler) {
        using Handler = decltype(handler);
        Wakeup after_unlock;
        std::unique_lock lock(mu);
        if (ready(after_unlock)) {
          const int result = w.result;
          lock.unlock();
          after_unlock.run();
          auto ex = asio::get_associated_executor(handler);
          asio::defer(ex, [h = std::move(handler), result]() mutable { std::move(h)(result); });
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        w.resume = Resume<Handler>{std::move(handler), slot};
        list.push_back(&w);
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{&mu, &list, &w});
        lock.unlock();
        after_unlock.run();
      },
      asio::use_awaitable);
}

}  // namespace korvel::rt::detail

namespace korvel::rt {

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(guard);
  detail::Waiter w;
  const int result = co_await detail::park(mu_, waiters_, w, [&](detail::Wakeup&) {
    if (locked_) return false;
    locked_ = true;
    w.result = detail::kWoken;
    return true;
  });
  // Woken means ownership was handed over (or taken above); a cancellation
  // that raced the hand-over still returns the guard, which unlocks if the
  // caller discards it.
  if (result == detail::kCancelled) co_return std::nullopt;
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  detail::Wakeup wake;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
    } else {
      wake = detail::wake_front(waiters_, detail::kWoken);  // stays locked: ownership moves
    }
  }
  wake.run();
}

}  // namespace korvel::rt
