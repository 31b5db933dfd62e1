// Buffered trees: an in-memory copy of one JSON value, taken where a value
// must be looked at before it can be read (tagged and untagged unions).
//
// Unlike json::Value, objects keep their members in text order with repeated
// keys, and strings are views: into the input text when they hold no escape,
// otherwise into the owning Buffer. A tree is valid while both the text and
// its Buffer live; it is built and consumed within one read on one thread.
// A tree is read once: take_string may move a decoded string out of its
// Buffer, after which that node's string must not be looked at again.
#pragma once

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/json/read_errors.h"
#include "korvel/json/reader.h"
#include "korvel/json/value.h"

namespace korvel::contract {

struct Node {
  json::Kind kind = json::Kind::null;  // array/object as in json::Kind
  bool boolean = false;
  json::Number number;                 // the three number kinds
  std::string_view string;
  std::string* owned = nullptr;        // the Buffer's copy when the string held escapes
  std::vector<Node> items;             // array elements, or object member values
  std::vector<std::string_view> keys;  // object member keys, parallel to items

  bool is_null() const noexcept { return kind == json::Kind::null; }
};

// Owns the decoded text of strings that held escapes.
class Buffer {
 public:
  // Returns a view of `s` that lives as long as this buffer: `s` itself when
  // it points into `text`, else a kept copy.
  std::string_view keep(std::string_view s, std::string_view text) { return keep(s, text, nullptr); }
  // The same, also setting `owned` to the kept copy (nullptr for a view into `text`).
  std::string_view keep(std::string_view s, std::string_view text, std::string** owned);

 private:
  std::forward_list<std::string> owned_;  // no allocation until the first escaped string
};

// Reads one value at the cursor into a tree. Syntax faults and the nesting
// budget apply as for any other read; errors are positioned.
json::ReadResult<Node> buffer_value(json::TextReader& in, Buffer& buffer);

// The string of a string node as an owned string: moved out of the Buffer
// when it was decoded there, else copied from the text.
inline std::string take_string(const Node& node) {
  if (node.owned) return std::move(*node.owned);
  return std::string(node.string);
}

// What a reader error names the tree as; the string is a view into the tree.
json::Found found(const Node& node) noexcept;

// The generic value of a tree (numbers keep their class, a repeated object
// key keeps its last value).
json::Value node_to_value(const Node& node);

}  // namespace korvel::contract
