// Process-local state across fork(): a child builds its own value and never
// waits for a lock its parent held at the fork; the record of sockets a
// child closes: only those still the file recorded, never a half-written
// entry; and the gate that keeps a fork out of a socket's opening or
// closing.
#include "korvel/runtime/fork.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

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

// add() cut short, as a fork in the middle of it leaves the entry: after its
// first step, or after its first two.
class SocketRecordSteps {
 public:
  static void begun(SocketRecord& record, int fd) { record.begin(fd, *record.slot(fd, true)); }
  static void written(SocketRecord& record, int fd, const FileIdentity& id) {
    SocketRecord::Slot& slot = *record.slot(fd, true);
    record.begin(fd, slot);
    SocketRecord::write(slot, id);
  }
};

namespace {

FileIdentity identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A connected pair of sockets, closed at the end of the test unless taken.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

// A file of the test's own (not a socket), on a number of its choosing when
// `at` is given.
int open_file(int at = -1) {
  std::FILE* file = std::tmpfile();
  const int fd = dup(fileno(file));
  std::fclose(file);
  if (at < 0 || fd < 0) return fd;
  const int moved = dup2(fd, at);
  close(fd);
  return moved;
}

// Raises the soft descriptor limit so that `fd` can be opened; false when
// the hard limit is lower.
bool allow_descriptors_up_to(int fd) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur > static_cast<rlim_t>(fd)) return true;
  if (limit.rlim_max <= static_cast<rlim_t>(fd)) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Whether the end `fd` of a connection saw its peer close it (or anything
// else arrive), without waiting.
bool peer_closed(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1;
}

TEST(SocketRecord, AChildClosesItsCopiesOfTheRecordedSockets) {
  SocketRecord record;
  SocketPair first, second, unrecorded;
  record.add(first.fds[0], identity(first.fds[0]));
  record.add(second.fds[0], identity(second.fds[0]));
  EXPECT_EQ(run_in_child([&] {
              const bool closed_two = record.close_in_child() == 2;
              return closed_two && !is_open(first.fds[0]) && !is_open(second.fds[0]) && is_open(first.fds[1]) &&
                     is_open(unrecorded.fds[0]) && record.close_in_child() == 0;
            }),
            ChildEnd::passed);
  // The child's close sent nothing: the parent holds its copy. Once the
  // parent closes that, the peer sees the end.
  EXPECT_FALSE(peer_closed(first.fds[1]));
  close(first.fds[0]);
  first.fds[0] = -1;
  EXPECT_TRUE(peer_closed(first.fds[1]));
}

TEST(SocketRecord, ANumberTakenByAnotherFileIsLeftOpen) {
  // The socket is closed without the record being told (as libcurl closes
  // one whose connect it gave up), and a file of the caller's takes its
  // number.
  SocketRecord record;
  SocketPair pair;
  const int number = pair.fds[0];
  record.add(number, identity(number));
  close(pair.fds[0]);
  pair.fds[0] = -1;
  ASSERT_EQ(open_file(number), number);
  const FileIdentity file = identity(number);
  EXPECT_EQ(run_in_child([&] { return record.close_in_child() == 0 && identity(number) == file; }), ChildEnd::passed);
  close(number);
}

TEST(SocketRecord, RemovingDropsOnlyTheEntryOfThatFile) {
  SocketRecord record;
  SocketPair earlier, later;
  const int number = later.fds[0];
  struct Case {
    const char* name;
    FileIdentity removed;
    bool closed;
  } cases[] = {
      {"its own", identity(number), false},
      // A late remove for a socket that had the number before.
      {"an earlier socket's", identity(earlier.fds[0]), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.add(number, identity(number));
    record.remove(number, c.removed);
    EXPECT_EQ(
        run_in_child([&] { return record.close_in_child() == (c.closed ? 1u : 0u) && is_open(number) != c.closed; }),
        ChildEnd::passed);
    record.remove(number, identity(number));
  }
}

TEST(SocketRecord, AnEntryHalfWrittenAtTheForkClosesNothing) {
  // Each time the socket is the one the entry names once whole; an entry
  // for the number that was whole before the add began is no longer read.
  for (const bool whole_before : {false, true}) {
    for (const bool identity_written : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "whole before: " << whole_before
                                        << ", identity written: " << identity_written);
      SocketRecord record;
      SocketPair pair;
      const int number = pair.fds[0];
      if (whole_before) record.add(number, identity(number));
      if (identity_written) {
        SocketRecordSteps::written(record, number, identity(number));
      } else {
        SocketRecordSteps::begun(record, number);
      }
      EXPECT_EQ(run_in_child([&] { return record.close_in_child() == 0 && is_open(number); }), ChildEnd::passed);
      // A later add for the number completes over the half-written entry.
      record.add(number, identity(number));
      EXPECT_EQ(run_in_child([&] { return record.close_in_child() == 1 && !is_open(number); }), ChildEnd::passed);
    }
  }
}

TEST(SocketRecord, NumbersInLaterBlocksAndOutOfRange) {
  constexpr int kHigh = 5000;  // in the fifth block of 1,024
  if (!allow_descriptors_up_to(kHigh)) GTEST_SKIP() << "descriptor limit below " << kHigh;
  SocketRecord record;
  SocketPair pair;
  ASSERT_EQ(dup2(pair.fds[0], kHigh), kHigh);
  record.add(kHigh, identity(kHigh));
  record.add(-1, identity(pair.fds[0]));
  record.add(SocketRecord::kCapacity, identity(pair.fds[0]));
  EXPECT_EQ(run_in_child([&] { return record.close_in_child() == 1 && !is_open(kHigh) && is_open(pair.fds[0]); }),
            ChildEnd::passed);
  close(kHigh);
}

TEST(SocketRecord, ThreadsAddAndRemoveAtOnce) {
  // Each thread records, and drops, a socket of its own, all in a block
  // none has made yet; what stays recorded is what was not dropped.
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr int kFirst = 2048;  // the third block
  if (!allow_descriptors_up_to(kFirst + kThreads)) GTEST_SKIP() << "descriptor limit below " << kFirst + kThreads;
  SocketRecord record;
  std::vector<SocketPair> pairs(kThreads);
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(dup2(pairs[t].fds[0], kFirst + t), kFirst + t);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int fd = kFirst + t;
      const FileIdentity id = identity(fd);
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        record.add(fd, id);
        if (round + 1 < kRounds) record.remove(fd, id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(run_in_child([&] {
              bool closed = record.close_in_child() == kThreads;
              for (int t = 0; t < kThreads; ++t) closed = closed && !is_open(kFirst + t) && is_open(pairs[t].fds[0]);
              return closed;
            }),
            ChildEnd::passed);
  for (int t = 0; t < kThreads; ++t) close(kFirst + t);
}

}  // namespace

// The gate's word, field by field.
class ForkGateView {
 public:
  static std::uint64_t sections(const ForkGate& gate) { return ForkGate::sections(word(gate)); }
  static std::uint64_t waiters(const ForkGate& gate) { return ForkGate::waiters(word(gate)); }
  static std::uint64_t forks(const ForkGate& gate) { return ForkGate::forks(word(gate)); }
  static bool idle(const ForkGate& gate) { return (word(gate) & (ForkGate::kEpoch - 1)) == 0; }

 private:
  static std::uint64_t word(const ForkGate& gate) { return gate.word_.load(); }
};

namespace {

using View = ForkGateView;
using Section = ForkGate::Section;

// Waits until `condition` holds; false when it has not after 20 s (a hang
// guard: each holds within moments when all is well).
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ForkGate, APendingForkHoldsNewSectionsUntilReopened) {
  ForkGate gate;
  gate.shut();  // no section in progress: returns at once
  std::atomic<bool> entered{false};
  std::thread late([&] {
    const Section section(gate);
    entered = true;
  });
  EXPECT_TRUE(eventually([&] { return View::waiters(gate) == 1; }));
  EXPECT_FALSE(entered);
  EXPECT_EQ(View::sections(gate), 0u);
  gate.reopen();
  late.join();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(View::idle(gate));
}

TEST(ForkGate, ShutWaitsForTheSectionsOfOtherThreads) {
  ForkGate gate;
  std::latch inside(1), release(1);
  std::atomic<bool> left{false}, shut_returned{false}, left_before_shut_returned{false};
  std::thread holder([&] {
    const Section section(gate);
    inside.count_down();
    release.wait();
    {
      // A fork is pending: an inner section of a thread already in one
      // goes on (the fork waits for the outer one).
      const Section inner(gate);
    }
    left = true;
  });
  inside.wait();
  std::thread forker([&] {
    gate.shut();
    left_before_shut_returned = left.load();
    shut_returned = true;
  });
  EXPECT_TRUE(eventually([&] { return View::forks(gate) == 1; }));
  EXPECT_FALSE(shut_returned);
  release.count_down();
  // An inner section held at the gate would wait for the fork, and the fork
  // for its outer section: reopening lets both go.
  const bool inner_went_on = eventually([&] { return left.load(); });
  EXPECT_TRUE(inner_went_on);
  if (!inner_went_on) gate.reopen();
  holder.join();
  forker.join();
  EXPECT_TRUE(left_before_shut_returned);
  if (inner_went_on) gate.reopen();
  EXPECT_TRUE(View::idle(gate));
}

// What a child inherits of a gate that no fork handler of its own shut:
// another thread's section in progress, or a section waiting while a fork
// is pending. After reset_in_child the child's gate is as good as new.
TEST(ForkGate, AChildsGateWorksAfterItsReset) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "a section waiting for a fork" : "a section in progress");
    ForkGate gate;
    std::latch inside(1), release(1);
    if (waiting) gate.shut();
    std::thread other([&] {
      const Section section(gate);
      inside.count_down();
      release.wait();
    });
    if (waiting) {
      EXPECT_TRUE(eventually([&] { return View::waiters(gate) == 1; }));
    } else {
      inside.wait();
    }
    EXPECT_EQ(run_in_child([&] {
                gate.reset_in_child();
                { const Section section(gate); }
                gate.shut();
                gate.reopen();
                return View::idle(gate);
              }),
              ChildEnd::passed);
    if (waiting) gate.reopen();
    release.count_down();
    other.join();
    EXPECT_TRUE(View::idle(gate));
  }
}

// The fork handlers' own gate, through real forks: a fork from inside a
// section (as from a signal handler on a thread in one) does not wait for
// itself, and the child's gate takes sections and forks of its own. Run in
// a child, so that a fork that waited for itself shows as a hang.
TEST(ForkGate, AForkFromInsideASectionGoesOn) {
  EXPECT_EQ(run_in_child([] {
              const Section section(connection_gate());
              return run_in_child([] {
                       { const Section inner(connection_gate()); }
                       return run_in_child([] { return View::idle(connection_gate()); }) == ChildEnd::passed;
                     }) == ChildEnd::passed &&
                     View::sections(connection_gate()) == 1 && View::forks(connection_gate()) == 0;
            }),
            ChildEnd::passed);
}

// A socket made and recorded in one section on another thread: a fork that
// starts between the two waits until the entry is there, and the child
// closes its copy.
TEST(ForkGate, AForkWaitsForASocketBetweenItsOpeningAndItsEntry) {
  SocketPair pair;
  const int number = pair.fds[0];
  std::latch opened(1), record(1);
  std::thread opener([&] {
    const Section section(connection_gate());
    opened.count_down();  // as if socket() had just made `number`
    record.wait();
    connection_sockets().add(number, identity(number));
  });
  opened.wait();
  std::atomic<ChildEnd> child{ChildEnd::failed};
  std::thread forker([&] { child = run_in_child([&] { return !is_open(number); }); });
  EXPECT_TRUE(eventually([&] { return View::forks(connection_gate()) == 1; }));
  record.count_down();
  opener.join();
  forker.join();
  EXPECT_EQ(child.load(), ChildEnd::passed);
  EXPECT_TRUE(View::idle(connection_gate()));
  connection_sockets().remove(number, identity(number));
}

}  // namespace
}  // namespace korvel::rt
