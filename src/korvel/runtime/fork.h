// Process life across fork(): a child made by fork() inherits the memory of
// the runtime, of every HTTP client and of every lock, but none of the
// threads that ran or held them. Workers, the blocking pool and libcurl's
// multi handles are gone; a mutex a parent thread held at the instant of the
// fork stays locked forever; a connection is shared with the parent, which
// still uses it.
//
// So state that is used by threads and reached by a later call is kept per
// process: each process builds its own on first use, and a child never uses,
// closes or destroys what it inherited. A cleanup of a parent's multi handle
// there would close, or write to, whatever the child has opened since on the
// numbers its connections had, and a TLS shutdown would send the peer a
// close alert on the parent's connection. What the child inherited is leaked
// on purpose, with one exception: its copies of the connection sockets the
// HTTP clients had open. Each would hold its connection open for as long as
// the child lives, whatever the parent does, and take up one of the child's
// descriptors. A pthread_atfork child handler closes them with close(2)
// alone, before fork() returns in the child (see SocketRecord): closing a
// copy sends nothing while the parent holds its own, and once the parent
// closes that, the connection ends as it should. The driver makes a socket
// and records it, and closes one and removes its entry, each in a section of
// a gate that fork() waits out (see ForkGate), so that the record a child
// inherits names every connection socket in the descriptor table it
// inherits. Outside the gate stay the sockets libcurl closes itself,
// without the close callback (a connect it gave up): the driver removes
// their entries later, when it finds them closed, and a slow fork that
// copied the descriptor table before such a close and memory after the
// removal leaves the child that copy. The other descriptors of the workers
// and multi handles (epoll, eventfd and timerfd, libcurl's wake-up socket
// pairs, a resolver's sockets) stay, a few per worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace korvel::rt {

// How many fork()s lie between the calling process and the one that loaded
// this library: 0 there, one more in each child (a pthread_atfork child
// handler counts it before fork() returns there). Never changes inside a
// process, so a value recorded beside some state tells whether that state
// belongs to this process. Async-signal-safe; one relaxed atomic load.
std::uint64_t fork_generation() noexcept;

// Which file a descriptor number stands for (fstat's st_dev and st_ino): a
// number closed and taken again names another file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `fd` stands for; {} (inode 0) when `fd` is not
// open. Async-signal-safe (fstat).
FileIdentity file_identity(int fd) noexcept;

// Descriptors for a forked child to close at once, each recorded with the
// identity of the file it stood for. Written by any thread without a lock,
// and read by a child as the fork left it: an entry half written then is
// skipped, and a number is closed only while its file is still the one
// recorded, so a stale entry (a socket closed without the record being told,
// its number taken by another file since) closes nothing. That the record
// names every descriptor it should at the fork is the writers' part: a
// socket made before the fork and recorded after it, or closed after the
// fork copied the descriptor table and removed before it copied memory, is
// one the child keeps (ForkGate keeps forks out of those steps).
//
// Indexed by descriptor number, in blocks allocated on first use and freed
// only by the destructor: every number below kCapacity can be recorded, and
// a record for a number replaces whatever entry the number had.
class SocketRecord {
 public:
  // Numbers from here on are not recorded, and a child keeps its copy of
  // such a socket. The kernel's default ceiling on any process's descriptor
  // limit (fs.nr_open).
  static constexpr int kCapacity = 1 << 20;

  constexpr SocketRecord() noexcept = default;
  ~SocketRecord();
  SocketRecord(const SocketRecord&) = delete;
  SocketRecord& operator=(const SocketRecord&) = delete;

  // Records that `fd` is the open file `id`. Any thread; allocates the
  // number's block the first time one of its numbers is recorded (nothing is
  // recorded when that fails). Calls for one number come one after another:
  // a number names one open file at a time, and it is recorded before
  // anything closes it.
  void add(int fd, const FileIdentity& id) noexcept;

  // Drops the entry of `fd` if it is that of `id`: an entry for a file that
  // took the number since stays. Any thread.
  void remove(int fd, const FileIdentity& id) noexcept;

  // For a pthread_atfork child handler, while the child has one thread:
  // closes with close(2) each recorded descriptor that is still the file
  // recorded for it, and empties the record. Async-signal-safe (fstat,
  // close and lock-free atomics); visits the numbers up to the highest ever
  // recorded, never the descriptor limit. Returns how many it closed.
  std::size_t close_in_child() noexcept;

 private:
  friend class SocketRecordSteps;  // the tests' view of an add cut short

  struct Slot {
    // 0: empty; ticket << 1 | 1: being written; ticket << 1: holds the
    // identity. Tickets are never reused, so a compare-and-swap on the
    // word cannot mistake a later entry for the one it read.
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint64_t> device{0};
    std::atomic<std::uint64_t> inode{0};
  };
  static constexpr int kBlockSlots = 1024;
  struct Block {
    Slot slots[kBlockSlots];
  };

  // `fd`'s slot; with `make`, its block is allocated when missing. Null for
  // a number out of range or a block that is missing (or failed to be made).
  Slot* slot(int fd, bool make) noexcept;
  // The steps of add(), in their order (see fork.cpp).
  std::uint64_t begin(int fd, Slot& slot) noexcept;
  static void write(Slot& slot, const FileIdentity& id) noexcept;
  static void publish(Slot& slot, std::uint64_t ticket) noexcept;
  // The entry `slot` holds, as of one state word: false when empty or half
  // written, or when the word changed while the identity was read.
  static bool read(const Slot& slot, std::uint64_t& state, FileIdentity& id) noexcept;

  static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                std::atomic<Block*>::is_always_lock_free);

  std::atomic<Block*> blocks_[kCapacity / kBlockSlots]{};
  std::atomic<int> highest_{-1};  // the highest number ever recorded
  std::atomic<std::uint64_t> tickets_{0};
};

// The connection sockets of this process's HTTP clients: the driver records
// each socket it opens and drops it where it learns the socket is closed,
// in sections of connection_gate() where it opens or closes the socket.
// Never destroyed (workers may record during exit); the child handler that
// counts fork_generation() closes them in each child.
SocketRecord& connection_sockets() noexcept;

// Keeps a fork from landing inside short sections of code, each a change to
// the descriptor table and the matching change to memory: a socket made and
// its entry in a SocketRecord, or a socket closed and its entry removed. The
// kernel copies the descriptor table before memory, and a large process
// copies slowly, so a fork can catch a close() in its table copy and the
// removal after it in its memory copy: the child would keep a copy of the
// socket with no entry, as it would one made just before the fork and
// recorded just after.
//
// A pthread_atfork prepare handler calls shut(): it marks a fork pending
// and waits until no other thread is in a section. A section that starts
// while a fork is pending waits, without spinning, until the parent handler
// calls reopen(), so constant sections cannot starve a fork: keep each to a
// few system calls and lock-free work, which waits for nothing. A thread
// already in a section of the gate enters another at once. The child
// handler calls reset_in_child(): the child starts with a gate as good as
// new, whatever the parent's other threads were doing at the fork; nothing
// is unlocked there.
//
// A fork from a C signal handler that runs on a thread of ours (one that may
// be inside a section) is not supported: glibc's fork() is not
// async-signal-safe there, and one that interrupts the allocator hangs in
// glibc. The gate only keeps such a fork from waiting for itself: the
// prepare handler skips the sections of its own thread, which the fork may
// cut in two, and a step of one that the fork cut short finishes in the
// child without changing the child's gate. Two cases that only such forks
// reach are left as they are, since no change here makes them safe: two
// handler forks at once can wait for each other, and a handler fork on a
// thread waiting at the gate lets that one section through. A fork from any
// thread outside such a handler (Python's signal handlers run on the main
// thread between bytecodes) is covered.
//
// Costs per section: one atomic read-modify-write to enter, one compare-and-
// swap to leave, and a thread-local link; waits and wake-ups only while a
// fork is pending.
class ForkGate {
 public:
  // A section of the calling thread, from construction to destruction.
  // Leaves errno as it found it, also when it waited.
  class [[nodiscard]] Section {
   public:
    explicit Section(ForkGate& gate) noexcept;
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    friend class ForkGate;
    ForkGate& gate_;
    const Section* const outer_;  // the section this thread was in before, if any
    std::uint64_t epoch_ = 0;     // the gate's epoch this section counts in
  };

  constexpr ForkGate() noexcept = default;
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;

  // For a pthread_atfork prepare handler: marks a fork pending, then waits
  // until the sections of other threads in progress have ended. Every call
  // is followed, in the parent, by one reopen().
  void shut() noexcept;
  // For the parent handler: one fork less pending; when none is left, the
  // sections waiting start.
  void reopen() noexcept;
  // For the child handler, while the child has one thread: no fork pending
  // and no section in progress or waiting. Async-signal-safe.
  void reset_in_child() noexcept;

 private:
  friend class ForkGateView;  // the tests' view of the word

  // One word, four fields of 16 bits from the lowest: the sections in
  // progress, the sections waiting for the forks pending, the forks
  // pending (threads may fork at once), and the epoch, which
  // reset_in_child() moves on: a step of a section made in an earlier epoch
  // (on the forking thread, before the fork) changes nothing.
  static constexpr int kFieldBits = 16;
  static constexpr std::uint64_t kField = (std::uint64_t{1} << kFieldBits) - 1;
  static constexpr std::uint64_t kSection = 1;
  static constexpr std::uint64_t kWaiter = kSection << kFieldBits;
  static constexpr std::uint64_t kFork = kWaiter << kFieldBits;
  static constexpr std::uint64_t kEpoch = kFork << kFieldBits;
  static constexpr std::uint64_t sections(std::uint64_t word) { return word & kField; }
  static constexpr std::uint64_t waiters(std::uint64_t word) { return word >> kFieldBits & kField; }
  static constexpr std::uint64_t forks(std::uint64_t word) { return word >> 2 * kFieldBits & kField; }
  static constexpr std::uint64_t epoch(std::uint64_t word) { return word >> 3 * kFieldBits; }

  void enter(Section& section, bool nested) noexcept;
  void wait_out_forks(Section& section, std::uint64_t word) noexcept;
  void leave(Section& section) noexcept;
  // Adds `add` to the word and takes `take` from it unless its epoch is no
  // longer `in_epoch`; `word` is then the word after the change, or the
  // word of the later epoch.
  bool change(std::uint64_t in_epoch, std::uint64_t add, std::uint64_t take, std::uint64_t& word) noexcept;
  // How many sections of this gate the calling thread is in.
  std::uint64_t held_here() const noexcept;

  std::atomic<std::uint64_t> word_{0};
};

// The gate of the connection sockets: the driver opens a socket and records
// it, and closes one and removes its entry, each in a section. The fork
// handlers that count fork_generation() shut, reopen and reset it. Never
// destroyed.
ForkGate& connection_gate() noexcept;

// A value of one process: the first get() in each process builds a fresh
// default-constructed T; a child made by fork() never uses the T it inherited
// (nor destroys it: it stays reachable and unused). Thread-safe: get() is two
// loads once the value exists; building it happens under a lock of this
// object that a fork cannot leave held in the child.
//
// The destructor destroys only the value built in this process. State that
// must outlive exit (used by threads that are never joined) is allocated and
// never destroyed.
template <class T>
class ProcessLocal {
 public:
  constexpr ProcessLocal() noexcept = default;
  ProcessLocal(const ProcessLocal&) = delete;
  ProcessLocal& operator=(const ProcessLocal&) = delete;
  ~ProcessLocal() {
    Node* node = node_.load(std::memory_order_acquire);
    if (node && node->generation == fork_generation()) delete node;
  }

  // This process's value, built on the first call here. T's constructor
  // runs under this object's lock: it must not call get() on it.
  T& get() {
    const std::uint64_t generation = fork_generation();
    Node* node = node_.load(std::memory_order_acquire);
    if (node && node->generation == generation) return node->value;
    return build(generation);
  }

  // This process's value, or nullptr when none was built here yet; builds
  // nothing.
  T* peek() const noexcept {
    Node* node = node_.load(std::memory_order_acquire);
    return node && node->generation == fork_generation() ? &node->value : nullptr;
  }

 private:
  struct Node {
    Node(std::uint64_t g, Node* earlier) : generation(g), inherited(earlier) {}
    const std::uint64_t generation;
    Node* const inherited;  // an ancestor process's value, kept reachable and never touched
    T value;
  };

  // The lock word is the holder's generation shifted left, with the low bit
  // set while held. A word held in an earlier generation was held by a
  // thread that does not exist in this process: it counts as free.
  T& build(std::uint64_t generation) {
    const std::uint64_t held = generation << 1 | 1;
    for (;;) {
      std::uint64_t word = lock_.load(std::memory_order_relaxed);
      if ((word & 1) == 0 || (word >> 1) != generation) {
        if (lock_.compare_exchange_weak(word, held, std::memory_order_acquire, std::memory_order_relaxed)) break;
      } else {
        std::this_thread::yield();
      }
    }
    struct Unlock {
      std::atomic<std::uint64_t>& word;
      std::uint64_t generation;
      ~Unlock() { word.store(generation << 1, std::memory_order_release); }
    } unlock{lock_, generation};
    Node* node = node_.load(std::memory_order_acquire);
    if (node && node->generation == generation) return node->value;
    Node* fresh = new Node(generation, node);
    node_.store(fresh, std::memory_order_release);
    return fresh->value;
  }

  std::atomic<Node*> node_{nullptr};
  std::atomic<std::uint64_t> lock_{0};
};

}  // namespace korvel::rt
