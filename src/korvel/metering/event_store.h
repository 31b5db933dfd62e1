// The Gateway's record of every metered call: UsageEvents kept compactly in
// memory (texts interned, the request id and timestamp kept as what they are
// made from) and expanded back on demand.
//
// Not thread-safe: the owner (the Gateway, under its mutex) serialises all
// use. Memory grows with every event and is never given back; texts are
// interned once for the store's life.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/metering/clock.h"
#include "korvel/metering/usage_event.h"

namespace korvel::metering {

// "req_<ms since the epoch>_<sequence>"; ms is 0 before the epoch.
std::string format_request_id(WallInstant at, std::uint64_t sequence);

// Interned texts: every distinct text once, under a 32-bit id. Id kAbsent
// stands for an absent text, so "" and "absent" stay apart. Texts are never
// removed; intern throws std::length_error once 2^32 - 1 texts are held.
class TextPool {
 public:
  static constexpr std::uint32_t kAbsent = 0;

  TextPool();
  std::uint32_t intern(std::string_view text);
  std::uint32_t intern(const std::optional<std::string>& text) {
    return text ? intern(std::string_view(*text)) : kAbsent;
  }
  // The same, first trying `hint` (a held id, or kAbsent for none) and then
  // leaving the result in it: a field mostly repeats the text it had in the
  // previous event, and one comparison is cheaper than a hash look-up.
  std::uint32_t intern(std::string_view text, std::uint32_t& hint) {
    if (hint != kAbsent && texts_[hint] == text) return hint;
    return hint = intern(text);
  }

  const std::string& text(std::uint32_t id) const { return texts_[id]; }
  void assign(std::string& out, std::uint32_t id) const { out = texts_[id]; }
  void assign(std::optional<std::string>& out, std::uint32_t id) const;

 private:
  std::deque<std::string> texts_;  // a deque: growing never moves a text the index points into
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// One event as stored (event_store.cpp).
struct StoredEvent;

class EventStore {
 public:
  // At least the number of text fields of an event (event_store.cpp checks).
  static constexpr std::size_t kMaxTextFields = 16;

  EventStore();
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Appends `event`. Its request_id and occurred_at are not stored: they are
  // made again from `request_at` and `sequence` (format_request_id) and from
  // `occurred_at` (format_rfc3339_utc), which must be what they were made from.
  void push_back(const UsageEvent& event, WallInstant request_at, WallInstant occurred_at, std::uint64_t sequence);

  std::size_t size() const noexcept { return size_; }

  // Overwrites every field of `out` with event `i` (< size()), reusing its
  // string buffers.
  void expand_into(std::size_t i, UsageEvent& out) const;

 private:
  static constexpr std::size_t kChunk = 4096;

  // Fixed-size chunks, so that growing never copies the events already
  // stored and never holds twice their memory.
  TextPool texts_;
  std::vector<std::unique_ptr<StoredEvent[]>> chunks_;
  std::size_t size_ = 0;
  // Per text field, the id it had in the last event appended (TextPool::intern's hint).
  std::array<std::uint32_t, kMaxTextFields> last_text_ids_{};
};

}  // namespace korvel::metering
