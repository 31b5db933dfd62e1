#include "korvel/runtime/fork.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace korvel::rt {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// Constant-initialised, so that it exists before any code runs (the child
// handler may run before anything was recorded), and never destroyed.
union ConnectionSockets {
  constexpr ConnectionSockets() : record() {}
  ~ConnectionSockets() {}
  SocketRecord record;
};
constinit ConnectionSockets g_connection_sockets;
constinit ForkGate g_connection_gate;

// The innermost section of any gate the calling thread is in.
thread_local const ForkGate::Section* t_innermost = nullptr;

// Before the fork, on the forking thread: no connection socket is between
// its descriptor and its entry while the kernel copies the process.
void on_fork_prepare() noexcept { g_connection_gate.shut(); }

void on_fork_in_parent() noexcept { g_connection_gate.reopen(); }

// Runs in the child only, before fork() returns there, while the child has
// a single thread: every thread started later in the child sees the new
// generation through its own creation. Then the child's copies of the
// connection sockets go, before any code of the child can take their
// numbers.
void on_fork_in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_connection_gate.reset_in_child();
  (void)g_connection_sockets.record.close_in_child();
}

// Registered when the library is loaded, before anything of the runtime
// exists that a fork could leave behind.
[[maybe_unused]] const int g_registered = pthread_atfork(&on_fork_prepare, &on_fork_in_parent, &on_fork_in_child);

// Waits and wake-ups are system calls that may set errno, which a section
// leaves as it found it (the caller may be about to read it).
template <class F>
void keeping_errno(F f) noexcept {
  const int saved = errno;
  f();
  errno = saved;
}

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

SocketRecord& connection_sockets() noexcept { return g_connection_sockets.record; }

ForkGate& connection_gate() noexcept { return g_connection_gate; }

FileIdentity file_identity(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

SocketRecord::~SocketRecord() {
  for (auto& block : blocks_) delete block.load(std::memory_order_acquire);
}

SocketRecord::Slot* SocketRecord::slot(int fd, bool make) noexcept {
  if (fd < 0 || fd >= kCapacity) return nullptr;
  std::atomic<Block*>& home = blocks_[fd / kBlockSlots];
  Block* block = home.load(std::memory_order_acquire);
  if (block == nullptr && make) {
    Block* fresh = new (std::nothrow) Block();
    if (fresh == nullptr) return nullptr;
    if (home.compare_exchange_strong(block, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      block = fresh;
    } else {
      delete fresh;  // another thread's block is in place
    }
  }
  return block == nullptr ? nullptr : &block->slots[fd % kBlockSlots];
}

// The entry is written as a seqlock would write it, so that a reader (a
// remove() on another thread, or a child reading what the fork left) either
// sees the whole entry under one state word or sees the word change:
//   1. begin: the highest number is raised first (a child visits up to it),
//      then the state word is marked as being written, which invalidates
//      the entry it held before anything of it changes; the release fence
//      orders that mark before the identity's stores;
//   2. write: the identity;
//   3. publish: the state word becomes the complete entry, with release,
//      after the identity.
// A fork at any point leaves either the old entry whole (before 1), a
// marked word (1 to 3: skipped), or the new entry whole: the child's copy of
// memory holds the stores of the parent's threads as a thread reading at the
// instant of the fork would have seen them, fences included.
void SocketRecord::add(int fd, const FileIdentity& id) noexcept {
  Slot* const s = slot(fd, true);
  if (s == nullptr) return;
  const std::uint64_t ticket = begin(fd, *s);
  write(*s, id);
  publish(*s, ticket);
}

std::uint64_t SocketRecord::begin(int fd, Slot& slot) noexcept {
  int highest = highest_.load(std::memory_order_relaxed);
  while (fd > highest && !highest_.compare_exchange_weak(highest, fd, std::memory_order_relaxed)) {
  }
  const std::uint64_t ticket = tickets_.fetch_add(1, std::memory_order_relaxed) + 1;
  slot.state.store(ticket << 1 | 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  return ticket;
}

void SocketRecord::write(Slot& slot, const FileIdentity& id) noexcept {
  slot.device.store(id.device, std::memory_order_relaxed);
  slot.inode.store(id.inode, std::memory_order_relaxed);
}

void SocketRecord::publish(Slot& slot, std::uint64_t ticket) noexcept {
  slot.state.store(ticket << 1, std::memory_order_release);
}

bool SocketRecord::read(const Slot& slot, std::uint64_t& state, FileIdentity& id) noexcept {
  state = slot.state.load(std::memory_order_acquire);
  if (state == 0 || (state & 1) != 0) return false;
  id.device = slot.device.load(std::memory_order_relaxed);
  id.inode = slot.inode.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot.state.load(std::memory_order_relaxed) == state;
}

void SocketRecord::remove(int fd, const FileIdentity& id) noexcept {
  Slot* const s = slot(fd, false);
  std::uint64_t state = 0;
  FileIdentity held;
  if (s == nullptr || !read(*s, state, held) || held != id) return;
  // Fails, leaving it, when another entry was begun meanwhile.
  s->state.compare_exchange_strong(state, 0, std::memory_order_relaxed);
}

std::size_t SocketRecord::close_in_child() noexcept {
  std::size_t closed = 0;
  const int highest = highest_.load(std::memory_order_acquire);
  for (int first = 0; first <= highest; first += kBlockSlots) {
    Block* const block = blocks_[first / kBlockSlots].load(std::memory_order_acquire);
    if (block == nullptr) continue;
    for (int i = 0; i < kBlockSlots && first + i <= highest; ++i) {
      Slot& s = block->slots[i];
      if (s.state.load(std::memory_order_relaxed) == 0) continue;
      std::uint64_t state = 0;
      FileIdentity recorded;
      const bool whole = read(s, state, recorded);
      // The child's only thread: an entry begun by a thread of the parent
      // is never finished here, and the cleared slot is the child's own.
      s.state.store(0, std::memory_order_relaxed);
      if (!whole) continue;
      const int fd = first + i;
      if (file_identity(fd) != recorded) continue;  // closed, or another file's number now
      if (::close(fd) == 0) ++closed;
    }
  }
  return closed;
}

// The thread links itself before it counts in the word, and unlinks after
// it has left: a fork from a signal handler on this thread may find it
// linked and not yet (or no longer) counted, never counted and not linked,
// so shut() never waits for its own thread.
ForkGate::Section::Section(ForkGate& gate) noexcept : gate_(gate), outer_(t_innermost) {
  const bool nested = gate.held_here() != 0;
  t_innermost = this;
  gate.enter(*this, nested);
}

ForkGate::Section::~Section() {
  gate_.leave(*this);
  t_innermost = outer_;
}

std::uint64_t ForkGate::held_here() const noexcept {
  std::uint64_t held = 0;
  for (const Section* s = t_innermost; s != nullptr; s = s->outer_) held += &s->gate_ == this;
  return held;
}

bool ForkGate::change(std::uint64_t in_epoch, std::uint64_t add, std::uint64_t take, std::uint64_t& word) noexcept {
  word = word_.load(std::memory_order_relaxed);
  do {
    if (epoch(word) != in_epoch) return false;
  } while (!word_.compare_exchange_weak(word, word + add - take, std::memory_order_acq_rel, std::memory_order_relaxed));
  word = word + add - take;
  return true;
}

void ForkGate::enter(Section& section, bool nested) noexcept {
  const std::uint64_t word = word_.fetch_add(kSection, std::memory_order_acquire) + kSection;
  section.epoch_ = epoch(word);
  // A nested section goes on: the fork it would wait for waits for its
  // thread's outer section, or is that thread's own.
  if (forks(word) != 0 && !nested) wait_out_forks(section, word);
}

[[gnu::cold]] void ForkGate::wait_out_forks(Section& section, std::uint64_t word) noexcept {
  keeping_errno([&] {
    do {
      // From the sections to the waiters in one step: a fork waits for
      // sections only. A change refused here is refused in a child of a
      // fork made by a signal handler on this thread, whose gate counts
      // none of this thread's earlier steps: it starts over.
      if (change(section.epoch_, kWaiter, kSection, word)) {
        word_.notify_all();  // the fork may be waiting for this section
        while (forks(word) != 0 && epoch(word) == section.epoch_) {
          word_.wait(word, std::memory_order_relaxed);
          word = word_.load(std::memory_order_relaxed);
        }
        (void)change(section.epoch_, 0, kWaiter, word);
      }
      word = word_.fetch_add(kSection, std::memory_order_acquire) + kSection;
      section.epoch_ = epoch(word);
    } while (forks(word) != 0);
  });
}

void ForkGate::leave(Section& section) noexcept {
  std::uint64_t word = 0;
  // Refused only in a child whose gate never counted this section.
  if (change(section.epoch_, 0, kSection, word) && forks(word) != 0) {
    keeping_errno([&] { word_.notify_all(); });  // the fork waits for the sections to end
  }
}

void ForkGate::shut() noexcept {
  const std::uint64_t own = held_here();
  std::uint64_t word = word_.fetch_add(kFork, std::memory_order_acq_rel) + kFork;
  keeping_errno([&] {
    while (sections(word) > own) {
      word_.wait(word, std::memory_order_acquire);
      word = word_.load(std::memory_order_acquire);
    }
  });
}

void ForkGate::reopen() noexcept {
  const std::uint64_t word = word_.fetch_sub(kFork, std::memory_order_acq_rel) - kFork;
  if (forks(word) == 0 && waiters(word) != 0) keeping_errno([&] { word_.notify_all(); });
}

void ForkGate::reset_in_child() noexcept {
  const std::uint64_t word = word_.load(std::memory_order_relaxed);
  word_.store((epoch(word) + 1) * kEpoch, std::memory_order_relaxed);
}

}  // namespace korvel::rt
