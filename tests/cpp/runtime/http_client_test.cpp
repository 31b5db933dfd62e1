// The HTTP client against real local servers (test_server.h): connection
// reuse, a forked child's copies of the connections, concurrency, streaming
// with back-pressure, cancellation, timeouts, error texts and redirects.
#include "korvel/runtime/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/runtime/sync.h"
#include "runtime/fork_child.h"
#include "test_server.h"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using korvel::testing::Connection;
using korvel::testing::Request;
using korvel::testing::TestServer;
using rt::block_on;
using rt::TaskResult;

HttpClient make_client(ClientOptions options = {}) {
  auto client = HttpClient::build(options);
  EXPECT_TRUE(client.ok());
  return client.value();
}

struct Fetched {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string url;
  std::string body;
};

Task<HttpResult<Fetched>> fetch(HttpClient client, HttpRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response.ok()) co_return fail(response.error());
  auto body = co_await response.value().bytes();
  if (!body.ok()) co_return fail(body.error());
  co_return Fetched{response.value().status(), response.value().headers(), response.value().url(),
                    std::move(body).value()};
}

// Runs a fetch on the runtime and waits for it.
HttpResult<Fetched> fetch_now(const HttpClient& client, HttpRequest request) {
  auto result = block_on(fetch(client, std::move(request)));
  EXPECT_TRUE(result.ok());
  return std::move(result).value();
}

template <class T>
std::pair<rt::TaskHandle, std::future<TaskResult<T>>> start(Task<T> task) {
  auto promise = std::make_shared<std::promise<TaskResult<T>>>();
  auto future = promise->get_future();
  auto handle = rt::spawn(std::move(task), [promise](TaskResult<T> r) { promise->set_value(std::move(r)); });
  return {handle, std::move(future)};
}

void echo_target(const Request& r, Connection& c) { c.write(korvel::testing::response(200, "ok:" + r.target)); }

// The descriptors of this process that are connections to `port`.
std::vector<int> connections_to(std::uint16_t port) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd != dirfd(dir) && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  closedir(dir);
  return found;
}

// ---------------------------------------------------------------------------
// Connections and request shape

TEST(HttpClient, SequentialCallsReuseOneKeepAliveConnection) {
  TestServer server(echo_target);
  const auto client = make_client();
  for (int i = 0; i < 20; ++i) {
    const auto got = fetch_now(client, HttpRequest("GET", server.url("/n" + std::to_string(i))));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().status, 200);
    EXPECT_EQ(got.value().body, "ok:/n" + std::to_string(i));
  }
  EXPECT_EQ(server.requests(), 20u);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(client.active_transfers(), 0u);
}

TEST(HttpClient, EachClientHasItsOwnConnectionPool) {
  TestServer server(echo_target);
  const auto a = make_client();
  const auto b = make_client();
  ASSERT_TRUE(fetch_now(a, HttpRequest("GET", server.url("/a"))).ok());
  ASSERT_TRUE(fetch_now(b, HttpRequest("GET", server.url("/b"))).ok());
  ASSERT_TRUE(fetch_now(a, HttpRequest("GET", server.url("/a"))).ok());
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, AForkedChildClosesItsCopiesOfTheConnections) {
  TestServer server(echo_target);
  const auto client = make_client();
  ASSERT_TRUE(fetch_now(client, HttpRequest("GET", server.url("/a"))).ok());
  const std::vector<int> kept_alive = connections_to(server.port());
  ASSERT_EQ(kept_alive.size(), 1u);
  EXPECT_EQ(fork_test::run_in_child([&] { return fcntl(kept_alive[0], F_GETFD) == -1 && errno == EBADF; }),
            fork_test::ChildEnd::passed);
  // The child's close sent nothing: the parent's next call goes on the same
  // connection.
  ASSERT_TRUE(fetch_now(client, HttpRequest("GET", server.url("/b"))).ok());
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, SendsTheRequestAsBuilt) {
  TestServer server(echo_target);
  const auto client = make_client();
  HttpRequest request("POST", server.url("/v1/chat?x=1"));
  request.header("x-configured", "one").header("x-configured", "two").header("x-keep", "kept");
  HeaderMap map;
  map.append("x-configured", "three");
  map.append("x-extra", "e1");
  map.append("x-extra", "e2");
  request.headers(map).json(R"({"model":"m"})").bearer_auth("secret-token");
  const auto got = fetch_now(client, std::move(request));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(server.wait_for_requests(1));
  const Request seen = server.received().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat?x=1");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.body, R"({"model":"m"})");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.count("content-type"), 1u);
  EXPECT_EQ(seen.header("content-length"), "13");
  EXPECT_EQ(seen.header("authorization"), "Bearer secret-token");
  EXPECT_EQ(seen.header("accept"), "*/*");
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.count("x-configured"), 1u);
  EXPECT_EQ(seen.header("x-configured"), "three");
  EXPECT_EQ(seen.header("x-keep"), "kept");
  EXPECT_EQ(seen.count("x-extra"), 2u);
  EXPECT_FALSE(seen.header("user-agent"));
  EXPECT_FALSE(seen.header("accept-encoding"));
  EXPECT_FALSE(seen.header("expect"));
}

// Requests one after another on one client reuse their easy handles; none
// may carry a method, body or header of the one before.
TEST(HttpClient, RequestsOfEveryShapeInTurnEachGoAsBuilt) {
  struct Row {
    const char* method;
    std::optional<std::string> body;
    std::optional<std::string> content_length;  // as the server sees it
  };
  const std::vector<Row> rows = {
      {"POST", R"({"n":1})", "7"},     {"POST", R"({"n":22})", "8"}, {"GET", std::nullopt, std::nullopt},
      {"GET", std::nullopt, std::nullopt}, {"HEAD", std::nullopt, std::nullopt}, {"POST", std::nullopt, "0"},
      {"PUT", "put body", "8"},        {"PUT", std::nullopt, "0"},   {"DELETE", std::nullopt, std::nullopt},
      {"GET", "get body", "8"},        {"HEAD", std::nullopt, std::nullopt}, {"POST", R"({"n":333})", "9"},
  };
  TestServer server([](const Request& r, Connection& c) {
    c.write(r.method == "HEAD" ? "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n" : korvel::testing::response(200, "ok"));
  });
  const auto client = make_client();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    HttpRequest request(rows[i].method, server.url("/" + std::to_string(i)));
    request.header("x-row-" + std::to_string(i), "yes");
    if (rows[i].body) request.body(*rows[i].body);
    const auto got = fetch_now(client, std::move(request));
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
    EXPECT_EQ(got.value().body, rows[i].method == std::string("HEAD") ? "" : "ok") << i;
  }
  ASSERT_TRUE(server.wait_for_requests(rows.size()));
  const auto seen = server.received();
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(seen[i].method, rows[i].method) << i;
    EXPECT_EQ(seen[i].target, "/" + std::to_string(i)) << i;
    EXPECT_EQ(seen[i].body, rows[i].body.value_or("")) << i;
    EXPECT_EQ(seen[i].header("content-length"), rows[i].content_length) << i;
    EXPECT_FALSE(seen[i].header("content-type")) << i;
    std::size_t row_headers = 0;
    for (const auto& [name, value] : seen[i].headers) row_headers += name.starts_with("x-row-") ? 1 : 0;
    EXPECT_EQ(row_headers, 1u) << i;
    EXPECT_EQ(seen[i].header("x-row-" + std::to_string(i)), "yes") << i;
    EXPECT_EQ(seen[i].connection, 1u) << i;  // one kept-alive connection throughout
  }
}

TEST(HttpClient, ARawBodyGetsNoContentType) {
  TestServer server(echo_target);
  const auto client = make_client();
  ASSERT_TRUE(fetch_now(client, HttpRequest("PUT", server.url("/raw")).body("raw bytes")).ok());
  const Request seen = server.received().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "raw bytes");
  EXPECT_FALSE(seen.header("content-type"));
}

TEST(HttpClient, AJsonBodyKeepsAContentTypeAlreadySet) {
  TestServer server(echo_target);
  const auto client = make_client();
  HttpRequest request("POST", server.url("/"));
  request.header("content-type", "application/x-ndjson").json("{}");
  ASSERT_TRUE(fetch_now(client, std::move(request)).ok());
  const Request seen = server.received().at(0);
  EXPECT_EQ(seen.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(seen.count("content-type"), 1u);
}

TEST(HttpClient, ReadsStatusHeadersAndBody) {
  TestServer server([](const Request&, Connection& c) {
    c.write(korvel::testing::response(404, "missing", {{"X-Multi", "a"}, {"x-multi", "b"}, {"X-Request-Id", "r1"}}));
  });
  const auto client = make_client();
  const auto got = fetch_now(client, HttpRequest("GET", server.url("/nothing")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().status, 404);
  EXPECT_EQ(got.value().body, "missing");
  EXPECT_EQ(got.value().url, server.url("/nothing"));
  EXPECT_EQ(got.value().headers.get("x-request-id"), "r1");
  const auto all = got.value().headers.get_all("X-MULTI");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "a");
  EXPECT_EQ(all[1], "b");
  for (const auto& [name, value] : got.value().headers) {
    for (const char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
}

Task<HttpResult<std::string>> fetch_text(HttpClient client, std::string url) {
  auto response = co_await client.send(HttpRequest("GET", std::move(url)));
  if (!response.ok()) co_return fail(response.error());
  co_return co_await response.value().text();
}

TEST(HttpClient, TextReplacesInvalidUtf8) {
  TestServer server([](const Request&, Connection& c) { c.write(korvel::testing::response(200, "a\xff" "b\xe2\x82")); });
  const auto client = make_client();
  const auto text = block_on(fetch_text(client, server.url("/")));
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text.value().ok());
  EXPECT_EQ(text.value().value(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  const auto raw = fetch_now(client, HttpRequest("GET", server.url("/")));
  EXPECT_EQ(raw.value().body, "a\xff" "b\xe2\x82");
}

TEST(HttpClient, HeadReadsNoBody) {
  TestServer server([](const Request& r, Connection& c) {
    EXPECT_EQ(r.method, "HEAD");
    c.write("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n");
  });
  const auto client = make_client();
  const auto got = fetch_now(client, HttpRequest("HEAD", server.url("/")));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(got.value().body, "");
}

// bytes() gathers a body however it comes: in one piece or many, with a
// length or chunked, partly before and partly after it is called. A length a
// server claims but never sends is a body error, and no room is taken for it
// up front.
TEST(HttpClient, BytesGathersTheWholeBodyHoweverItComes) {
  std::string big(3 * 1024 * 1024 + 7, ' ');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> pieces = {"first,", "second,", std::string(70'000, 'x'), "last"};
  TestServer server([&](const Request& r, Connection& c) {
    if (r.target == "/one") {
      c.write(korvel::testing::response(200, "one piece"));
    } else if (r.target == "/empty") {
      c.write(korvel::testing::response(200, ""));
    } else if (r.target == "/big") {
      c.write(korvel::testing::response(200, big));
    } else if (r.target == "/chunked") {
      c.write(korvel::testing::chunked_head(200));
      for (const auto& piece : pieces) c.write(korvel::testing::chunk(piece));
      c.write(korvel::testing::kLastChunk);
    } else if (r.target == "/claims-a-petabyte") {
      c.write("HTTP/1.1 200 OK\r\ncontent-length: 1000000000000000\r\n\r\nshort");
      c.close_after();
    }
  });
  struct Row {
    const char* path;
    std::string body;  // empty with `error`
    const char* error = nullptr;
  };
  const std::vector<Row> rows = {
      {"/one", "one piece"},
      {"/empty", ""},
      {"/big", big},
      {"/chunked", pieces[0] + pieces[1] + pieces[2] + pieces[3]},
      {"/claims-a-petabyte", "", "request or response body error"},
  };
  const auto client = make_client();
  for (const auto& row : rows) {
    auto got = block_on(fetch(client, HttpRequest("GET", server.url(row.path))));
    ASSERT_TRUE(got.ok()) << row.path;
    if (row.error) {
      ASSERT_FALSE(got.value().ok()) << row.path;
      EXPECT_EQ(got.value().error().message(), row.error) << row.path;
    } else {
      ASSERT_TRUE(got.value().ok()) << row.path << ": " << got.value().error().message();
      EXPECT_TRUE(got.value().value().body == row.body) << row.path << ": " << got.value().value().body.size() << " bytes";
    }
  }
}

// Starts GETs of /0 to /n-1 at once; each must be answered "reply/<i>".
void fetch_numbered_at_once(const HttpClient& client, const TestServer& server, int n) {
  std::vector<std::future<TaskResult<HttpResult<Fetched>>>> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back(start(fetch(client, HttpRequest("GET", server.url("/" + std::to_string(i))))).second);
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(calls[static_cast<std::size_t>(i)].wait_for(60s), std::future_status::ready);
    auto result = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result.value().ok()) << result.value().error().message();
    EXPECT_EQ(result.value().value().body, "reply/" + std::to_string(i));
  }
}

TEST(HttpClient, TwoHundredConcurrentRequestsOnOneClient) {
  constexpr int kRequests = 200;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int most = 0;
  TestServer server([&](const Request& r, Connection& c) {
    {
      // Every handler holds its answer until all requests are in at once
      // (bounded): only a client that really has 200 exchanges open passes.
      std::unique_lock lock(mu);
      most = std::max(most, ++in_flight);
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return most == kRequests; });
    }
    c.write(korvel::testing::response(200, "reply" + r.target));
  });
  const auto client = make_client();
  ASSERT_NO_FATAL_FAILURE(fetch_numbered_at_once(client, server, kRequests));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, kRequests);
  }
  EXPECT_EQ(server.requests(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
}

TEST(HttpClient, ABurstKeepsNoMoreThanTheIdleLimitOpen) {
  // Two bursts of twice the idle limit, each held by the server until all of
  // it is in, so every exchange has a connection of its own: after each, the
  // client closes what it keeps beyond the limit.
  constexpr int kBurst = 2 * static_cast<int>(kMaxIdleConnections);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  TestServer server([&](const Request& r, Connection& c) {
    {
      std::unique_lock lock(mu);
      const int released_at = (arrived++ / kBurst + 1) * kBurst;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return arrived >= released_at; });
    }
    c.write(korvel::testing::response(200, "reply" + r.target));
  });
  const auto client = make_client();
  for (int round = 0; round < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(fetch_numbered_at_once(client, server, kBurst));
    EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
    EXPECT_TRUE(server.wait_for_open_at_most(kMaxIdleConnections)) << "round " << round;
  }
  EXPECT_EQ(server.requests(), 2u * kBurst);
}

// Sends `n` GETs one after another; the count of good answers.
Task<int> send_in_turn(HttpClient client, std::string url, int n) {
  int good = 0;
  for (int i = 0; i < n; ++i) {
    auto got = co_await fetch(client, HttpRequest("GET", url));
    if (got.ok() && got.value().status == 200) ++good;
  }
  co_return good;
}

TEST(HttpClient, SteadyConcurrencyKeepsItsConnections) {
  // Four times the idle limit of callers, each sending in turn: many answers
  // finish in one turn and hand their connections back before their callers
  // send again, which must not close them. Connections are opened as the
  // callers start, never per request.
  constexpr int kCallers = 4 * static_cast<int>(kMaxIdleConnections);
  constexpr int kEach = 10;
  TestServer server(echo_target);
  const auto client = make_client();
  std::vector<std::future<TaskResult<int>>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(start(send_in_turn(client, server.url("/"), kEach)).second);
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready);
    auto good = caller.get();
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), kEach);
  }
  EXPECT_EQ(server.requests(), static_cast<std::size_t>(kCallers * kEach));
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kCallers));
}

// ---------------------------------------------------------------------------
// Streaming

std::string numbered_chunk(int i) {
  std::string s = "chunk-" + std::to_string(i) + ":";
  s.append(static_cast<std::size_t>(500 + (i * 37) % 1500), static_cast<char>('a' + i % 26));
  s += '\n';
  return s;
}

Task<HttpResult<std::string>> read_slowly(HttpClient client, std::string url) {
  auto response = co_await client.send(HttpRequest("GET", std::move(url)));
  if (!response.ok()) co_return fail(response.error());
  auto stream = response.value().into_stream();
  std::string all;
  int chunks = 0;
  for (;;) {
    auto next = co_await stream.next();
    if (!next.ok()) co_return fail(next.error());
    if (!next.value()) break;
    all += *next.value();
    if (++chunks % 8 == 0) co_await rt::sleep_for(2ms);  // a slow consumer
  }
  co_return all;
}

TEST(HttpClient, StreamedChunksArriveInOrderUnderASlowConsumer) {
  constexpr int kChunks = 400;
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += numbered_chunk(i);
  TestServer server([](const Request&, Connection& c) {
    if (!c.write(korvel::testing::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
    for (int i = 0; i < kChunks; ++i) {
      if (!c.write(korvel::testing::chunk(numbered_chunk(i)))) return;
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    c.write(korvel::testing::kLastChunk);
  });
  ClientOptions options;
  options.stream_buffer_bytes = 4096;  // many pause and resume cycles
  const auto client = make_client(options);
  const auto got = block_on(read_slowly(client, server.url("/stream")));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value().ok()) << got.value().error().message();
  EXPECT_EQ(got.value().value().size(), expected.size());
  EXPECT_TRUE(got.value().value() == expected);
  EXPECT_EQ(client.active_transfers(), 0u);
}

TEST(HttpClient, AConsumerThatStopsReadingPausesTheTransfer) {
  constexpr std::size_t kTotal = 256u << 20;  // far beyond what socket buffers hold
  constexpr std::size_t kSlice = 64u << 10;
  std::atomic<std::size_t> written{0};
  TestServer server([&](const Request&, Connection& c) {
    if (!c.write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kTotal) + "\r\n\r\n")) return;
    const std::string slice(kSlice, 'z');
    for (std::size_t sent = 0; sent < kTotal; sent += kSlice) {
      if (!c.write(slice)) return;
      written.fetch_add(kSlice);
    }
  });
  const auto client = make_client();
  struct Progress {
    std::atomic<bool> paused_phase_over{false};
    std::atomic<std::size_t> at_pause{0};
  };
  auto progress = std::make_shared<Progress>();
  auto reader = [](HttpClient c, std::string url, std::shared_ptr<Progress> p,
                   std::atomic<std::size_t>* server_written) -> Task<HttpResult<std::size_t>> {
    auto response = co_await c.send(HttpRequest("GET", std::move(url)));
    if (!response.ok()) co_return fail(response.error());
    auto stream = response.value().into_stream();
    std::size_t total = 0;
    auto first = co_await stream.next();
    if (!first.ok()) co_return fail(first.error());
    total += first.value()->size();
    // Stop reading for a while: the server must stall.
    co_await rt::sleep_for(300ms);
    p->at_pause = server_written->load();
    co_await rt::sleep_for(100ms);
    p->paused_phase_over = true;
    for (;;) {
      auto next = co_await stream.next();
      if (!next.ok()) co_return fail(next.error());
      if (!next.value()) break;
      total += next.value()->size();
    }
    co_return total;
  };
  auto [handle, future] = start(reader(client, server.url("/big"), progress, &written));
  ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().ok()) << result.value().error().message();
  EXPECT_EQ(result.value().value(), kTotal);
  // While nothing was read the server could write only what the socket
  // buffers and the client's bounded body buffer hold.
  EXPECT_LT(progress->at_pause.load(), kTotal / 4) << "server wrote " << progress->at_pause.load();
}

struct StreamProbe {
  std::atomic<int> chunks{0};
};

Task<HttpResult<int>> read_forever(HttpClient client, std::string url, std::shared_ptr<StreamProbe> probe) {
  auto response = co_await client.send(HttpRequest("GET", std::move(url)));
  if (!response.ok()) co_return fail(response.error());
  auto stream = response.value().into_stream();
  for (;;) {
    auto next = co_await stream.next();
    if (!next.ok()) co_return fail(next.error());
    if (!next.value()) co_return probe->chunks.load();
    probe->chunks.fetch_add(1);
  }
}

// Streams a chunk every few milliseconds until the client goes away.
void endless_stream(const Request&, Connection& c) {
  if (!c.write(korvel::testing::chunked_head(200))) return;
  for (int i = 0; i < 5000 && !c.stopping(); ++i) {
    if (!c.write(korvel::testing::chunk("data: " + std::to_string(i) + "\n\n"))) return;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(HttpClient, CancellingMidStreamLeavesNoTransferBehind) {
  TestServer server(endless_stream);
  const auto client = make_client();
  auto probe = std::make_shared<StreamProbe>();
  auto [handle, future] = start(read_forever(client, server.url("/events"), probe));
  ASSERT_TRUE(korvel::testing::eventually([&] { return probe->chunks.load() >= 3; }));
  EXPECT_EQ(client.active_transfers(), 1u);
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto result = future.get();
  // The pending read reports the cancellation as a value; the task returns it.
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_EQ(result.value().error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects());
}

Task<HttpResult<int>> read_two_then_drop(HttpClient client, std::string url) {
  auto response = co_await client.send(HttpRequest("GET", std::move(url)));
  if (!response.ok()) co_return fail(response.error());
  auto stream = response.value().into_stream();
  for (int i = 0; i < 2; ++i) {
    auto next = co_await stream.next();
    if (!next.ok() || !next.value()) co_return 0;
  }
  co_return 2;  // the stream is dropped here
}

TEST(HttpClient, DroppingAStreamAbortsTheTransfer) {
  TestServer server(endless_stream);
  const auto client = make_client();
  const auto result = block_on(read_two_then_drop(client, server.url("/events")));
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().ok());
  EXPECT_EQ(result.value().value(), 2);
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects());
}

// Reads `keep` chunks, then drops the stream (keep >= 0) or waits for a
// cancellation while holding it (keep < 0 reads forever).
Task<HttpResult<int>> read_then_drop(HttpClient client, std::string url, int keep, std::shared_ptr<StreamProbe> probe) {
  auto response = co_await client.send(HttpRequest("GET", std::move(url)));
  if (!response.ok()) co_return fail(response.error());
  auto stream = response.value().into_stream();
  for (int i = 0; keep < 0 || i < keep; ++i) {
    auto next = co_await stream.next();
    if (!next.ok()) co_return fail(next.error());
    if (!next.value()) co_return i;
    probe->chunks.fetch_add(1);
  }
  co_return keep;
}

TEST(HttpClient, ManyStreamsCancelledOrDroppedAtEveryStageLeaveNothingBehind) {
  constexpr int kStreams = 48;
  TestServer server(endless_stream);
  const auto client = make_client();
  struct Call {
    rt::TaskHandle handle;
    std::future<TaskResult<HttpResult<int>>> future;
    std::shared_ptr<StreamProbe> probe;
    int mode;
  };
  std::vector<Call> calls;
  for (int i = 0; i < kStreams; ++i) {
    auto probe = std::make_shared<StreamProbe>();
    const int mode = i % 4;  // 0: cancel before the answer, 1: cancel mid-stream, 2 and 3: drop
    const int keep = mode == 1 ? -1 : (mode == 0 ? -1 : i % 5);
    auto [handle, future] = start(read_then_drop(client, server.url("/s" + std::to_string(i)), keep, probe));
    if (mode == 0) handle.cancel();
    calls.push_back(Call{handle, std::move(future), probe, mode});
  }
  for (auto& call : calls) {
    if (call.mode != 1) continue;
    ASSERT_TRUE(korvel::testing::eventually([&] { return call.probe->chunks.load() >= 2; }));
    call.handle.cancel();
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.future.wait_for(30s), std::future_status::ready);
    const auto result = call.future.get();
    if (call.mode == 1) {
      ASSERT_TRUE(result.ok());
      ASSERT_FALSE(result.value().ok());
      EXPECT_EQ(result.value().error().kind(), ErrorKind::cancelled);
    } else if (call.mode >= 2) {
      ASSERT_TRUE(result.ok());
      ASSERT_TRUE(result.value().ok()) << result.value().error().message();
    }
  }
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects());
}

TEST(HttpClient, CancellingAPausedStreamAbortsIt) {
  constexpr std::size_t kSlice = 64u << 10;
  TestServer server([&](const Request&, Connection& c) {
    if (!c.write(korvel::testing::chunked_head(200))) return;
    const std::string slice(kSlice, 'p');
    // Far more than the client buffers: the transfer pauses until the
    // client goes away.
    for (int i = 0; i < 4096 && !c.stopping(); ++i) {
      if (!c.write(korvel::testing::chunk(slice))) return;
    }
  });
  ClientOptions options;
  options.stream_buffer_bytes = 8192;
  const auto client = make_client(options);
  auto probe = std::make_shared<StreamProbe>();
  auto reader = [](HttpClient c, std::string url, std::shared_ptr<StreamProbe> p) -> Task<HttpResult<int>> {
    auto response = co_await c.send(HttpRequest("GET", std::move(url)));
    if (!response.ok()) co_return fail(response.error());
    auto stream = response.value().into_stream();
    auto first = co_await stream.next();
    if (!first.ok()) co_return fail(first.error());
    p->chunks.fetch_add(1);
    // Holds the stream without reading until cancelled.
    if (co_await rt::sleep_for(std::chrono::hours(1)) == rt::Wait::cancelled) co_return -1;
    co_return 1;
  };
  auto [handle, future] = start(reader(client, server.url("/paused"), probe));
  ASSERT_TRUE(korvel::testing::eventually([&] { return probe->chunks.load() == 1; }));
  EXPECT_EQ(client.active_transfers(), 1u);
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().ok());
  EXPECT_EQ(result.value().value(), -1);  // the wait ended by the cancellation
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects());
}

Task<HttpResult<std::uint16_t>> status_of(HttpClient client, HttpRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response.ok()) co_return fail(response.error());
  co_return response.value().status();
}

TEST(HttpClient, CancellingMidRequestLeavesNoTransferBehind) {
  TestServer server([](const Request&, Connection& c) {
    // Never answers; returns once the client has gone.
    for (int i = 0; i < 5000 && !c.stopping() && !c.peer_closed(); ++i) std::this_thread::sleep_for(2ms);
  });
  const auto client = make_client();
  auto [handle, future] = start(status_of(client, HttpRequest("POST", server.url("/slow")).json("{}")));
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(client.active_transfers(), 1u);
  handle.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_EQ(result.value().error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects());
}

TEST(HttpClient, ADescriptorLeftByACancelledConnectServesTheNextConnection) {
  // A request cancelled while its connect is under way: libcurl may close
  // that socket without the close callback, and the next socket opened, for
  // the next request on the same worker, takes its descriptor number. That
  // connection must be watched afresh, or an answer that is not in by the
  // time the request is sent waits for the connect timeout.
  korvel::testing::FullBacklogListener nowhere;  // connects hang in the handshake
  TestServer server([](const Request& r, Connection& c) {
    std::this_thread::sleep_for(30ms);
    c.write(korvel::testing::response(200, "ok:" + r.target, {{"connection", "close"}}));
    c.close_after();
  });
  const auto client = make_client();
  const std::string hanging = "http://127.0.0.1:" + std::to_string(nowhere.port()) + "/";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto [handle, future] = start(status_of(client, HttpRequest("GET", hanging)));
    ASSERT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 1; }));
    std::this_thread::sleep_for(20ms);  // the connect has started
    handle.cancel();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto [next, answered] = start(fetch(client, HttpRequest("GET", server.url("/next"))));
    ASSERT_EQ(answered.wait_for(3s), std::future_status::ready) << "the answer was never read";
    const auto got = answered.get();
    ASSERT_TRUE(got.ok() && got.value().ok());
    EXPECT_EQ(got.value().value().body, "ok:/next");
  }
}

TEST(HttpClient, DroppingAnUnreadResponseAbortsItsBody) {
  TestServer server(endless_stream);
  const auto client = make_client();
  const auto status = block_on(status_of(client, HttpRequest("GET", server.url("/events"))));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().value(), 200);
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects());
}

// A name that the hosts file maps to 127.0.0.1 (other than localhost, which
// libcurl answers itself), so the threaded resolver runs without any DNS
// traffic; empty when there is none.
std::string hosts_file_name_for_loopback() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(fields >> address) || address != "127.0.0.1") continue;
    while (fields >> name) {
      if (name != "localhost" && !name.ends_with(".localhost") && name.find('.') == std::string::npos) return name;
    }
  }
  return {};
}

TEST(HttpClient, ResolvesANameWithTheThreadedResolver) {
  const std::string name = hosts_file_name_for_loopback();
  if (name.empty()) GTEST_SKIP() << "no name for 127.0.0.1 in /etc/hosts";
  TestServer server(echo_target);
  const auto client = make_client();
  const std::string url = "http://" + name + ":" + std::to_string(server.port()) + "/named";
  for (int i = 0; i < 3; ++i) {
    const auto got = fetch_now(client, HttpRequest("GET", url));
    ASSERT_TRUE(got.ok()) << got.error().message() << " " << got.error().detail();
    EXPECT_EQ(got.value().body, "ok:/named");
  }
  EXPECT_EQ(server.received().at(0).header("host"), name + ":" + std::to_string(server.port()));
  EXPECT_EQ(server.connections(), 1u);
}

// ---------------------------------------------------------------------------
// Timeouts and error texts

TEST(HttpClient, ConnectTimeoutAgainstAFullBacklog) {
  korvel::testing::FullBacklogListener listener;
  ClientOptions options;
  options.connect_timeout = 200ms;
  const auto client = make_client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  const auto begin = std::chrono::steady_clock::now();
  const auto result = block_on(status_of(client, HttpRequest("GET", url)));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_EQ(result.value().error().message(), "error sending request for url (" + url + ")");
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 5s);
}

TEST(HttpClient, ConnectTimeoutDefaultsToTenSeconds) {
  EXPECT_EQ(ClientOptions().connect_timeout, 10s);
  EXPECT_FALSE(HttpClient::build(ClientOptions{.connect_timeout = 0ms}).ok());
}

TEST(HttpClient, NoDescriptorBeforeTheAnswerIsAnErrorOfItsOwn) {
  // The server shares the process's descriptors: the client under test has
  // no connection yet, so no request of it reaches the server while they
  // are taken.
  TestServer server(echo_target);
  // The runtime is started before the descriptors are taken. The warm-up
  // client is kept: dropping it would close its connection, and the server
  // thread that served it would end while the descriptors are taken, where
  // UndefinedBehaviorSanitizer's check of its first virtual call needs a
  // pipe and reports a false fault without one.
  const auto warm = make_client();
  ASSERT_EQ(fetch_now(warm, HttpRequest("GET", server.url("/x"))).value().status, 200);
  // By address the socket is what finds no descriptor; by a name the
  // threaded resolver needs them first.
  std::vector<std::string> urls = {server.url("/x")};
  if (const std::string name = hosts_file_name_for_loopback(); !name.empty()) {
    urls.push_back("http://" + name + ":" + std::to_string(server.port()) + "/x");
  }
  // Each client is kept too, for the same reason: the connection it opens
  // once the descriptors are back must not close while the next URL's are
  // taken.
  std::vector<HttpClient> clients;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const auto& client = clients.emplace_back(make_client());
    {
      korvel::testing::DescriptorsTaken taken;
      for (int i = 0; i < 2; ++i) {
        auto result = block_on(fetch(client, HttpRequest("GET", url)));
        ASSERT_TRUE(result.ok());
        ASSERT_FALSE(result.value().ok());
        const HttpError& error = result.value().error();
        EXPECT_EQ(error.kind(), ErrorKind::request);
        EXPECT_TRUE(error.is_out_of_descriptors()) << error.detail();
        EXPECT_EQ(error.message(), "error sending request for url (" + url + "): no file descriptor was left");
      }
    }
    EXPECT_EQ(fetch_now(client, HttpRequest("GET", url)).value().status, 200);
  }
  // A refused connection is no lack of descriptors.
  const auto client = make_client();
  const std::string refused = "http://127.0.0.1:" + std::to_string(korvel::testing::closed_port()) + "/x";
  auto result = block_on(fetch(client, HttpRequest("GET", refused)));
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_FALSE(result.value().error().is_out_of_descriptors());
  EXPECT_EQ(result.value().error().message(), "error sending request for url (" + refused + ")");
}

// With a few descriptors free, a request that fails before its answer began
// is a shortage only where a descriptor of its own could not be made (its
// socket, its resolver's, its trust file, a file of its certificate folder);
// every other failure says what happened (libcurl's words begin the detail)
// and is no shortage, however few are free. Each case has a client of its
// own, warmed first (its driver on the worker holds a socket pair of
// libcurl's); the servers share the process's descriptors, one for each
// connection they accept.
TEST(HttpClient, WithFewDescriptorsFreeOnlyADescriptorNotMadeIsAShortage) {
  const auto& pki = korvel::testing::test_pki();
  TestServer plain(echo_target);
  // Each connection closed after its answer: no request finds one to reuse.
  TestServer secure(
      [](const Request& r, Connection& c) {
        c.write(korvel::testing::response(200, "ok:" + r.target, {{"connection", "close"}}));
        c.close_after();
      },
      pki.server);
  TestServer silent([](const Request&, Connection& c) { c.close_after(); });  // no answer
  korvel::testing::FullBacklogListener nowhere;
  const std::string refused = "http://127.0.0.1:" + std::to_string(korvel::testing::closed_port()) + "/x";
  const std::string hanging = "http://127.0.0.1:" + std::to_string(nowhere.port()) + "/x";
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    std::string url;
    int left;  // descriptors free when the request is sent
    // The same request made first with descriptors free, whatever its
    // outcome: the path is warm.
    bool warm_same;
    Env env;  // set for the client
    bool shortage;
    std::string_view said;
  };
  std::vector<Case> cases = {
      {refused, 1, true, {}, false, "Couldn't connect to server"},
      {refused, 4, true, {}, false, "Couldn't connect to server"},
      {refused, 7, true, {}, false, "Couldn't connect to server"},
      {refused, 0, true, {}, true, "Couldn't connect to server"},
      {hanging, 1, true, {}, false, "Timeout was reached"},
      {silent.url("/x"), 2, true, {}, false, "Server returned nothing"},
      // The system roots do not hold the test CA. Three free: the socket,
      // the server's end of it and the system trust file.
      {secure.url("/x"), 3, true, {}, false, "SSL peer certificate or SSH remote key was not OK"},
      // A client's first TLS connection reads the trust file: with the socket
      // made, none is left for it.
      {secure.url("/x"), 1, false, {{"SSL_CERT_FILE", pki.ca_file}}, true, "Problem with the SSL CA cert"},
      // A trust file that is not there fails alike, but descriptors were free.
      {secure.url("/x"), 4, true, {{"SSL_CERT_FILE", pki.folder + "/missing.pem"}}, false,
       "Problem with the SSL CA cert"},
      // Its first handshake opens the folder's file for the test CA: the
      // socket and the server's end of it take the two free.
      {secure.url("/x"), 2, false, {{"SSL_CERT_DIR", pki.ca_dir}}, true, "SSL connect error"},
  };
  // A name goes to the threaded resolver (the client has cached none of
  // these): its socket pair takes two descriptors, then the lookup one at a
  // time (the hosts file, then for a name not there a socket to the name
  // server). A name not found fails alike, but with the three free. A
  // request through a proxy resolves only the proxy's name (the upstream's
  // is the proxy's to find).
  const std::string closed = std::to_string(korvel::testing::closed_port());
  const std::string proxied = "http://upstream.invalid/x";
  // Requests to 127.0.0.1 (the warm-up's) go direct.
  const auto proxy = [&](const std::string& host) {
    return Env{{"HTTP_PROXY", "http://" + host + ":" + closed}, {"NO_PROXY", "127.0.0.1"}};
  };
  if (const std::string name = hosts_file_name_for_loopback(); !name.empty()) {
    const std::string named = "http://" + name + ":" + closed + "/x";
    // The socket pair takes the two free, and none is left for the lookup.
    cases.push_back({named, 2, false, {}, true, "Couldn't resolve host name"});
    cases.push_back({named, 3, false, {}, false, "Couldn't connect to server"});
    // None free for the socket pair: the resolver does not start.
    cases.push_back({proxied, 0, false, proxy(name), true, "Couldn't resolve proxy name"});
    cases.push_back({proxied, 2, false, proxy(name), true, "Couldn't resolve proxy name"});
  }
  cases.push_back({"http://nowhere.invalid/x", 3, false, {}, false, "Couldn't resolve host name"});
  cases.push_back({proxied, 3, false, proxy("nowhere.invalid"), false, "Couldn't resolve proxy name"});
  std::vector<HttpClient> clients;  // kept: see NoDescriptorBeforeTheAnswerIsAnErrorOfItsOwn
  for (const Case& c : cases) {
    std::string trace = c.url + " with " + std::to_string(c.left) + " free";
    for (const auto& [name, value] : c.env) trace += std::string(" and ") + name + "=" + value;
    SCOPED_TRACE(trace);
    std::vector<std::unique_ptr<korvel::testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<korvel::testing::ScopedEnv>(name, value));
    // A short connect timeout only where the connect hangs: elsewhere the
    // default, which a TLS setup under a sanitizer never nears.
    ClientOptions options;
    if (c.url == hanging) options.connect_timeout = 200ms;
    const auto& client = clients.emplace_back(make_client(options));
    ASSERT_EQ(fetch_now(client, HttpRequest("GET", plain.url("/warm"))).value().status, 200);
    if (c.warm_same) (void)fetch_now(client, HttpRequest("GET", c.url));
    // A server's end of a connection it closed is given back first.
    ASSERT_TRUE(secure.wait_for_open_at_most(0));
    ASSERT_TRUE(silent.wait_for_open_at_most(0));
    std::optional<HttpResult<Fetched>> result;
    {
      korvel::testing::DescriptorsTaken taken(c.left);
      result = fetch_now(client, HttpRequest("GET", c.url));
    }
    ASSERT_FALSE(result->ok());
    const HttpError& error = result->error();
    EXPECT_EQ(error.kind(), ErrorKind::request);
    EXPECT_EQ(error.is_out_of_descriptors(), c.shortage) << error.detail();
    EXPECT_EQ(error.message(),
              "error sending request for url (" + c.url + ")" + (c.shortage ? ": no file descriptor was left" : ""));
    EXPECT_TRUE(error.detail().starts_with(c.said)) << error.detail();
  }
}

std::string error_text(const HttpClient& client, HttpRequest request) {
  auto result = block_on(fetch(client, std::move(request)));
  EXPECT_TRUE(result.ok());
  if (result.value().ok()) return "(no error)";
  return result.value().error().message();
}

TEST(HttpClient, ErrorTexts) {
  TestServer server([](const Request& r, Connection& c) {
    if (r.target == "/truncated") {
      c.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten b");
      c.close_after();
      return;
    }
    c.write(korvel::testing::response(200, "fine"));
  });
  const auto client = make_client();
  const std::string refused = "http://127.0.0.1:" + std::to_string(korvel::testing::closed_port()) + "/x";
  HttpRequest bad_header("GET", server.url("/"));
  bad_header.header("x-injected", "a\r\nb: c");
  HttpRequest bad_name("GET", server.url("/"));
  bad_name.header("bad name", "v");
  struct Row {
    HttpRequest request;
    std::string expected;
  };
  std::vector<Row> rows;
  rows.push_back({HttpRequest("GET", "not a url"), "builder error"});
  rows.push_back({HttpRequest("GET", "/v1/messages"), "builder error"});
  rows.push_back({HttpRequest("GET", "ftp://127.0.0.1/file"), "builder error for url (ftp://127.0.0.1/file)"});
  rows.push_back({HttpRequest("BAD METHOD", server.url("/")), "builder error"});
  rows.push_back({std::move(bad_header), "builder error"});
  rows.push_back({std::move(bad_name), "builder error"});
  rows.push_back({HttpRequest("GET", refused), "error sending request for url (" + refused + ")"});
  // Userinfo is sent (as Basic authorization) but never shown.
  rows.push_back({HttpRequest("GET", "http://user:pw@" + refused.substr(std::string_view("http://").size())),
                  "error sending request for url (" + refused + ")"});
  rows.push_back({HttpRequest("GET", "ftp://u:p@127.0.0.1/file"), "builder error for url (ftp://127.0.0.1/file)"});
  rows.push_back({HttpRequest("GET", server.url("/truncated")), "request or response body error"});
  for (auto& row : rows) {
    EXPECT_EQ(error_text(client, std::move(row.request)), row.expected);
  }
  EXPECT_EQ(HttpError::decode().message(), "error decoding response body");
  EXPECT_EQ(HttpError::redirect("http://h/").message(), "error following redirect for url (http://h/)");
  struct Shown {
    std::string url, shown;
  };
  const std::vector<Shown> shown = {
      {"http://user:pw@h/v1", "http://h/v1"},
      {"https://user@h:8443/v1?q=a@b", "https://h:8443/v1?q=a@b"},
      {"http://u:p@ss:w@h#x@y", "http://h#x@y"},
      {"http://:@h/", "http://h/"},
      {"http://h/a@b", "http://h/a@b"},
      {"u:p@h/x", "h/x"},
      {"", ""},
  };
  for (const auto& row : shown) {
    EXPECT_EQ(HttpError::request(row.url).url(), row.shown);
    EXPECT_EQ(HttpError::redirect(row.url).url(), row.shown);
    EXPECT_EQ(HttpError::builder(row.url).url(), row.shown);
  }
  EXPECT_EQ(HttpError::body().message(), "request or response body error");
  // A URL without a path is shown normalised, with "/".
  const std::string bare = "http://127.0.0.1:" + std::to_string(korvel::testing::closed_port());
  EXPECT_EQ(error_text(client, HttpRequest("GET", bare)), "error sending request for url (" + bare + "/)");
  EXPECT_EQ(server.requests(), 1u);  // only /truncated reached the server
}

// Answers libcurl cannot read as HTTP/1.x. The request was sent, so each is
// a failed send, never a builder error.
TEST(HttpClient, AnswersThatAreNotHttpAreSendErrors) {
  struct Row {
    const char* path;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"/ssh-banner", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n"},
      {"/two-digit-status", "HTTP/1.1 20 OK\r\ncontent-length: 0\r\n\r\n"},
      {"/four-digit-status", "HTTP/1.1 2000 OK\r\ncontent-length: 0\r\n\r\n"},
      {"/http2-frames", std::string("\x00\x00\x12\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x64"
                                    "\x00\x04\x00\x10\x00\x00\x00\x06\x00\x00\x40\x00"
                                    "\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01",
                                    44)},
      {"/html", "<html><body>not http</body></html>\n"},
  };
  TestServer server([&](const Request& r, Connection& c) {
    for (const auto& row : rows) {
      if (r.target == row.path) c.write(row.answer);
    }
    c.close_after();
  });
  const auto client = make_client();
  for (const auto& row : rows) {
    const std::string url = server.url(row.path);
    EXPECT_EQ(error_text(client, HttpRequest("GET", url)), "error sending request for url (" + url + ")") << row.path;
  }
  EXPECT_EQ(server.requests(), rows.size());
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
}

// ---------------------------------------------------------------------------
// Redirects

// "/r/N" redirects to "/r/N-1"; "/r/0" answers.
void redirect_chain(const Request& r, Connection& c) {
  if (r.target.starts_with("/r/")) {
    const int n = std::stoi(r.target.substr(3));
    if (n > 0) {
      c.write(korvel::testing::response(302, "", {{"location", "/r/" + std::to_string(n - 1)}}));
      return;
    }
  }
  c.write(korvel::testing::response(200, "arrived at " + r.target));
}

TEST(HttpClient, FollowsARedirectChainOfTen) {
  TestServer server(redirect_chain);
  const auto client = make_client();
  const auto got = fetch_now(client, HttpRequest("GET", server.url("/r/10")));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(got.value().body, "arrived at /r/0");
  EXPECT_EQ(got.value().url, server.url("/r/0"));
  EXPECT_EQ(server.requests(), 11u);
  EXPECT_EQ(server.connections(), 1u);  // redirects reuse the connection
}

// Easy handles are reused from one request to the next and keep the URL of
// their last one; each request still goes to its own URL, whatever the one
// before it was and whether it was redirected.
TEST(HttpClient, RequestsOneAfterAnotherEachGoToTheirOwnUrl) {
  TestServer server(redirect_chain);
  const auto client = make_client();
  const std::vector<std::string> paths = {"/a", "/a", "/b", "/a", "/r/1", "/r/1", "/r/0", "/a", "/a?q=1", "/a"};
  std::vector<std::string> expected_targets;
  for (const auto& path : paths) {
    const auto got = fetch_now(client, HttpRequest("GET", server.url(path)));
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().message();
    const std::string arrived = path.starts_with("/r/") ? "/r/0" : path;
    EXPECT_EQ(got.value().body, "arrived at " + arrived) << path;
    EXPECT_EQ(got.value().url, server.url(arrived)) << path;
    expected_targets.push_back(path);
    if (path == "/r/1") expected_targets.push_back("/r/0");
  }
  ASSERT_TRUE(server.wait_for_requests(expected_targets.size()));
  const auto seen = server.received();
  ASSERT_EQ(seen.size(), expected_targets.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].target, expected_targets[i]) << i;
}

TEST(HttpClient, AnEleventhRedirectIsAnError) {
  TestServer server(redirect_chain);
  const auto client = make_client();
  const auto got = fetch_now(client, HttpRequest("GET", server.url("/r/11")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::redirect);
  EXPECT_EQ(got.error().message(), "error following redirect for url (" + server.url("/r/1") + ")");
  EXPECT_EQ(server.requests(), 11u);
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
}

TEST(HttpClient, ARedirectToAnotherOriginIsReturnedNotFollowed) {
  TestServer elsewhere(echo_target);
  const std::string target = elsewhere.url("/collect");
  TestServer server([&](const Request&, Connection& c) {
    c.write(korvel::testing::response(302, "moved", {{"location", target}}));
  });
  const auto client = make_client();
  HttpRequest request("POST", server.url("/v1/messages"));
  request.header("x-api-key", "sk-secret").header("x-goog-api-key", "g-secret").header("x-configured", "conf");
  request.bearer_auth("bearer-secret").json("{}");
  const auto got = fetch_now(client, std::move(request));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().status, 302);
  EXPECT_EQ(got.value().headers.get("location"), target);
  EXPECT_EQ(got.value().body, "moved");
  EXPECT_EQ(got.value().url, server.url("/v1/messages"));
  EXPECT_EQ(elsewhere.requests(), 0u);
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST(HttpClient, AnotherPortIsAnotherOrigin) {
  TestServer elsewhere(echo_target);
  TestServer server([&](const Request&, Connection& c) {
    // Same host and scheme, another port.
    c.write(korvel::testing::response(307, "", {{"location", "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/x"}}));
  });
  const auto client = make_client();
  const auto got = fetch_now(client, HttpRequest("GET", server.url("/")).header("x-api-key", "k"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().status, 307);
  EXPECT_EQ(elsewhere.requests(), 0u);
}

TEST(HttpClient, SameOriginRedirectsKeepTheHeadersAndFollowTheMethodRules) {
  TestServer server([](const Request& r, Connection& c) {
    if (r.target == "/temporary") {
      c.write(korvel::testing::response(307, "", {{"location", "/landing"}}));
    } else if (r.target == "/see-other") {
      c.write(korvel::testing::response(303, "", {{"location", "/landing"}}));
    } else if (r.target == "/found") {
      c.write(korvel::testing::response(302, "", {{"location", "landing"}}));
    } else {
      c.write(korvel::testing::response(200, r.method + " " + r.body));
    }
  });
  const auto client = make_client();
  const auto post = [&](const char* path) {
    HttpRequest request("POST", server.url(path));
    request.header("x-api-key", "k").json(R"({"n":1})");
    return request;
  };
  auto kept = fetch_now(client, post("/temporary"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().body, R"(POST {"n":1})");
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/landing");
  EXPECT_EQ(got[1].header("x-api-key"), "k");
  EXPECT_EQ(got[1].header("content-type"), "application/json");

  auto see_other = fetch_now(client, post("/see-other"));
  ASSERT_TRUE(see_other.ok());
  EXPECT_EQ(see_other.value().body, "GET ");
  got = server.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].header("x-api-key"), "k");
  EXPECT_FALSE(got[3].header("content-type"));
  EXPECT_FALSE(got[3].header("content-length"));

  auto found = fetch_now(client, post("/found"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().body, "GET ");
  EXPECT_EQ(found.value().url, server.url("/landing"));
}

// Each 302 below has a body that never completes: only a client that
// follows once the headers are in gets to the target.
TEST(HttpClient, ARedirectIsFollowedWithoutWaitingForItsBody) {
  std::atomic<int> closed_by_client{0};
  TestServer server([&](const Request& r, Connection& c) {
    const korvel::testing::Headers location = {{"location", "/target"}};
    if (r.target == "/endless") {
      if (!c.write(korvel::testing::chunked_head(302, location))) return;
      while (!c.stopping() && !c.peer_closed()) {
        if (!c.write(korvel::testing::chunk("more"))) break;
        std::this_thread::sleep_for(1ms);
      }
      if (!c.stopping()) closed_by_client.fetch_add(1);
    } else if (r.target == "/stalled") {
      // Announces a body and sends none of it.
      if (!c.write("HTTP/1.1 302 Found\r\nlocation: /target\r\ncontent-length: 100000000\r\n\r\n")) return;
      while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
      if (!c.stopping()) closed_by_client.fetch_add(1);
    } else if (r.target == "/cut-off") {
      c.write("HTTP/1.1 302 Found\r\nlocation: /target\r\ncontent-length: 100\r\n\r\nonly ten b");
      c.close_after();
    } else {
      c.write(korvel::testing::response(200, "arrived at " + r.target));
    }
  });
  const auto client = make_client();
  for (const char* path : {"/endless", "/stalled", "/cut-off"}) {
    SCOPED_TRACE(path);
    auto [handle, future] = start(fetch(client, HttpRequest("GET", server.url(path))));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto result = future.get();
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result.value().ok()) << result.value().error().message();
    EXPECT_EQ(result.value().value().status, 200);
    EXPECT_EQ(result.value().value().body, "arrived at /target");
    EXPECT_EQ(result.value().value().url, server.url("/target"));
  }
  // Each redirect's connection was given up with its body; the target's
  // stays in the pool.
  EXPECT_EQ(server.connections(), 4u);
  EXPECT_TRUE(korvel::testing::eventually([&] { return closed_by_client.load() == 2; }));
  EXPECT_TRUE(korvel::testing::eventually([&] { return client.active_transfers() == 0; }));
}

TEST(HttpClient, ARedirectWithoutLocationIsTheResponse) {
  TestServer server([](const Request&, Connection& c) { c.write(korvel::testing::response(301, "no location")); });
  const auto client = make_client();
  const auto got = fetch_now(client, HttpRequest("GET", server.url("/")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().status, 301);
  EXPECT_EQ(got.value().body, "no location");
  EXPECT_EQ(server.requests(), 1u);
}

}  // namespace
}  // namespace korvel::http
