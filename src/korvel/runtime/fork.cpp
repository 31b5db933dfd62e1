#include "korvel/runtime/fork.h"

#include <pthread.h>

namespace korvel::rt {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// Runs in the child only, before fork() returns there, while the child has
// a single thread: every thread started later in the child sees the new
// value through its own creation.
void count_fork_in_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before anything of the runtime
// exists that a fork could leave behind.
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child);

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace korvel::rt
