// Generated documents shared by the benchmarks: chat requests of a given size
// (multi-turn conversations with tools) and a request carrying a base64 image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/json/writer.h"

namespace korvel::bench {

// `n` bytes of words, with quotes, line breaks and non-ASCII text mixed in;
// never ends inside a multi-byte character.
inline std::string lorem(std::size_t n, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"the", "model", "returned", "a", "tool", "call", "with",
                                                "arguments", "for", "weather", "in", "Paris", "and", "then",
                                                "summarised", "it", "\"quoted\"", "line\nbreak", "caf\xC3\xA9"};
  std::string out;
  while (out.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    out += kWords[(seed >> 16) % std::size(kWords)];
    out += ' ';
  }
  out.resize(n);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

inline std::string quoted(std::string_view s) {
  std::string out;
  korvel::json::write_string(out, s);
  return out;
}

inline constexpr std::string_view kHead =
    R"({"schema_version":"1","model":"gpt-4o","temperature":0.7,"max_output_tokens":1024,)"
    R"("tools":[{"name":"get_weather","description":"Look up the weather","parameters":)"
    R"({"type":"object","properties":{"city":{"type":"string"},"unit":{"enum":["c","f"]}},"required":["city"]}}],)"
    R"("tool_choice":"auto","metadata":{"session_id":"s-1","run_id":"r-9"},)"
    R"("messages":[{"role":"system","content":"You are helpful."})";

// Turns of user text, assistant text plus a tool call, and the tool's answer,
// until the request is about `size` bytes.
inline std::string conversation(std::size_t size, std::size_t text_len) {
  std::string doc(kHead);
  for (std::uint32_t turn = 0; doc.size() + 2 < size; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    doc += R"(,{"role":"user","content":)" + quoted(lorem(text_len, turn)) + "}";
    doc += R"(,{"role":"assistant","content":[{"type":"text","text":)" + quoted(lorem(text_len / 2, turn + 7)) +
           R"(}],"tool_calls":[{"id":")" + id + R"(","name":"get_weather","arguments":"{\"city\":\"Paris\"}"}]})";
    doc += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":"18 degrees, 0.25 rain"})";
  }
  return doc + "]}";
}

inline std::string image_request(std::size_t size) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  data.reserve(size);
  std::uint32_t seed = 7;
  while (data.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    data.push_back(kB64[(seed >> 20) & 63]);
  }
  return std::string(kHead) + R"(,{"role":"user","content":[{"type":"text","text":"What is in this picture?"},)" +
         R"({"type":"image_url","image_url":"data:image/png;base64,)" + data + R"(","detail":"high"}]}]})";
}

}  // namespace korvel::bench
