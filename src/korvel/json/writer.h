// Compact JSON writing: no whitespace, keys of generic objects in ascending
// byte order, shortest round-trip floats, NaN and infinities as null.
//
// Documents are appended into one caller-owned std::string (first capacity
// 128 bytes, see new_document_buffer), except the new documents of to_json.
// Writers cannot fail: every value a record can hold is representable, so
// they return nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/json/value.h"

namespace korvel::json {

// An empty buffer with the documents' first capacity of 128 bytes.
std::string new_document_buffer();

// Appends `s` as a JSON string: `"` and `\` escaped, \b \t \n \f \r for their
// bytes, other bytes below 0x20 as \u00xx (lower-case hex), everything else
// (0x7F, `/`, non-ASCII, U+2028) copied raw. `s` must be UTF-8.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
// Shortest round-trip digits; positional form for decimal exponents -5..15
// (`1.0`, `0.00001`, `1000000000000000.0`), exponent form otherwise
// (`1e+16`, `1e-6`, `2.5e-8`); `0.0`, `-0.0`; NaN and infinities as `null`.
void write_f64(std::string& out, double v);
// Generic value, objects with keys in ascending byte order at every depth.
void write_value(std::string& out, const Value& value);
// An object (or string-keyed map) by the same rules; `{}` when empty.
void write_object(std::string& out, const Object& object);

// Whole generic value as a new compact document, built in blocks of 64 KiB
// and copied once into a string of its exact size (each thread keeps a few
// spare blocks, 128 KiB at most, for its next documents).
std::string to_json(const Value& value);

// An open object: writes `{` on construction; entries add `,` as needed;
// close() writes `}`. Record writers hand it to the write_entry_* family.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts an entry: separator, the key as a JSON string and `:`. The caller
  // then appends exactly one value to out().
  void key(std::string_view key) {
    if (!starts_first()) out_.push_back(',');
    write_string(out_, key);
    out_.push_back(':');
  }
  void close() { out_.push_back('}'); }
  std::string& out() noexcept { return out_; }
  // Whether the entry about to start is the first (its separator is left
  // out); the entry writers start theirs through it.
  bool starts_first() noexcept { return std::exchange(first_, false); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Entry writers shared by all record writers; the `opt` members write `null`
// for an absent value (record writers skip absent fields before calling them).
void write_entry_string(ObjectWriter& obj, std::string_view key, std::string_view value);
void write_entry_opt_string(ObjectWriter& obj, std::string_view key, const std::optional<std::string>& value);
void write_entry_u32(ObjectWriter& obj, std::string_view key, std::uint32_t value);
void write_entry_u64(ObjectWriter& obj, std::string_view key, std::uint64_t value);
void write_entry_opt_u16(ObjectWriter& obj, std::string_view key, std::optional<std::uint16_t> value);
void write_entry_opt_u64(ObjectWriter& obj, std::string_view key, std::optional<std::uint64_t> value);
void write_entry_opt_f64(ObjectWriter& obj, std::string_view key, std::optional<double> value);
void write_entry_bool(ObjectWriter& obj, std::string_view key, bool value);
void write_entry_opt_bool(ObjectWriter& obj, std::string_view key, std::optional<bool> value);
void write_entry_json_map(ObjectWriter& obj, std::string_view key, const Object& map);
void write_entry_string_list(ObjectWriter& obj, std::string_view key, std::span<const std::string> values);

}  // namespace korvel::json
