// Process-local state across fork(): a child builds its own value and never
// waits for a lock its parent held at the fork.
#include "korvel/runtime/fork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "runtime/fork_child.h"

namespace korvel::rt {
namespace {

using fork_test::ChildEnd;
using fork_test::run_in_child;

struct Counter {
  int value = 0;
};

TEST(ForkGeneration, IsOneMoreInAChild) {
  const std::uint64_t parent = fork_generation();
  EXPECT_EQ(run_in_child([parent] { return fork_generation() == parent + 1; }), ChildEnd::passed);
  EXPECT_EQ(fork_generation(), parent);
}

TEST(ProcessLocal, AChildBuildsItsOwnValueAndLeavesTheParentsAlone) {
  ProcessLocal<Counter> local;
  EXPECT_EQ(local.peek(), nullptr);
  Counter& parents = local.get();
  parents.value = 7;
  EXPECT_EQ(local.peek(), &parents);
  EXPECT_EQ(run_in_child([&] {
              const bool none_yet = local.peek() == nullptr;
              Counter& own = local.get();
              own.value = 3;
              return none_yet && &own != &parents && local.peek() == &own && &local.get() == &own &&
                     parents.value == 7;
            }),
            ChildEnd::passed);
  EXPECT_EQ(&local.get(), &parents);
  EXPECT_EQ(parents.value, 7);
}

// A value whose first construction waits inside the build lock until the
// test lets it go; later ones (the child's) do not wait.
std::atomic<int> g_constructions{0};
std::latch* g_building = nullptr;
std::latch* g_finish_building = nullptr;

struct SlowToBuild {
  SlowToBuild() {
    if (g_constructions.fetch_add(1) == 0) {
      g_building->count_down();
      g_finish_building->wait();
    }
  }
};

TEST(ProcessLocal, ABuildInProgressInTheParentDoesNotBlockTheChild) {
  std::latch building(1), finish_building(1);
  g_building = &building;
  g_finish_building = &finish_building;
  ProcessLocal<SlowToBuild> local;
  std::thread builder([&] { (void)local.get(); });
  building.wait();  // the builder holds the lock now
  EXPECT_EQ(run_in_child([&] { return &local.get() == local.peek(); }), ChildEnd::passed);
  finish_building.count_down();
  builder.join();
  EXPECT_NE(local.peek(), nullptr);
  EXPECT_EQ(g_constructions.load(), 1);
}

}  // namespace
}  // namespace korvel::rt
