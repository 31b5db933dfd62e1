#include "korvel/runtime/fork.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Runs in the child only, before fork() returns there, while the child has
// a single thread: every thread started later in the child sees the new
// value through its own creation. Then the child's copies of the
// connection sockets go, before any code of the child can take their
// numbers.
void on_fork_in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  (void)g_connection_sockets.record.close_in_child();
}

// Registered when the library is loaded, before anything of the runtime
// exists that a fork could leave behind.
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, &on_fork_in_child);

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

SocketRecord& connection_sockets() noexcept { return g_connection_sockets.record; }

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

}  // namespace korvel::rt
