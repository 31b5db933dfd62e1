/*
 * Builds a Node tree from a JSON reader and then reads that tree back, either as a description for
 * errors (found) or as a generic value (node_to_value). Strings are kept as views into the input
 * where possible. Escaped strings are copied into the Buffer instead. buffer_value recurses once
 * per array element and object member, using the reader's enter and leave so its nesting budget
 * applies. The Buffer must outlive every Node built with it, since decoded strings point into its
 * list.
 */
#include "korvel/contract/buffered.h"

#include <functional>

#include "korvel/json/messages.h"

namespace korvel::contract {

std::string_view Buffer::keep(std::string_view s, std::string_view text, std::string** owned) {
  // std::less gives a total order on pointers, so comparing against an unrelated buffer is
  // defined.
  const std::less<const char*> before;
  // A view lying wholly inside text is returned as is; anything else was decoded elsewhere and is
  // copied.
  if (!before(s.data(), text.data()) && before(s.data(), text.data() + text.size())) return s;
  // forward_list never moves its elements, so earlier returned views stay valid as more copies are
  // added.
  std::string& copy = owned_.emplace_front(s);
  if (owned) *owned = &copy;
  return copy;
}

json::ReadResult<Node> buffer_value(json::TextReader& in, Buffer& buffer) {
  Node node;
  const int c = in.skip_ws();
  switch (c) {
    case 'n':
      KORVEL_TRY(in.read_literal("null"));
      return node;
    case 't':
    case 'f':
      KORVEL_TRY(in.read_literal(c == 't' ? "true" : "false"));
      node.kind = json::Kind::boolean;
      node.boolean = c == 't';
      return node;
    case '"':
      node.kind = json::Kind::string;
      // owned is recorded so take_string can later move the copy out instead of copying again.
      node.string = buffer.keep(KORVEL_TRY(in.read_string()), in.text(), &node.owned);
      return node;
    case '[': {
      KORVEL_TRY(in.enter());
      in.bump();
      node.kind = json::Kind::array;
      bool first = true;
      while (KORVEL_TRY(in.next_element(first))) node.items.push_back(KORVEL_TRY(buffer_value(in, buffer)));
      in.leave();
      in.bump();  // next_element stopped at ']'
      return node;
    }
    case '{': {
      KORVEL_TRY(in.enter());
      in.bump();
      node.kind = json::Kind::object;
      node.keys.reserve(4);
      node.items.reserve(4);
      bool first = true;
      while (KORVEL_TRY(in.next_key(first))) {
        // Keys use the two-argument keep, so take_string never moves them out.
        node.keys.push_back(buffer.keep(KORVEL_TRY(in.read_string()), in.text()));
        KORVEL_TRY(in.object_colon());
        node.items.push_back(KORVEL_TRY(buffer_value(in, buffer)));
      }
      in.leave();
      in.bump();  // next_key stopped at '}'
      return node;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        node.number = KORVEL_TRY(in.read_number());
        // The number's own kind (unsigned, negative or floating) becomes the node kind.
        node.kind = node.number.kind;
        return node;
      }
      // A negative peek means end of input, which gets its own message.
      if (c < 0) return fail(in.peek_error(json::msg::kEofValue));
      return fail(in.peek_error(json::msg::kExpectedValue));
  }
}

json::Found found(const Node& node) noexcept {
  using What = json::Found::What;
  switch (node.kind) {
    case json::Kind::null: return json::Found{};
    case json::Kind::boolean: return json::Found{What::boolean, node.boolean, 0, 0, 0.0, {}};
    case json::Kind::unsigned_int:
    case json::Kind::negative_int:
    case json::Kind::floating: return json::Found::of(node.number);
    case json::Kind::string: return json::Found::text(node.string);
    case json::Kind::array: return json::Found::of_what(What::sequence);
    case json::Kind::object: return json::Found::of_what(What::map);
  }
  // Reached only for a kind outside the enumerators listed above.
  return json::Found{};
}

json::Value node_to_value(const Node& node) {
  switch (node.kind) {
    case json::Kind::null: return json::Value();
    case json::Kind::boolean: return json::Value(node.boolean);
    case json::Kind::unsigned_int:
    case json::Kind::negative_int:
    case json::Kind::floating: return node.number.to_value();
    case json::Kind::string: return json::Value(take_string(node));
    case json::Kind::array: {
      json::Array items;
      items.reserve(node.items.size());
      for (const Node& item : node.items) items.push_back(node_to_value(item));
      return json::Value(std::move(items));
    }
    case json::Kind::object: {
      json::Object members;
      members.reserve(node.items.size());
      for (std::size_t i = 0; i < node.items.size(); ++i)
        members.append_unsorted(std::string(node.keys[i]), node_to_value(node.items[i]));
      members.finish_unsorted();
      return json::Value(std::move(members));
    }
  }
  return json::Value();
}

}  // namespace korvel::contract
