// The checks shared by the fuzz targets of the buffered response decoders:
// over any body that reads as a JSON answer (bytes read as the transport
// reads them, invalid UTF-8 repaired) the decoder fails only with its
// family's own Transport messages, keeps the whole body under its extension
// key (the only other key allowed is "reasoning", where the family writes
// one), and what it returns can always be written as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <array>
#include <string>
#include <string_view>

#include "korvel/contract/response.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/provider_error.h"

namespace korvel::fuzz {

struct ResponseDecoderCase {
  std::string_view provider;  // the usage dialect and the extension key
  std::array<std::string_view, 2> failures;  // the decoder's own Transport messages (unused slots empty)
  bool may_add_reasoning = false;
};

template <class Decode>
int check_response_decoder(const std::uint8_t* data, std::size_t size, const ResponseDecoderCase& c, Decode decode) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Read as the transport reads a 2xx body: any bytes, repaired.
  auto parsed = json::Document::read_answer(text);
  if (!parsed.ok()) return 0;
  const json::Value body = parsed->root().to_value();
  const auto usage = metering::parse_builtin_usage(c.provider, parsed->root());
  auto response = decode(parsed->root(), usage, "fuzz-model", true);
  if (!response.ok()) {
    const auto& error = response.error();
    if (error.kind() != transport::ProviderErrorKind::Transport) std::abort();
    bool known = false;
    for (std::string_view m : c.failures) known = known || (!m.empty() && error.message() == m);
    if (!known) std::abort();
    return 0;
  }
  const json::Value* native = response->extensions.find(c.provider);
  if (native == nullptr || !(*native == body)) std::abort();
  for (const auto& [name, value] : response->extensions) {
    if (name != c.provider && !(c.may_add_reasoning && name == "reasoning")) std::abort();
  }
  std::string out;
  contract::write_chat_response_json(out, *response);
  if (!json::parse(out).ok()) std::abort();
  return 0;
}

}  // namespace korvel::fuzz
