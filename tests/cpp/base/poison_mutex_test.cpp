#include "korvel/base/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace korvel {
namespace {

TEST(PoisonMutex, LocksAgainAfterAnOrdinaryRelease) {
  PoisonMutex mu;
  { ASSERT_TRUE(mu.lock().ok()); }
  EXPECT_FALSE(mu.poisoned());
  EXPECT_TRUE(mu.lock().ok());
}

TEST(PoisonMutex, FaultWhileHeldPoisonsEveryLaterLock) {
  PoisonMutex mu;
  try {
    auto guard = mu.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.poisoned());
  for (int i = 0; i < 2; ++i) {
    auto again = mu.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, std::string(kPoisonedLockText));
  }
}

TEST(PoisonMutex, ExceptionAlreadyInFlightWhenLockedDoesNotPoison) {
  // A guard taken inside a destructor that runs during unwinding sees the
  // same exception count at release: it left normally.
  PoisonMutex mu;
  struct LocksOnDestroy {
    PoisonMutex& mu;
    ~LocksOnDestroy() { (void)mu.lock(); }
  };
  try {
    LocksOnDestroy l{mu};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.poisoned());
  EXPECT_TRUE(mu.lock().ok());
}

}  // namespace
}  // namespace korvel
