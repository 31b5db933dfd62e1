// PoisonMutex: a mutex that remembers a fault. When a holder leaves its
// critical section by an exception (the only way a fault can escape while
// the lock is held, e.g. std::bad_alloc while copying a record), the mutex
// is marked poisoned and every later lock() fails with kPoisonedLockText,
// so state that may be half-updated is never read again.
//
// Thread-safe. Not recursive: a thread must not lock a PoisonMutex it holds.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/base/thread_annotations.h"

namespace korvel {

// The lock's own description of its poisoned state.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonMutex {
 public:
  // Holds the lock until destroyed (or moved from). A guard destroyed while
  // an exception it did not see start is unwinding poisons the mutex.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mu_(std::exchange(other.mu_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mu_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) mu_->poisoned_ = true;
      mu_->mu_.unlock();
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* mu) noexcept : mu_(mu), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* mu_;
    int exceptions_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free. Fails (lock released again) with
  // kPoisonedLockText when an earlier holder left by a fault.
  Result<Guard> lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      return fail(Error{std::string(kPoisonedLockText)});
    }
    return Guard(this);
  }

  // True once a holder has left by a fault; never reset. Takes the lock
  // briefly, so it must not be called by a thread that holds it.
  bool poisoned() {
    std::lock_guard<std::mutex> hold(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ KORVEL_GUARDED_BY(mu_) = false;
};

}  // namespace korvel
