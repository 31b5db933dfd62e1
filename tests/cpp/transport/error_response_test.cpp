// Reading error answers: request ids, the kept body and the read cap.
#include "korvel/transport/error_response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;
namespace lt = korvel::transport::testing;

// Appends each pair in the given order, so a repeated name stays as separate entries and the
// lookups below see them in that order.
http::HeaderMap headers_of(std::vector<std::pair<std::string, std::string>> fields) {
  http::HeaderMap map;
  for (auto& [k, v] : fields) map.append(k, v);
  return map;
}

// The rows show the lookup order: x-request-id beats request-id wherever it sits, and the extra
// name is used only when both are absent, so the msh and anthropic rows that also have request-id
// give r. The first present header decides even when its value is unreadable: a byte 0x80 or 0x7f
// gives no id instead of falling back. A repeated header yields its first value, and an empty
// value still counts.
TEST(ResponseRequestId, FirstPresentHeaderDecides) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string_view> extra;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {{{"x-request-id", "abc"}, {"request-id", "def"}}, std::nullopt, "abc"},
      {{{"request-id", "def"}, {"x-request-id", "abc"}}, std::nullopt, "abc"},
      {{{"x-request-id", "a\x80"}, {"request-id", "def"}}, std::nullopt, std::nullopt},
      {{{"msh-request-id", "m1"}}, "msh-request-id", "m1"},
      {{{"msh-request-id", "m1"}, {"request-id", "r"}}, "msh-request-id", "r"},
      {{{"msh-request-id", "m1"}}, std::nullopt, std::nullopt},
      {{{"anthropic-request-id", "a1"}, {"request-id", "r"}}, "anthropic-request-id", "r"},
      {{{"x-request-id", "first"}, {"x-request-id", "second"}}, std::nullopt, "first"},
      {{{"x-request-id", ""}}, std::nullopt, ""},
      {{{"x-request-id", "a\tb ~"}}, std::nullopt, "a\tb ~"},
      {{{"x-request-id", "a\x7f"}}, std::nullopt, std::nullopt},
      {{}, "anthropic-request-id", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(response_request_id(headers_of(row.headers), row.extra), row.want);
  }
}

// The cap counts characters, not bytes: 3000 copies of the two-byte é keep 2048 of them, which is
// 4096 bytes, while 3000 ASCII x keep 2048 bytes. Unicode white space such as no-break and
// ideographic spaces is trimmed, a blank or empty body gives no excerpt, and an invalid byte
// becomes the three-byte U+FFFD.
TEST(ErrorBodyExcerpt, TrimsAndKeepsTwoThousandFortyEightCharacters) {
  EXPECT_EQ(error_body_excerpt(" \n "), std::nullopt);
  EXPECT_EQ(error_body_excerpt(""), std::nullopt);
  EXPECT_EQ(error_body_excerpt("\xC2\xA0 x \xE3\x80\x80"), "x");
  EXPECT_EQ(error_body_excerpt("a\xFF"), "a\xEF\xBF\xBD");
  std::string e3000;
  for (int i = 0; i < 3000; ++i) e3000 += "\xC3\xA9";
  const auto kept = error_body_excerpt(e3000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 4096u);
  EXPECT_EQ(error_body_excerpt(std::string(3000, 'x'))->size(), 2048u);
}

// The coroutine lambda takes client, URL and extra name as parameters, not captures, because the
// coroutine frame keeps copies of its parameters but not the temporary lambda that would hold
// captures. A failed send records a test failure and yields a default ErrorAnswer so block_on
// still returns.
ErrorAnswer read_from(const lt::LoopbackServer& server, std::optional<std::string_view> extra = std::nullopt) {
  auto client = http::HttpClient::build();
  EXPECT_TRUE(client.ok());
  auto task = [](http::HttpClient c, std::string url, std::optional<std::string_view> x) -> rt::Task<ErrorAnswer> {
    auto response = co_await c.send(http::HttpRequest("POST", url));
    EXPECT_TRUE(response.ok());
    if (!response.ok()) co_return ErrorAnswer{};
    co_return co_await read_error_answer(std::move(response).value(), x);
  };
  auto result = rt::block_on(task(client.value(), server.url("/e"), extra));
  EXPECT_TRUE(result.ok());
  return std::move(result).value();
}

// The leading spaces and trailing newline are trimmed from the body, and the plain request-id
// header is found without an extra name.
TEST(ReadErrorAnswer, StatusBodyAndRequestId) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(503, "  busy\n", {{"request-id", "r-1"}}));
  });
  const auto got = read_from(server);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "busy");
  EXPECT_EQ(got.request_id, "r-1");
}

// The body is read only up to the cap: a server that sends more than 64 KiB
// and then stalls does not hold the reader.
TEST(ReadErrorAnswer, StopsReadingAtTheCap) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(500))) return;
    const std::string block(16 * 1024, 'z');
    for (int i = 0; i < 5; ++i) {
      if (!c.write(lt::chunk(block))) return;
    }
    while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
  });
  // The five 16 KiB chunks total 80 KiB. Finishing within five seconds shows the reader returned
  // at the cap and did not wait for the stalled stream, and the kept body is then cut to the
  // 2048-character excerpt.
  const auto start = std::chrono::steady_clock::now();
  const auto got = read_from(server);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, std::string(2048, 'z'));
  // The abandoned transfer's connection is closed, not kept.
  EXPECT_TRUE(server.wait_for_disconnects(5s));
}

// The head promises 100 body bytes, but the server sends five and closes, so the body read fails;
// status and request id from the head are still reported.
TEST(ReadErrorAnswer, UnreadableBodyGivesNoBody) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write("HTTP/1.1 502 Bad\r\ncontent-length: 100\r\nx-request-id: q\r\n\r\nshort");
    c.close_after();
  });
  const auto got = read_from(server);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, std::nullopt);
  EXPECT_EQ(got.request_id, "q");
}

// read_error_response turns the answer into ProviderError::upstream with the status, the whole
// JSON body and the id found under the extra anthropic-request-id name, since neither x-request-id
// nor request-id is present.
TEST(ReadErrorResponse, ClassifiesTheAnswer) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(403, R"({"error":{"code":"policy_blocked"}})", {{"anthropic-request-id", "a-1"}}));
  });
  auto client = http::HttpClient::build();
  ASSERT_TRUE(client.ok());
  auto task = [](http::HttpClient c, std::string url) -> rt::Task<ProviderError> {
    auto response = co_await c.send(http::HttpRequest("POST", url));
    co_return co_await read_error_response(std::move(response).value(), "anthropic-request-id");
  };
  auto got = rt::block_on(task(client.value(), server.url("/e")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), ProviderError::upstream(403, R"({"error":{"code":"policy_blocked"}})", "a-1"));
}

}  // namespace
}  // namespace korvel::transport
