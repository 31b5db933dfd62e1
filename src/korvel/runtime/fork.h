// Process life across fork(): a child made by fork() inherits the memory of
// the runtime, of every HTTP client and of every lock, but none of the
// threads that ran or held them. Workers, the blocking pool and libcurl's
// multi handles are gone; a mutex a parent thread held at the instant of the
// fork stays locked forever; a connection is shared with the parent, which
// still uses it.
//
// So state that is used by threads and reached by a later call is kept per
// process: each process builds its own on first use, and a child never uses,
// closes or destroys what it inherited (closing a shared TLS connection, for
// instance, would send the peer a close alert on the parent's connection).
// What the child inherited is leaked on purpose.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace korvel::rt {

// How many fork()s lie between the calling process and the one that loaded
// this library: 0 there, one more in each child (a pthread_atfork child
// handler counts it before fork() returns there). Never changes inside a
// process, so a value recorded beside some state tells whether that state
// belongs to this process. Async-signal-safe; one relaxed atomic load.
std::uint64_t fork_generation() noexcept;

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
