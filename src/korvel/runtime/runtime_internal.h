// Internal to the runtime folder: the workers' io_contexts, for the few
// files (the libcurl driver, timers) that need more than an Executor.
#pragma once

#include <asio/io_context.hpp>

namespace korvel::rt::detail {

using ContextExecutor = asio::io_context::executor_type;

// The calling worker's io_context; from a thread that is not a worker, the
// next worker's in turn. Creates the runtime on first call.
asio::io_context& home_context();

// A worker's io_context and its index (0 to worker_count() - 1).
struct WorkerSlot {
  asio::io_context& ctx;
  unsigned index;
};

// The calling worker's slot; from another thread, the next worker's in turn.
WorkerSlot home_slot();

// The calling worker's io_context, or nullptr on a thread that is not a
// worker.
asio::io_context* current_context() noexcept;

// Whether this process cannot make `wanted` file descriptors now (EMFILE
// or ENFILE; at most 8 are asked for). Any thread.
bool out_of_descriptors_now(int wanted) noexcept;

}  // namespace korvel::rt::detail
