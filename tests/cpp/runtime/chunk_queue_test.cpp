// The response body's chunk list against a std::deque doing the same steps.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "korvel/runtime/http_internal.h"

namespace {

using korvel::http::detail::ChunkQueue;

struct Pattern {
  const char* name;
  int pushes_per_round;
  int pops_per_round;
  int rounds;
};

// Each round pushes then pops (no more than are queued); the rest is
// popped at the end. A reader that keeps up, one that lags (the list never
// empties, so taken chunks are dropped from the front while others wait),
// and one that reads everything at the end.
constexpr Pattern kPatterns[] = {
    {"one in, one out", 1, 1, 100},
    {"two in, one out", 2, 1, 300},
    {"three in, two out", 3, 2, 300},
    {"all at the end", 1, 0, 100},
};

TEST(ChunkQueue, GivesChunksBackInArrivalOrder) {
  for (const Pattern& p : kPatterns) {
    ChunkQueue queue;
    std::deque<std::string> model;
    int next = 0;
    const auto push = [&] {
      const std::string chunk = "chunk " + std::to_string(next++) + std::string(20, 'x');
      queue.push(chunk.data(), chunk.size());
      model.push_back(chunk);
    };
    const auto pop = [&] {
      ASSERT_FALSE(queue.empty()) << p.name;
      EXPECT_EQ(queue.pop(), model.front()) << p.name;
      model.pop_front();
    };
    for (int r = 0; r < p.rounds; ++r) {
      for (int i = 0; i < p.pushes_per_round; ++i) push();
      for (int i = 0; i < p.pops_per_round && !model.empty(); ++i) pop();
      EXPECT_EQ(queue.empty(), model.empty()) << p.name;
    }
    while (!model.empty()) pop();
    EXPECT_TRUE(queue.empty()) << p.name;
  }
}

TEST(ChunkQueue, SwapHandsTheChunksOver) {
  ChunkQueue queue;
  for (const char* chunk : {"a", "bb", "ccc"}) queue.push(chunk, std::char_traits<char>::length(chunk));
  EXPECT_EQ(queue.pop(), "a");
  ChunkQueue taken;
  taken.swap(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(taken.pop(), "bb");
  EXPECT_EQ(taken.pop(), "ccc");
  EXPECT_TRUE(taken.empty());
}

}  // namespace
