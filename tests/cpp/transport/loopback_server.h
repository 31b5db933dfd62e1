// A real HTTP/1.1 server for the transport and codec tests, on 127.0.0.1
// with an ephemeral port: one thread per connection, keep-alive,
// TCP_NODELAY. The handler writes raw response bytes, so a test can send any
// status, header or body shape, stall, or close early. Every request is
// recorded whole.
//
// The runtime tests' plain server (TestServer without TLS) under the names
// these tests use; its contract is in runtime/test_server.h.
#pragma once

#include <string_view>
#include <utility>

#include "runtime/test_server.h"

namespace korvel::transport::testing {

using korvel::testing::chunk;
using korvel::testing::chunked_head;
using korvel::testing::closed_port;
using korvel::testing::Connection;
using korvel::testing::eventually;
using korvel::testing::Handler;
using korvel::testing::Headers;
using korvel::testing::kLastChunk;
using korvel::testing::Request;
using korvel::testing::response;

class LoopbackServer : public korvel::testing::TestServer {
 public:
  explicit LoopbackServer(Handler handler) : TestServer(std::move(handler)) {}
};

}  // namespace korvel::transport::testing
