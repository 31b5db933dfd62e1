/*
 * Keeps one process-wide sink as a shared pointer guarded by a mutex, plus an atomic flag that
 * mirrors whether one is set. set_log_sink replaces both under the lock; emit reads the flag
 * without locking, copies the pointer under the lock and calls the sink after releasing it, so a
 * sink replaced meanwhile lives until its call returns.
 */
#include "korvel/base/log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "korvel/base/thread_annotations.h"

namespace korvel::log {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink KORVEL_GUARDED_BY(g_sink_mutex);
std::atomic<bool> g_enabled{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  // Reached only for a Level value outside the five enumerators.
  return "UNKNOWN";
}

void set_log_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  if (sink) {
    g_sink = std::make_shared<const Sink>(std::move(sink));
    g_enabled.store(true, std::memory_order_release);
  } else {
    g_sink.reset();
    g_enabled.store(false, std::memory_order_release);
  }
}

bool enabled() noexcept { return g_enabled.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled()) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  // Called without the lock so a sink may log or take its own locks.
  if (sink) (*sink)(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace korvel::log
