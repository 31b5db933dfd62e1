#include "korvel/json/document.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "korvel/base/strings.h"
#include "korvel/json/messages.h"
#include "korvel/json/scan.h"
#include "korvel/json/write_sink.h"
#include "korvel/json/writer.h"

namespace korvel::json {
namespace {

using detail::Slot;

constexpr std::uint64_t head(Kind kind, std::uint64_t n) noexcept { return (n << 3) | static_cast<std::uint64_t>(kind); }

constexpr bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* put_utf8(char* o, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

constexpr bool is_non_ascii(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }

// One forward pass over the text. Any fault ends the pass with `false`; the
// caller then asks the text reader for the fault, so texts and positions
// come from one place and the pass itself carries no error state.
//
// `Validate`: the text may not be UTF-8. Each string's raw bytes are checked
// as the pass reads them (a byte from 0x80 up anywhere else fails the pass
// anyway), so valid text costs no second pass; ill-formed UTF-8 ends the
// pass as a fault does.
template <bool Validate>
class Builder {
 public:
  // `lone_surrogates`: escaped lone surrogates read as U+FFFD (see
  // TextReader::replace_lone_surrogates) instead of ending the pass.
  Builder(std::string_view text, detail::Arena& arena, bool lone_surrogates) noexcept
      : p_(text.data()),
        end_(text.data() + text.size()),
        text_size_(text.size()),
        arena_(arena),
        lone_surrogates_(lone_surrogates),
        slots_(arena.slots.get()),
        cap_(arena.slot_capacity) {}

  // Kept out of line: inlined into its one caller it compiles to a slower loop.
  [[gnu::noinline]] bool run();

 private:
  void grow();
  void reserve(std::size_t n) {
    if (size_ + n > cap_) grow();
  }
  void skip_ws() noexcept {
    // Every byte that can follow white space is above 0x20, so one compare
    // settles compact text; indentation runs of spaces go 16 at a time.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= 0x20) {
      if (*p_ == ' ') {
#if defined(__SSE2__)
        if (end_ - p_ >= 16) {
          const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
          const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8(' ')))) & 0xFFFFu;
          p_ += others ? __builtin_ctz(others) : 16;
          continue;
        }
#endif
        ++p_;
      } else if (*p_ == '\n' || *p_ == '\t' || *p_ == '\r') {
        ++p_;
      } else {
        break;
      }
    }
  }
  [[gnu::always_inline]] bool string(Slot& slot) {
    const char* const start = p_ + 1;
    const char* special = start + find_string_special<Validate>(start, 0, static_cast<std::size_t>(end_ - start));
    if constexpr (Validate) {
      while (special != end_ && is_non_ascii(*special)) {
        const char* const after = skip_utf8(special);
        if (after == nullptr) return false;
        special = after + find_string_special<true>(after, 0, static_cast<std::size_t>(end_ - after));
      }
    }
    if (special != end_ && *special == '"') [[likely]] {
      slot.head = head(Kind::string, static_cast<std::uint64_t>(special - start));
      slot.s = start;
      p_ = special + 1;
      return true;
    }
    return escaped_string(slot, start, special);
  }
  [[gnu::noinline]] bool escaped_string(Slot& slot, const char* start, const char* special);
  // Past the run of well-formed non-ASCII sequences at `p`; nullptr when an
  // ill-formed one comes first.
  const char* skip_utf8(const char* p) const noexcept {
    do {
      // Two-byte sequences (Latin, Greek, Cyrillic, ...) settled first.
      const auto b0 = static_cast<unsigned char>(*p);
      if (b0 >= 0xC2 && b0 <= 0xDF && end_ - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
        p += 2;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t n = utf8_sequence_at(p, end_, bad);
      if (n == 0) return nullptr;
      p += n;
    } while (p != end_ && is_non_ascii(*p));
    return p;
  }
  bool number(Slot& slot);
  bool literal(const char* word, std::size_t n) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t text_size_;
  detail::Arena& arena_;
  const bool lone_surrogates_;
  Slot* slots_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  char* strings_end_ = nullptr;
};

template <bool Validate>
void Builder<Validate>::grow() {
  // A first guess from the text's size (one slot per 4 bytes covers all but
  // the densest arrays of numbers), doubled as needed; a block kept from an
  // earlier document grows straight to the guess.
  std::size_t cap = std::max<std::size_t>({cap_ * 2, 16, text_size_ / 4});
  void* grown = std::realloc(slots_, cap * sizeof(Slot));
  if (grown == nullptr) throw std::bad_alloc();  // as the standard containers elsewhere do
  slots_ = static_cast<Slot*>(grown);
  arena_.slots.release();
  arena_.slots.reset(slots_);
  arena_.slot_capacity = cap;
  cap_ = cap;
}

template <bool Validate>
bool Builder<Validate>::escaped_string(Slot& slot, const char* start, const char* special) {
  if (special == end_ || *special != '\\') return false;
  // Decoded text is never longer than its escaped form, so one block the
  // size of the text (plus room for a whole last 16-byte store) holds every
  // decoded string of the document.
  if (strings_end_ == nullptr) {
    arena_.strings.reset(static_cast<char*>(std::malloc(text_size_ + 16)));
    if (!arena_.strings) throw std::bad_alloc();
    strings_end_ = arena_.strings.get();
  }
  char* const out_start = strings_end_;
  std::memcpy(out_start, start, static_cast<std::size_t>(special - start));
  char* o = out_start + (special - start);
  const char* p = special;
  while (true) {
    if (*p == '"') break;
    if (Validate && is_non_ascii(*p)) {
      const char* const after = skip_utf8(p);
      if (after == nullptr) return false;
      while (p != after) *o++ = *p++;
    } else {
      if (*p != '\\') return false;  // a control byte
      if (++p == end_) return false;
      switch (*p++) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '/': *o++ = '/'; break;
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': {
          const auto hex4 = [&](std::uint32_t& v) {
            if (end_ - p < 4) return false;
            v = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = hex_value(p[k]);
              if (h < 0) return false;
              v = v * 16 + static_cast<std::uint32_t>(h);
            }
            p += 4;
            return true;
          };
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDFFF && lone_surrogates_) {
            // A pair only when an escaped low surrogate follows the high one;
            // anything else after it is read afresh.
            const char* const after = p;
            std::uint32_t low;
            if (cp <= 0xDBFF && end_ - p >= 2 && p[0] == '\\' && p[1] == 'u' && (p += 2, hex4(low)) &&
                low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p = after;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          o = put_utf8(o, cp);
          break;
        }
        default: return false;
      }
    }
    // Copy the run up to the next special byte. Whole 16-byte blocks are
    // stored before they are checked: the output never gets ahead of the
    // input, so a store past the run lands in space the string may use.
#if defined(__SSE2__)
    while (end_ - p >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), w);
      const unsigned mask = Validate ? string_special_or_non_ascii_mask(w) : string_special_mask(w);
      if (mask) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
        p += n;
        o += n;
        goto special;
      }
      p += 16;
      o += 16;
    }
#endif
    {
      const char* next = p + find_string_special<Validate>(p, 0, static_cast<std::size_t>(end_ - p));
      std::memcpy(o, p, static_cast<std::size_t>(next - p));
      o += next - p;
      p = next;
    }
#if defined(__SSE2__)
  special:
#endif
    if (p == end_) return false;
  }
  slot.head = head(Kind::string, static_cast<std::uint64_t>(o - out_start));
  slot.s = out_start;
  strings_end_ = o;
  p_ = p + 1;
  return true;
}

// Integers of up to 19 digits and floats whose digits fit 2^53 with a
// decimal exponent of at most 22 either way are settled here: one exact
// product or quotient of two exactly held doubles rounds correctly. Every
// other literal goes to the text reader's classification.
template <bool Validate>
bool Builder<Validate>::number(Slot& slot) {
  const char* const start = p_;
  const char* p = p_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return false;
  std::uint64_t mantissa = 0;
  std::int64_t digits = 0;
  if (*p == '0') {
    ++p;
    if (p != end_ && is_digit(*p)) return false;
  } else if (is_digit(*p)) {
    do {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
      ++p;
    } while (p != end_ && is_digit(*p));
  } else {
    return false;
  }
  bool is_integer = true;
  std::int64_t exponent = 0;
  if (p != end_ && *p == '.') {
    is_integer = false;
    ++p;
    if (p == end_ || !is_digit(*p)) return false;
    do {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
      --exponent;
      ++p;
    } while (p != end_ && is_digit(*p));
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    is_integer = false;
    ++p;
    bool exp_negative = false;
    if (p != end_ && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    if (p == end_ || !is_digit(*p)) return false;
    std::int64_t e = 0;
    do {
      if (e < 100000) e = e * 10 + (*p - '0');
      ++p;
    } while (p != end_ && is_digit(*p));
    exponent += exp_negative ? -e : e;
  }
  p_ = p;
  if (digits <= 19) {  // the mantissa is exact
    if (is_integer) {
      if (!negative) {
        slot.head = head(Kind::unsigned_int, 0);
        slot.u = mantissa;
        return true;
      }
      if (mantissa != 0 && mantissa <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        slot.head = head(Kind::negative_int, 0);
        slot.i = static_cast<std::int64_t>(0 - mantissa);
        return true;
      }
    } else if (mantissa == 0) {
      slot.head = head(Kind::floating, 0);
      slot.f = negative ? -0.0 : 0.0;
      return true;
    }
    if (mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      double f = static_cast<double>(mantissa);
      f = exponent < 0 ? f / kExactPow10[-exponent] : f * kExactPow10[exponent];
      slot.head = head(Kind::floating, 0);
      slot.f = negative ? -f : f;
      return true;
    }
  }
  Number num;
  if (!number_from_literal(std::string_view(start, static_cast<std::size_t>(p - start)), is_integer, num)) return false;
  slot.head = head(num.kind, 0);
  switch (num.kind) {
    case Kind::unsigned_int: slot.u = num.u; break;
    case Kind::negative_int: slot.i = num.i; break;
    default: slot.f = num.f; break;
  }
  return true;
}

template <bool Validate>
bool Builder<Validate>::run() {
  // Open containers: their slot indexes, member counts and kinds.
  std::uint32_t open[TextReader::kDepthBudget];
  std::uint64_t counts[TextReader::kDepthBudget];
  bool objects[TextReader::kDepthBudget];
  int depth = 0;
  bool in_object = false;

value:
  skip_ws();
  if (p_ == end_) return false;
  reserve(2);
  {
    Slot& slot = slots_[size_];
    switch (*p_) {
      case '"':
        if (!string(slot)) return false;
        ++size_;
        break;
      case 't':
        if (!literal("true", 4)) return false;
        slot.head = head(Kind::boolean, 0);
        slot.u = 0;
        slot.b = true;
        ++size_;
        break;
      case 'f':
        if (!literal("false", 5)) return false;
        slot.head = head(Kind::boolean, 0);
        slot.u = 0;
        slot.b = false;
        ++size_;
        break;
      case 'n':
        if (!literal("null", 4)) return false;
        slot.head = head(Kind::null, 0);
        slot.u = 0;
        ++size_;
        break;
      case '[':
      case '{': {
        if (depth + 1 >= TextReader::kDepthBudget) return false;
        const bool is_object = *p_ == '{';
        slot.head = head(is_object ? Kind::object : Kind::array, 0);
        open[depth] = static_cast<std::uint32_t>(size_);
        counts[depth] = 0;
        objects[depth] = in_object = is_object;
        ++depth;
        ++size_;
        ++p_;
        skip_ws();
        if (p_ == end_) return false;
        if (*p_ == (is_object ? '}' : ']')) goto close;
        if (is_object) goto key;
        goto value;
      }
      default:
        if (*p_ != '-' && !is_digit(*p_)) return false;
        if (!number(slot)) return false;
        ++size_;
        break;
    }
  }

next:
  if (depth == 0) {
    skip_ws();
    return p_ == end_;
  }
  ++counts[depth - 1];
  skip_ws();
  if (p_ == end_) return false;
  if (in_object) {
    if (*p_ == '}') goto close;
    if (*p_ != ',') return false;
    ++p_;
    skip_ws();
    goto key;
  }
  if (*p_ == ']') goto close;
  if (*p_ != ',') return false;
  ++p_;
  skip_ws();
  if (p_ != end_ && *p_ == ']') return false;
  goto value;

key:
  if (p_ == end_ || *p_ != '"') return false;
  reserve(1);
  if (!string(slots_[size_])) return false;
  ++size_;
  skip_ws();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  goto value;

close: {
  --depth;
  Slot& container = slots_[open[depth]];
  container.head = head(container.kind(), counts[depth]);
  container.span = size_ - open[depth];
  in_object = depth > 0 && objects[depth - 1];
  ++p_;
  goto next;
}
}

}  // namespace

namespace {

// The fault of a text both readers refuse.
ReadError fault_of(std::string_view text, bool answer) {
  auto landed = answer ? json::parse_answer(text) : json::parse(text);
  if (!landed.ok()) return std::move(landed).error();
  // Not reached: both readers accept exactly the same texts (the reader
  // tables, the differential tests and the fuzz target hold them to it).
  // Should they ever disagree, refuse rather than hand out a partial document.
  return ReadError{std::string(msg::kExpectedValue), 1, 0};
}

}  // namespace

namespace {

// The largest slot block a thread keeps with its spare arena (64 KiB).
constexpr std::size_t kKeptSlots = 4096;

struct SpareArena {
  detail::Arena* arena = nullptr;
  bool gone = false;  // the thread is ending: arenas are freed, not kept

  SpareArena() = default;
  SpareArena(const SpareArena&) = delete;
  SpareArena& operator=(const SpareArena&) = delete;
  ~SpareArena() {
    delete arena;
    arena = nullptr;
    gone = true;
  }
};

SpareArena& spare_arena() {
  thread_local SpareArena spare;
  return spare;
}

}  // namespace

void detail::ArenaRelease::operator()(Arena* arena) const noexcept {
  SpareArena& spare = spare_arena();
  if (spare.arena != nullptr || spare.gone) {
    delete arena;
    return;
  }
  arena->text = std::string();
  arena->strings.reset();
  arena->indexes.clear();
  if (arena->slot_capacity > kKeptSlots) {
    arena->slots.reset();
    arena->slot_capacity = 0;
  }
  spare.arena = arena;
}

Document Document::with_arena() {
  Document doc;
  SpareArena& spare = spare_arena();
  doc.arena_.reset(spare.arena != nullptr ? std::exchange(spare.arena, nullptr) : new detail::Arena());
  return doc;
}

ReadResult<Document> Document::read(std::string_view text, bool answer) {
  Document doc = with_arena();
  if (Builder<false>(text, *doc.arena_, answer).run()) return doc;
  return fail(fault_of(text, answer));
}

ReadResult<Document> Document::keep(std::string text, bool answer) {
  Document doc = with_arena();
  detail::Arena& arena = *doc.arena_;
  arena.text = std::move(text);
  if (Builder<false>(arena.text, arena, answer).run()) return doc;
  return fail(fault_of(arena.text, answer));
}

ReadResult<Document> Document::answer_after_failed_pass(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return keep(utf8_lossy(bytes), true);
  return fail(fault_of(bytes, true));
}

ReadResult<Document> Document::parse(std::string_view text) { return read(text, false); }

ReadResult<Document> Document::adopt(std::string text) { return keep(std::move(text), false); }

ReadResult<Document> Document::parse_answer(std::string_view text) { return read(text, true); }

ReadResult<Document> Document::adopt_answer(std::string bytes) {
  Document doc = with_arena();
  detail::Arena& arena = *doc.arena_;
  arena.text = std::move(bytes);
  if (Builder<true>(arena.text, arena, true).run()) return doc;
  return answer_after_failed_pass(arena.text);
}

ReadResult<Document> Document::read_answer(std::string_view bytes) {
  Document doc = with_arena();
  if (Builder<true>(bytes, *doc.arena_, true).run()) return doc;
  return answer_after_failed_pass(bytes);
}

std::optional<std::int64_t> Element::as_i64() const noexcept {
  if (!slot_) return std::nullopt;
  if (kind() == Kind::unsigned_int) {
    if (slot_->u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(slot_->u);
    return std::nullopt;
  }
  if (kind() == Kind::negative_int) return slot_->i;
  return std::nullopt;
}

std::optional<double> Element::as_f64() const noexcept {
  if (!slot_) return std::nullopt;
  switch (kind()) {
    case Kind::unsigned_int: return static_cast<double>(slot_->u);
    case Kind::negative_int: return static_cast<double>(slot_->i);
    case Kind::floating: return slot_->f;
    default: return std::nullopt;
  }
}

Element::ArrayRange::iterator& Element::ArrayRange::iterator::operator++() noexcept {
  slot_ = detail::skip(slot_);
  return *this;
}

Element::MemberRange::iterator& Element::MemberRange::iterator::operator++() noexcept {
  key_ = detail::skip(key_ + 1);
  return *this;
}

Element::ArrayRange Element::elements() const noexcept {
  if (!is_array()) return ArrayRange({doc_, slot_}, {doc_, slot_});
  return ArrayRange({doc_, slot_ + 1}, {doc_, slot_ + slot_->span});
}

Element::MemberRange Element::members() const noexcept {
  if (!is_object()) return MemberRange({doc_, slot_}, {doc_, slot_});
  return MemberRange({doc_, slot_ + 1}, {doc_, slot_ + slot_->span});
}

void detail::Arena::sorted_index(const Slot* object, std::vector<std::uint32_t>& out) {
  const std::size_t base = out.size();
  const Slot* const end = object + object->span;
  for (const Slot* k = object + 1; k != end; k = skip(k + 1)) out.push_back(static_cast<std::uint32_t>(k - object));
  const auto key = [object](std::uint32_t i) {
    return std::string_view(object[i].s, static_cast<std::size_t>(object[i].count()));
  };
  if (out.size() - base < 2) return;
  // Keys mostly differ in their first byte: settle that without a memcmp call.
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view x = key(a), y = key(b);
    if (!x.empty() && !y.empty() && x[0] != y[0])
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    return x < y;
  };
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(base);
  bool sorted = true;
  for (auto it = first; it + 1 < out.end() && sorted; ++it) sorted = less(*it, *(it + 1));
  if (sorted) return;
  if (out.end() - first <= 24) {
    for (auto it = first + 1; it < out.end(); ++it) {  // insertion sort: stable, no buffer
      const std::uint32_t moving = *it;
      auto hole = it;
      while (hole != first && less(moving, *(hole - 1))) {
        *hole = *(hole - 1);
        --hole;
      }
      *hole = moving;
    }
  } else {
    std::stable_sort(first, out.end(), less);
  }
  // Keep the last of each run of equal keys (the sort kept text order).
  auto kept = first;
  for (auto it = first; it != out.end(); ++it) {
    if (it + 1 != out.end() && key(*(it + 1)) == key(*it)) continue;
    *kept++ = *it;
  }
  out.erase(kept, out.end());
}

const std::vector<std::uint32_t>& detail::Arena::cached_index(const Slot* object) {
  auto [it, inserted] = indexes.try_emplace(object);
  if (inserted) sorted_index(object, it->second);
  return it->second;
}

namespace {

// An object's sorted key index: the document's, when a look-up built one,
// else one built into `local`.
const std::vector<std::uint32_t>& sorted_index_of(const detail::Arena& doc, const Slot* object,
                                                  std::vector<std::uint32_t>& local) {
  if (auto it = doc.indexes.find(object); it != doc.indexes.end()) return it->second;
  detail::Arena::sorted_index(object, local);
  return local;
}

}  // namespace

std::vector<Member> Element::sorted_members() const {
  std::vector<Member> out;
  if (!is_object()) return out;
  std::vector<std::uint32_t> local;
  const std::vector<std::uint32_t>& index = sorted_index_of(*doc_, slot_, local);
  out.reserve(index.size());
  for (std::uint32_t k : index) out.push_back(Member{Element(doc_, slot_ + k).string_unchecked(), Element(doc_, slot_ + k + 1)});
  return out;
}

Element Element::get(std::string_view key) const {
  if (!slot_ || kind() != Kind::object) return Element();
  if (slot_->count() <= kLinearLookup) {
    const Slot* found = nullptr;
    const Slot* const end = slot_ + slot_->span;
    for (const Slot* k = slot_ + 1; k != end; k = detail::skip(k + 1)) {
      if (k->count() == key.size() && std::memcmp(k->s, key.data(), key.size()) == 0) found = k + 1;
    }
    return found ? Element(doc_, found) : Element();
  }
  const std::vector<std::uint32_t>& index = doc_->cached_index(slot_);
  const Slot* const base = slot_;
  auto it = std::lower_bound(index.begin(), index.end(), key, [base](std::uint32_t i, std::string_view k) {
    return std::string_view(base[i].s, static_cast<std::size_t>(base[i].count())) < k;
  });
  if (it == index.end() || std::string_view(base[*it].s, static_cast<std::size_t>(base[*it].count())) != key)
    return Element();
  return Element(doc_, base + *it + 1);
}

Element Element::at(std::size_t index) const noexcept {
  if (!slot_ || kind() != Kind::array || index >= slot_->count()) return Element();
  const Slot* s = slot_ + 1;
  for (std::size_t i = 0; i < index; ++i) s = detail::skip(s);
  return Element(doc_, s);
}

Element Element::pointer(std::string_view ptr) const {
  if (!slot_) return Element();
  if (ptr.empty()) return *this;
  if (ptr.front() != '/') return Element();
  Element cur = *this;
  std::string unescaped;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = ptr.find('/', pos);
    std::string_view token = ptr.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (token.find('~') != std::string_view::npos) {
      unescaped.clear();
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          unescaped.push_back(token[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          unescaped.push_back(token[i]);
        }
      }
      token = unescaped;
    }
    if (cur.kind() == Kind::object) {
      cur = cur.get(token);
    } else if (cur.kind() == Kind::array) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return Element();
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return Element();
        if (index > (SIZE_MAX - 9) / 10) return Element();
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      cur = cur.at(index);
    } else {
      return Element();
    }
    if (!cur) return Element();
    if (slash == std::string_view::npos) return cur;
    pos = slash + 1;
  }
}

namespace {

// Keys in plain unsigned byte order; most differ in their first byte.
inline bool key_less(const Slot& a, const Slot& b) noexcept {
  const auto an = static_cast<std::size_t>(a.count()), bn = static_cast<std::size_t>(b.count());
  if (an != 0 && bn != 0 && a.s[0] != b.s[0]) return static_cast<unsigned char>(a.s[0]) < static_cast<unsigned char>(b.s[0]);
  return std::string_view(a.s, an) < std::string_view(b.s, bn);
}

// Objects of up to kSmallObject members (nearly all) are sorted on the
// stack, in one pass when the text has them in order already.
constexpr std::size_t kSmallObject = 16;

// The key slots (offsets from `s`) of a small object in key order, the last
// of each repeated key only: the same order and the same value per key as
// the document's sorted index. Returns how many were kept.
std::size_t small_sorted_keys(const Slot* s, std::uint32_t (&keys)[kSmallObject]) noexcept {
  std::size_t n = 0;
  bool sorted = true;
  const Slot* const end = s + s->span;
  for (const Slot* k = s + 1; k != end; k = detail::skip(k + 1)) {
    if (n != 0 && sorted) sorted = key_less(s[keys[n - 1]], *k);
    keys[n++] = static_cast<std::uint32_t>(k - s);
  }
  if (sorted) return n;
  for (std::size_t i = 1; i < n; ++i) {  // insertion sort: stable
    const std::uint32_t moving = keys[i];
    std::size_t hole = i;
    while (hole != 0 && key_less(s[moving], s[keys[hole - 1]])) {
      keys[hole] = keys[hole - 1];
      --hole;
    }
    keys[hole] = moving;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 != n && !key_less(s[keys[i]], s[keys[i + 1]])) continue;  // equal: keep the later
    keys[kept++] = keys[i];
  }
  return kept;
}

}  // namespace

Value Element::to_value() const {
  switch (kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(slot_->b);
    case Kind::unsigned_int: return Value::from_u64(slot_->u);
    case Kind::negative_int: return Value::from_i64(slot_->i);
    case Kind::floating: return Value::from_f64(slot_->f);
    case Kind::string: return Value(std::string(string_unchecked()));
    case Kind::array: {
      Array items;
      items.reserve(size());
      for (Element e : elements()) items.push_back(e.to_value());
      return Value(std::move(items));
    }
    case Kind::object: {
      // Members go straight from the key order into the object: no list of
      // Members in between, and small objects need no index vector either.
      std::vector<Object::Member> members;
      const auto add = [&](std::uint32_t k) {
        members.emplace_back(std::string(Element(doc_, slot_ + k).string_unchecked()),
                             Element(doc_, slot_ + k + 1).to_value());
      };
      if (slot_->count() <= kSmallObject) {
        std::uint32_t keys[kSmallObject];
        const std::size_t n = small_sorted_keys(slot_, keys);
        members.reserve(n);
        for (std::size_t i = 0; i < n; ++i) add(keys[i]);
      } else {
        std::vector<std::uint32_t> local;
        const std::vector<std::uint32_t>& index = sorted_index_of(*doc_, slot_, local);
        members.reserve(index.size());
        for (std::uint32_t k : index) add(k);
      }
      return Value(Object::adopt_sorted(std::move(members)));
    }
  }
  return Value();
}

namespace {

// The writers return where they ended; `order` is scratch for the sorted
// member indexes of the open objects, shared down the recursion. Scalars
// are written in the loops of their container; only containers take a call.
char* write_array(Sink& out, char* o, const Slot* s, std::vector<std::uint32_t>& order);
char* write_object(Sink& out, char* o, const Slot* s, std::vector<std::uint32_t>& order);

[[gnu::always_inline]] inline char* write_element(Sink& out, char* o, const Slot* s, std::vector<std::uint32_t>& order) {
  switch (s->kind()) {
    case Kind::null: return out.null_at(o);
    case Kind::boolean: return out.bool_at(o, s->b);
    case Kind::unsigned_int: return Sink::u64_at(out.room(o, 20), s->u);
    case Kind::negative_int: return Sink::i64_at(out.room(o, 21), s->i);
    case Kind::floating: return Sink::f64_at(out.room(o, Sink::kF64Room), s->f);
    case Kind::string: return out.string_at(o, std::string_view(s->s, static_cast<std::size_t>(s->count())));
    case Kind::array: return write_array(out, o, s, order);
    case Kind::object: return write_object(out, o, s, order);
  }
  return o;
}

char* write_array(Sink& out, char* o, const Slot* s, std::vector<std::uint32_t>& order) {
  o = out.room(o, 2);
  *o++ = '[';
  const Slot* const end = s + s->span;
  for (const Slot* e = s + 1; e != end; e = detail::skip(e)) {
    if (e != s + 1) {
      o = out.room(o, 1);
      *o++ = ',';
    }
    o = write_element(out, o, e, order);
  }
  o = out.room(o, 1);
  *o++ = ']';
  return o;
}

// Members at `keys[first, end)` (key slot offsets from `s`). `keys` may be
// `order` itself, which the members' own objects grow: indexed afresh each
// time, never held by pointer.
template <class Keys>
char* write_members(Sink& out, char* o, const Slot* s, const Keys& keys, std::size_t first, std::size_t end,
                    std::vector<std::uint32_t>& order) {
  for (std::size_t k = first; k < end; ++k) {
    if (k != first) {
      o = out.room(o, 1);
      *o++ = ',';
    }
    const Slot* key = s + keys[k];
    o = out.string_at(o, std::string_view(key->s, static_cast<std::size_t>(key->count())));
    *o++ = ':';  // string_at leaves room
    o = write_element(out, o, key + 1, order);
  }
  return o;
}

char* write_object(Sink& out, char* o, const Slot* s, std::vector<std::uint32_t>& order) {
  o = out.room(o, 2);
  *o++ = '{';
  if (s->count() <= kSmallObject) {
    std::uint32_t keys[kSmallObject];
    const std::size_t n = small_sorted_keys(s, keys);
    o = write_members(out, o, s, keys, 0, n, order);
  } else {
    const std::size_t base = order.size();
    detail::Arena::sorted_index(s, order);
    o = write_members(out, o, s, order, base, order.size(), order);
    order.resize(base);
  }
  o = out.room(o, 1);
  *o++ = '}';
  return o;
}

}  // namespace

void write_value(std::string& out, Element value) {
  std::vector<std::uint32_t> order;
  Sink sink(out);
  sink.give(write_element(sink, sink.take(), value.slot_, order));
}

std::string to_json(Element value) {
  std::vector<std::uint32_t> order;
  std::string out;
  Sink sink(out, Sink::kFresh);
  sink.give(write_element(sink, sink.take(), value.slot_, order));
  sink.finish();
  return out;
}

}  // namespace korvel::json
