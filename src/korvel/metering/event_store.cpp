#include "korvel/metering/event_store.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "korvel/metering/usage_event_fields.h"

namespace korvel::metering {
namespace {

using event_fields::kFieldCount;
using event_fields::kFields;

// Where a field of the table is kept; the type of the field decides.
enum class Slot : std::uint8_t {
  derived,  // request_id, occurred_at: made again from the instants
  text,     // an interned text id
  number,   // a u64
  real,     // a double
  count32,  // a u32
  byte,     // an enumeration, an optional enumeration or flag, the observation
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct value_of {
  using type = T;
};
template <class T>
struct value_of<std::optional<T>> {
  using type = T;
};

template <class T>
constexpr Slot slot_for() {
  using V = typename value_of<T>::type;
  if constexpr (std::is_same_v<V, std::string>) return Slot::text;
  if constexpr (std::is_same_v<V, std::uint64_t>) return Slot::number;
  if constexpr (std::is_same_v<V, double>) return Slot::real;
  if constexpr (std::is_same_v<V, std::uint32_t>) return Slot::count32;
  return Slot::byte;
}

// An optional number needs a presence bit; optional texts and bytes have an
// absent value of their own.
template <class T>
constexpr bool needs_presence_bit() {
  constexpr Slot slot = slot_for<T>();
  return is_optional<T>::value && (slot == Slot::number || slot == Slot::real || slot == Slot::count32);
}

constexpr std::array<Slot, kFieldCount> kSlots = [] {
  std::array<Slot, kFieldCount> slots{};
  std::size_t i = 0;
  event_fields::for_each_field([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::type;
    slots[i++] = field.derived ? Slot::derived : slot_for<T>();
  });
  return slots;
}();

constexpr std::array<bool, kFieldCount> kPresence = [] {
  std::array<bool, kFieldCount> out{};
  std::size_t i = 0;
  event_fields::for_each_field([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::type;
    out[i++] = needs_presence_bit<T>();
  });
  return out;
}();

// The index of field `i` among the fields kept in the same kind of slot.
constexpr std::size_t slot_index(std::size_t i) {
  std::size_t n = 0;
  for (std::size_t j = 0; j < i; ++j) n += kSlots[j] == kSlots[i] ? 1 : 0;
  return n;
}
constexpr std::size_t slot_count(Slot slot) {
  std::size_t n = 0;
  for (Slot s : kSlots) n += s == slot ? 1 : 0;
  return n;
}
constexpr std::uint8_t presence_bit(std::size_t i) {
  std::size_t n = 0;
  for (std::size_t j = 0; j < i; ++j) n += kPresence[j] ? 1 : 0;
  return static_cast<std::uint8_t>(1u << n);
}
static_assert(slot_count(Slot::derived) == 2, "the store makes request_id and occurred_at itself");
static_assert([] {
  std::size_t n = 0;
  for (bool p : kPresence) n += p ? 1 : 0;
  return n <= 8;
}(), "presence bits fit one byte");

constexpr std::uint8_t kByteAbsent = 0xFF;

// Byte forms: an enumeration is its number, an optional one kByteAbsent
// when absent; the observation is status * 4 + source.
template <class E>
  requires std::is_enum_v<E>
std::uint8_t to_byte(E value) {
  return static_cast<std::uint8_t>(value);
}
std::uint8_t to_byte(bool value) { return value ? 1 : 0; }
std::uint8_t to_byte(CacheReadObservation o) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(o.status) << 2 | static_cast<unsigned>(o.source));
}
template <class T>
std::uint8_t to_byte(const std::optional<T>& value) {
  return value ? to_byte(*value) : kByteAbsent;
}

template <class T>
struct FromByte {
  static T get(std::uint8_t b) { return static_cast<T>(b); }
};
template <>
struct FromByte<bool> {
  static bool get(std::uint8_t b) { return b != 0; }
};
template <>
struct FromByte<CacheReadObservation> {
  static CacheReadObservation get(std::uint8_t b) {
    return CacheReadObservation{static_cast<CacheReadStatus>(b >> 2), static_cast<CacheReadSource>(b & 3)};
  }
};
template <class T>
struct FromByte<std::optional<T>> {
  static std::optional<T> get(std::uint8_t b) {
    if (b == kByteAbsent) return std::nullopt;
    return FromByte<T>::get(b);
  }
};

std::int64_t to_ns(WallInstant at) { return at.time_since_epoch().count(); }
WallInstant from_ns(std::int64_t ns) { return WallInstant(std::chrono::nanoseconds(ns)); }

}  // namespace

// One recorded event, 160 bytes on 64-bit targets: texts interned, the
// request id and occurred_at kept as the instants and sequence number they
// are made from, every other field in the slot its type calls for.
struct StoredEvent {
  std::int64_t request_at_ns;
  std::int64_t occurred_at_ns;
  std::uint64_t sequence;
  std::array<std::uint64_t, slot_count(Slot::number)> numbers;
  std::array<double, slot_count(Slot::real)> reals;
  std::array<std::uint32_t, slot_count(Slot::text)> texts;
  std::array<std::uint32_t, slot_count(Slot::count32)> counts;
  std::array<std::uint8_t, slot_count(Slot::byte)> bytes;
  std::uint8_t presence;  // presence_bit of each optional number
};
static_assert(sizeof(void*) != 8 || sizeof(StoredEvent) == 160, "the stored form stays as small as planned");
static_assert(slot_count(Slot::text) <= EventStore::kMaxTextFields, "every text field has an intern hint");

namespace {

// The slots of one kind of a stored event.
template <Slot K, class S>
auto& slots_of(S& s) {
  if constexpr (K == Slot::number) return s.numbers;
  if constexpr (K == Slot::real) return s.reals;
  if constexpr (K == Slot::count32) return s.counts;
}

}  // namespace

TextPool::TextPool() { texts_.emplace_back(); }

std::uint32_t TextPool::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  if (texts_.size() >= UINT32_MAX) throw std::length_error("gateway text pool exhausted");
  const auto id = static_cast<std::uint32_t>(texts_.size());
  const std::string& stored = texts_.emplace_back(text);
  ids_.emplace(std::string_view(stored), id);
  return id;
}

void TextPool::assign(std::optional<std::string>& out, std::uint32_t id) const {
  if (id == kAbsent)
    out.reset();
  else
    out = texts_[id];
}

EventStore::EventStore() = default;
EventStore::~EventStore() = default;

void EventStore::push_back(const UsageEvent& e, WallInstant request_at, WallInstant occurred_at,
                           std::uint64_t sequence) {
  StoredEvent s{};
  s.request_at_ns = to_ns(request_at);
  s.occurred_at_ns = to_ns(occurred_at);
  s.sequence = sequence;
  event_fields::for_each_index([&]<std::size_t I>() {
    constexpr const auto& field = std::get<I>(kFields);
    constexpr std::size_t slot = slot_index(I);
    const auto& value = e.*field.member;
    if constexpr (kSlots[I] == Slot::text) {
      if constexpr (is_optional<std::remove_cvref_t<decltype(value)>>::value)
        s.texts[slot] = value ? texts_.intern(std::string_view(*value), last_text_ids_[slot]) : TextPool::kAbsent;
      else
        s.texts[slot] = texts_.intern(std::string_view(value), last_text_ids_[slot]);
    } else if constexpr (kSlots[I] == Slot::number || kSlots[I] == Slot::real || kSlots[I] == Slot::count32) {
      auto& out = slots_of<kSlots[I]>(s);
      if constexpr (kPresence[I]) {
        if (value) {
          s.presence |= presence_bit(I);
          out[slot] = *value;
        }
      } else {
        out[slot] = value;
      }
    } else if constexpr (kSlots[I] == Slot::byte) {
      s.bytes[slot] = to_byte(value);
    }
  });
  if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<StoredEvent[]>(kChunk));
  chunks_.back()[size_ % kChunk] = s;
  ++size_;
}

void EventStore::expand_into(std::size_t i, UsageEvent& e) const {
  const StoredEvent& s = chunks_[i / kChunk][i % kChunk];
  e.request_id = format_request_id(from_ns(s.request_at_ns), s.sequence);
  e.occurred_at = format_rfc3339_utc(from_ns(s.occurred_at_ns));
  event_fields::for_each_index([&]<std::size_t I>() {
    constexpr const auto& field = std::get<I>(kFields);
    constexpr std::size_t slot = slot_index(I);
    auto& value = e.*field.member;
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (kSlots[I] == Slot::text) {
      texts_.assign(value, s.texts[slot]);
    } else if constexpr (kSlots[I] == Slot::number || kSlots[I] == Slot::real || kSlots[I] == Slot::count32) {
      const auto& in = slots_of<kSlots[I]>(s);
      if constexpr (kPresence[I]) {
        if (s.presence & presence_bit(I))
          value = in[slot];
        else
          value.reset();
      } else {
        value = in[slot];
      }
    } else if constexpr (kSlots[I] == Slot::byte) {
      value = FromByte<T>::get(s.bytes[slot]);
    }
  });
}

std::string format_request_id(WallInstant at, std::uint64_t sequence) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Made in a buffer and copied once: the id is past the short-string size,
  // and growing it piece by piece allocates more than once.
  constexpr std::size_t kDigits = 20;  // of any u64
  char buf[4 + kDigits + 1 + kDigits];
  std::memcpy(buf, "req_", 4);
  char* end = std::to_chars(buf + 4, buf + 4 + kDigits, static_cast<std::uint64_t>(ms < 0 ? 0 : ms)).ptr;
  *end = '_';
  end = std::to_chars(end + 1, end + 1 + kDigits, sequence).ptr;
  return std::string(buf, end);
}

}  // namespace korvel::metering
