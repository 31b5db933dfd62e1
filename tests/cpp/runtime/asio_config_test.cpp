// Asio's memory for handlers and coroutine frames is allocated in one file and
// freed in another (a thread-local recycling cache), so every file must make
// the same allocation choice whatever it includes first.
#include <string>

#include <asio/detail/config.hpp>
#include <gtest/gtest.h>

namespace korvel::rt::testing {

bool asio_uses_aligned_alloc_when_included_first();

namespace {

bool asio_uses_aligned_alloc_here() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  return true;
#else
  return false;
#endif
}

TEST(AsioConfig, AllocationChoiceDoesNotDependOnIncludeOrder) {
  EXPECT_EQ(asio_uses_aligned_alloc_when_included_first(), asio_uses_aligned_alloc_here());
}

}  // namespace
}  // namespace korvel::rt::testing
