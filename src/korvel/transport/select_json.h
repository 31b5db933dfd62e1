// Reading only what a stream usage scanner looks at. A scanned line is also
// read in full by the family's stream decoder, so the scanners build just the
// members on the paths they inspect and check the rest without building it.
// The result accepts and rejects exactly the texts json::parse does; every
// selected member is the value parse would give (a repeated key keeps its
// last value), so readers that look only along the selected paths see what
// they would see on the full document.
#pragma once

#include <span>
#include <string_view>

#include "korvel/json/reader.h"
#include "korvel/json/value.h"

namespace korvel::transport {

struct JsonSelect {
  enum class Build : unsigned char {
    whole,     // the member's value as parse gives it
    members,   // an object: only `children`; any other value whole
    nonempty,  // an array: [null] when it has an element, [] when not; any other value whole
  };
  std::string_view key;
  Build build = Build::whole;
  std::span<const JsonSelect> children = {};
};

// The document with only the selected members of its top-level object (a
// document that is not an object is read whole). `text` must be valid UTF-8.
json::ReadResult<json::Value> read_selected_json(std::string_view text, std::span<const JsonSelect> select);

}  // namespace korvel::transport
