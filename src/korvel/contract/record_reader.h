// The typed-reading machinery behind the contract's record readers.
//
// A record is described by a table of fields (key, presence, kind); a tagged
// union by its tag key and a table of variants whose bodies are records. The
// same tables read a value from the text (at a TextReader cursor) and from a
// buffered tree (Node). Kinds are small structs with
//   using type = T;
//   static ReadResult<T> text(TextReader&);   // at the cursor, white space first
//   static ReadResult<T> tree(const Node&);
// and the record readers call them through the field table.
//
// Positions: an error made while reading from the text is positioned where it
// was found. An error found in a buffered tree leaves the kind unpositioned;
// the array or object read from the text that encloses it closes as far as it
// can and then positions it (place_after_array / place_after_object).
//
// Everything here is stateless; a read uses only its own TextReader and the
// trees it builds, so reads on different threads never interfere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/contract/buffered.h"
#include "korvel/contract/messages.h"
#include "korvel/json/read_errors.h"
#include "korvel/json/reader.h"

namespace korvel::contract::reading {

using json::Found;
using json::ReadError;
using json::ReadResult;
using json::TextReader;
using json::duplicate_field;
using json::invalid_type;
using json::invalid_type_here;
using json::invalid_value;
using json::missing_field;
using json::no_untagged_match;
using json::record_too_short;
using json::sequence_too_long;
using json::unknown_variant;
using json::variant_index_out_of_range;

enum class Presence : std::uint8_t {
  required,   // the key must be given
  defaulted,  // an absent key keeps the field's default (the record's member initialiser)
  optional,   // an absent key or a null leaves the field absent
};

// --- positions of errors found in buffered trees --------------------------

// The reader stands inside an array whose element failed: white space is
// skipped, then a ']' is consumed, or a ',' together with the white space
// after it. An unpositioned error gets the resulting offset.
void place_after_array(TextReader& in, ReadError& error);
// The same inside an object: white space is skipped and a '}' consumed; a ','
// is left in place.
void place_after_object(TextReader& in, ReadError& error);

// --- records ----------------------------------------------------------------

// One field, with its readers type-erased over the record (void* is the
// record the table belongs to).
struct Field {
  std::string_view key;
  Presence presence;
  ReadResult<void> (*text)(TextReader&, void*);
  ReadResult<void> (*tree)(const Node&, void*);
};

struct RecordSpec {
  std::string_view expecting;  // "struct ThinkingV1", "struct variant ChatMessageV1::User"
  std::span<const Field> fields;
};

// A record spec tied to its C++ type.
template <class R>
struct Record {
  RecordSpec spec;
};

// The members of a buffered object minus the union tag at `skip`, or the
// elements of a buffered array from `first` on.
struct BodyView {
  const Node* node;
  std::size_t skip = static_cast<std::size_t>(-1);
  std::size_t first = 0;
};

ReadResult<void> read_record_text(TextReader& in, const RecordSpec& spec, void* record);
ReadResult<void> read_record_tree(const Node& node, const RecordSpec& spec, void* record);
// Reads a body already known to be an object or an array.
ReadResult<void> read_record_body(const BodyView& body, const RecordSpec& spec, void* record);

namespace detail {

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <auto Member, class K, Presence P>
ReadResult<void> field_text(TextReader& in, void* record) {
  using R = typename member_traits<decltype(Member)>::record;
  R& r = *static_cast<R*>(record);
  if constexpr (P == Presence::optional) {
    if (in.skip_ws() == 'n') return in.read_literal("null");
  }
  r.*Member = KORVEL_TRY(K::text(in));
  return {};
}

template <auto Member, class K, Presence P>
ReadResult<void> field_tree(const Node& node, void* record) {
  using R = typename member_traits<decltype(Member)>::record;
  R& r = *static_cast<R*>(record);
  if constexpr (P == Presence::optional) {
    if (node.is_null()) return {};
  }
  r.*Member = KORVEL_TRY(K::tree(node));
  return {};
}

}  // namespace detail

// One row of a field table: field<&Rec::member, Kind, Presence::...>("key").
// An optional field must be a std::optional of the kind's type.
template <auto Member, class K, Presence P>
consteval Field field(std::string_view key) {
  using T = typename detail::member_traits<decltype(Member)>::type;
  static_assert((P == Presence::optional) == detail::is_optional<T>::value,
                "optional fields are std::optional members, the others are not");
  if constexpr (P == Presence::optional) {
    static_assert(std::is_same_v<typename T::value_type, typename K::type>);
  } else {
    static_assert(std::is_same_v<T, typename K::type>);
  }
  return Field{key, P, &detail::field_text<Member, K, P>, &detail::field_tree<Member, K, P>};
}

template <class R, const Record<R>* Spec>
struct RecordKind {
  using type = R;
  static ReadResult<R> text(TextReader& in) {
    R r{};
    KORVEL_TRY(read_record_text(in, Spec->spec, &r));
    return r;
  }
  static ReadResult<R> tree(const Node& node) {
    R r{};
    KORVEL_TRY(read_record_tree(node, Spec->spec, &r));
    return r;
  }
};

// --- tagged unions ----------------------------------------------------------

struct Variant {
  std::string_view tag;
  // Reads the body into the union's variant; void* is the union.
  ReadResult<void> (*body)(const BodyView&, void*);
};

struct TaggedSpec {
  std::string_view expecting;  // "internally tagged enum ChatMessageV1"
  std::string_view tag_key;    // "role"
  std::span<const Variant> variants;
  std::span<const std::string_view> names;  // the tags again, for "unknown variant" texts
};

template <class U>
struct Tagged {
  TaggedSpec spec;
};

ReadResult<void> read_tagged_text(TextReader& in, const TaggedSpec& spec, void* out);
ReadResult<void> read_tagged_tree(const Node& node, const TaggedSpec& spec, void* out);

// The body reader of variant alternative V (a record) of union U.
template <class U, class V, const Record<V>* Spec>
ReadResult<void> variant_body(const BodyView& body, void* out) {
  V v{};
  KORVEL_TRY(read_record_body(body, Spec->spec, &v));
  static_cast<U*>(out)->value = std::move(v);
  return {};
}

template <class U, const Tagged<U>* Spec>
struct TaggedKind {
  using type = U;
  static ReadResult<U> text(TextReader& in) {
    U u{};
    KORVEL_TRY(read_tagged_text(in, Spec->spec, &u));
    return u;
  }
  static ReadResult<U> tree(const Node& node) {
    U u{};
    KORVEL_TRY(read_tagged_tree(node, Spec->spec, &u));
    return u;
  }
};

// --- untagged unions --------------------------------------------------------

// An untagged union reads its whole value into a tree, then tries variants
// there (U::tree); from the text, this buffers first.
template <class U>
struct Untagged {
  using type = typename U::type;
  static ReadResult<type> text(TextReader& in) {
    Buffer buffer;
    const Node node = KORVEL_TRY(buffer_value(in, buffer));
    return U::tree(node);
  }
  static ReadResult<type> tree(const Node& node) { return U::tree(node); }
};

// --- value kinds -----------------------------------------------------------

struct StringKind {
  using type = std::string;
  static ReadResult<type> text(TextReader& in);
  static ReadResult<type> tree(const Node& node);
};
struct BoolKind {
  using type = bool;
  static ReadResult<type> text(TextReader& in);
  static ReadResult<type> tree(const Node& node);
};
struct U64Kind {
  using type = std::uint64_t;
  static ReadResult<type> text(TextReader& in);
  static ReadResult<type> tree(const Node& node);
};
struct I64Kind {
  using type = std::int64_t;
  static ReadResult<type> text(TextReader& in);
  static ReadResult<type> tree(const Node& node);
};
struct F64Kind {
  using type = double;
  static ReadResult<type> text(TextReader& in);
  static ReadResult<type> tree(const Node& node);
};
// Any JSON value, null included.
struct AnyKind {
  using type = json::Value;
  static ReadResult<type> text(TextReader& in) { return in.read_value(); }
  static ReadResult<type> tree(const Node& node) { return node_to_value(node); }
};
// A map from string to any JSON value; a repeated key keeps its last value.
struct MapKind {
  using type = json::Object;
  static ReadResult<type> text(TextReader& in);
  static ReadResult<type> tree(const Node& node);
};

template <class K>
struct ListKind {
  using type = std::vector<typename K::type>;
  static ReadResult<type> text(TextReader& in) {
    if (in.skip_ws() != '[') return fail(invalid_type_here(in, msg::kExpectSequence));
    KORVEL_TRY(in.enter());
    in.bump();
    type items;
    bool first = true;
    while (true) {
      auto more = in.next_element(first);
      if (!more.ok()) return fail(std::move(more).error());
      if (!*more) break;
      auto item = K::text(in);
      if (!item.ok()) {
        ReadError e = std::move(item).error();
        place_after_array(in, e);
        return fail(std::move(e));
      }
      items.push_back(std::move(*item));
    }
    in.leave();
    in.bump();  // next_element stopped at ']'
    return items;
  }
  static ReadResult<type> tree(const Node& node) {
    if (node.kind != json::Kind::array) return fail(invalid_type(found(node), msg::kExpectSequence));
    type items;
    items.reserve(node.items.size());
    for (const Node& item : node.items) items.push_back(KORVEL_TRY(K::tree(item)));
    return items;
  }
};

}  // namespace korvel::contract::reading
