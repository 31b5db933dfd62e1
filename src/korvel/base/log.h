// Structured logging facade: events with a level, a dotted target and named
// fields. No sink is installed by default, so events are discarded; the host
// (or a test) installs one with set_log_sink.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::log {

enum class Level : std::uint8_t { error, warn, info, debug, trace };

std::string_view level_name(Level level);

using FieldValue = std::variant<std::string, std::uint64_t, std::int64_t, double, bool>;

struct Field {
  std::string_view name;
  FieldValue value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Installs (or, with an empty function, removes) the process-wide sink.
// Thread-safe; a sink must not install another sink from inside its call.
void set_log_sink(Sink sink);

// True when a sink is installed; callers skip building fields otherwise.
bool enabled() noexcept;

// Hands the event to the sink, if any. Thread-safe.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

}  // namespace korvel::log
