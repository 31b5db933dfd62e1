// A read-only JSON document for the hot read paths: one pass over the text
// into a flat array of 16-byte slots, strings borrowed from the text where
// they hold no escape, numbers classified as the text reader does.
//
// It accepts and rejects exactly what parse() accepts and rejects, with the
// same fault texts and positions and the same nesting budget, and it reads
// to the same values: Element::to_value() equals parse(text).
//
// Objects keep their members in text order, repeated keys included; every
// look-up and every sorted walk sees one member per key, the last one in
// the text (as the generic value does). A sorted index of an object is built
// only when a caller asks for sorted order, or looks a key up in an object
// of more than kLinearLookup members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/json/value.h"

namespace korvel::json {

class Document;
class Element;

namespace detail {

// One value: the kind in the low three bits of `head` and, above them, the
// byte length of a string or the member/element count of a container. A
// container's members follow it (an object's as key slot then value); its
// `span` is the number of slots it and its descendants take.
struct Slot {
  std::uint64_t head;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* s;
    std::uint64_t span;
    bool b;
  };

  Kind kind() const noexcept { return static_cast<Kind>(head & 7u); }
  std::uint64_t count() const noexcept { return head >> 3; }
};

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Everything a document owns, at one address for the document's life (a
// moved Document hands the same arena over, so Elements stay valid).
struct Arena {
  std::string text;  // the text, when the document owns it (Document::adopt)
  std::unique_ptr<Slot[], FreeDeleter> slots;
  std::size_t slot_capacity = 0;  // slots the `slots` block has room for
  std::unique_ptr<char[], FreeDeleter> strings;  // decoded strings with escapes
  // Sorted member indexes of the large objects looked up so far, by slot.
  std::unordered_map<const Slot*, std::vector<std::uint32_t>> indexes;

  // Member key slots (offsets from the object's slot), sorted by key, the
  // last of each repeated key only.
  static void sorted_index(const Slot* object, std::vector<std::uint32_t>& out);
  const std::vector<std::uint32_t>& cached_index(const Slot* object);
};

// A finished document's arena is kept by its thread for the next document
// made there (one per thread, with its slot block up to 64 KiB): a document
// read per stream event then allocates neither. Freed when the thread ends.
struct ArenaRelease {
  void operator()(Arena* arena) const noexcept;
};

// The slot after `s` and everything inside it.
inline const Slot* skip(const Slot* s) noexcept {
  const Kind k = s->kind();
  return k == Kind::array || k == Kind::object ? s + s->span : s + 1;
}

}  // namespace detail

// An object member: its key (escapes decoded) and its value.
struct Member;

// A view of one value of a Document; valid while the document lives (a
// moved document keeps its arena, so Elements stay valid). Cheap to copy.
// A default Element refers to nothing: it is what get(), at() and pointer()
// return for a missing value, and tests false. Every query but kind() and
// the *_unchecked payloads also answers for it: it is of no kind (the is_*
// tests are false, the as_* views nullopt), has no members or elements, and
// looks up to nothing, so look-ups chain without checks:
// root.get("usage").get("prompt_tokens").as_u64().
class Element {
 public:
  Element() noexcept = default;

  explicit operator bool() const noexcept { return slot_ != nullptr; }
  // The kind of a value; not for a default Element.
  Kind kind() const noexcept { return slot_->kind(); }
  bool is(Kind k) const noexcept { return slot_ && slot_->kind() == k; }
  bool is_null() const noexcept { return is(Kind::null); }
  bool is_bool() const noexcept { return is(Kind::boolean); }
  bool is_number() const noexcept {
    if (!slot_) return false;
    const Kind k = kind();
    return k == Kind::unsigned_int || k == Kind::negative_int || k == Kind::floating;
  }
  bool is_string() const noexcept { return is(Kind::string); }
  bool is_array() const noexcept { return is(Kind::array); }
  bool is_object() const noexcept { return is(Kind::object); }

  // Typed views, as Value's: nullopt when the value is of another kind.
  std::optional<bool> as_bool() const noexcept {
    if (is(Kind::boolean)) return slot_->b;
    return std::nullopt;
  }
  std::optional<std::uint64_t> as_u64() const noexcept {  // unsigned integers only
    if (is(Kind::unsigned_int)) return slot_->u;
    return std::nullopt;
  }
  std::optional<std::int64_t> as_i64() const noexcept;  // integers that fit i64
  std::optional<double> as_f64() const noexcept;        // any number, converted
  // The string's bytes, escapes decoded; valid while the document and its text live.
  std::optional<std::string_view> as_string() const noexcept {
    if (is(Kind::string)) return string_unchecked();
    return std::nullopt;
  }

  // Raw payloads; valid only for the matching kind.
  std::uint64_t u64_unchecked() const noexcept { return slot_->u; }
  std::int64_t neg_unchecked() const noexcept { return slot_->i; }
  double f64_unchecked() const noexcept { return slot_->f; }
  bool bool_unchecked() const noexcept { return slot_->b; }
  std::string_view string_unchecked() const noexcept {
    return std::string_view(slot_->s, static_cast<std::size_t>(slot_->count()));
  }

  // Elements of an array, or members of an object as written in the text
  // (repeated keys included); 0 for every other kind.
  std::size_t size() const noexcept;

  // Array elements in order (empty for every other kind).
  class ArrayRange;
  ArrayRange elements() const noexcept;
  // Object members in text order, repeated keys included (empty for every
  // other kind).
  class MemberRange;
  MemberRange members() const noexcept;
  // Object members in ascending byte order of their keys, one per key (the
  // last in the text); empty for every other kind.
  std::vector<Member> sorted_members() const;

  // The value of the last member named `key`; a default Element when this is
  // not an object or has no such member. Objects of more than kLinearLookup
  // members are looked up through a sorted index the document builds on the
  // first look-up and keeps.
  static constexpr std::size_t kLinearLookup = 16;
  Element get(std::string_view key) const;
  // Array element `index`; a default Element when out of range or not an array.
  Element at(std::size_t index) const noexcept;
  // The value at a JSON Pointer (RFC 6901: "" is this value, "~0" and "~1"
  // escape "~" and "/", an array index is decimal without leading zeros), as
  // Value::pointer finds it; a default Element when there is none.
  Element pointer(std::string_view ptr) const;

  // An owning copy, equal to what parse() gives for the same text.
  Value to_value() const;

 private:
  friend class Document;
  friend void write_value(std::string& out, Element value);
  friend std::string to_json(Element value);
  Element(detail::Arena* doc, const detail::Slot* slot) noexcept : doc_(doc), slot_(slot) {}

  detail::Arena* doc_ = nullptr;
  const detail::Slot* slot_ = nullptr;
};

struct Member {
  std::string_view key;
  Element value;
};

class Element::ArrayRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Element;
    Element operator*() const noexcept { return Element(doc_, slot_); }
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.slot_ == b.slot_; }

   private:
    friend class Element;
    iterator(detail::Arena* doc, const detail::Slot* slot) noexcept : doc_(doc), slot_(slot) {}
    detail::Arena* doc_ = nullptr;
    const detail::Slot* slot_ = nullptr;
  };
  iterator begin() const noexcept { return begin_; }
  iterator end() const noexcept { return end_; }

 private:
  friend class Element;
  ArrayRange(iterator b, iterator e) noexcept : begin_(b), end_(e) {}
  iterator begin_, end_;
};

class Element::MemberRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;
    Member operator*() const noexcept {
      return Member{Element(doc_, key_).string_unchecked(), Element(doc_, key_ + 1)};
    }
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.key_ == b.key_; }

   private:
    friend class Element;
    iterator(detail::Arena* doc, const detail::Slot* key) noexcept : doc_(doc), key_(key) {}
    detail::Arena* doc_ = nullptr;
    const detail::Slot* key_ = nullptr;
  };
  iterator begin() const noexcept { return begin_; }
  iterator end() const noexcept { return end_; }

 private:
  friend class Element;
  MemberRange(iterator b, iterator e) noexcept : begin_(b), end_(e) {}
  iterator begin_, end_;
};

// One parsed document. Move-only. An empty document (default-constructed or
// moved from) holds nothing: its root() is a default Element. The document borrows `text` for strings without
// escapes, so the text must outlive it and its Elements; strings with
// escapes are decoded into the document's own arena. Memory: the slot
// block is sized from the text up front (16 bytes per 4 bytes of text,
// doubled if a dense text needs more), of which only the slots used are
// written; decoded strings take at most the text's size.
//
// Threads: reading one document from several threads at once is safe as
// long as none of them looks a key up in a large object (which may build
// and store a sorted index); otherwise lock around it.
class Document {
 public:
  // Reads one whole document: white space around the value is allowed,
  // anything else after it is "trailing characters". Faults as parse().
  static ReadResult<Document> parse(std::string_view text);
  // As parse(), but the document takes the text and keeps it for its life:
  // nothing outside has to outlive it.
  static ReadResult<Document> adopt(std::string text);

  // Provider answers. An escaped lone surrogate reads as U+FFFD where parse()
  // refuses it (json::parse_answer); all else reads as parse() reads it.
  // `text` must be valid UTF-8 and outlive the document, as for parse().
  static ReadResult<Document> parse_answer(std::string_view text);
  // As parse_answer(), for bytes that may not be UTF-8: each ill-formed
  // sequence reads as U+FFFD, as utf8_lossy() replaces it. Valid text is
  // checked in the same pass that reads it; only text that is not valid is
  // copied and repaired. The document keeps the text, as adopt().
  static ReadResult<Document> adopt_answer(std::string bytes);
  // As adopt_answer(), borrowing `bytes` as parse() does when they are valid
  // UTF-8 (they must then outlive the document), and keeping a repaired copy
  // otherwise.
  static ReadResult<Document> read_answer(std::string_view bytes);

  Document() noexcept = default;

  Element root() const noexcept { return arena_ ? Element(arena_.get(), arena_->slots.get()) : Element(); }

 private:
  static ReadResult<Document> read(std::string_view text, bool answer);
  static ReadResult<Document> keep(std::string text, bool answer);
  // After a validating pass over an answer failed: the reading of its
  // repair when `bytes` are not UTF-8, else the fault.
  static ReadResult<Document> answer_after_failed_pass(std::string_view bytes);
  static Document with_arena();

  std::unique_ptr<detail::Arena, detail::ArenaRelease> arena_;
};

// Writes the element by the generic value rules of write_value(const Value&):
// byte-identical to writing its to_value().
void write_value(std::string& out, Element value);
// A new document, built as to_json(const Value&) builds one.
std::string to_json(Element value);

inline std::size_t Element::size() const noexcept {
  if (!slot_) return 0;
  const Kind k = kind();
  return k == Kind::array || k == Kind::object ? static_cast<std::size_t>(slot_->count()) : 0;
}

}  // namespace korvel::json
