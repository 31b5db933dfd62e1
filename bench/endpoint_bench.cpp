// One buffered Chat Completions call through the resilient endpoint (the
// layer a provider handle uses: breaker, deadline race, header merge, body
// edits and checks, JSON and usage reading) side by side with the bare HTTP
// client sending the same request and reading the answer, against a local
// keep-alive server started here. Target: the endpoint layer adds at most
// 10% to the bare client's time per call. Also shown: the bare client plus a
// JSON parse of the answer, and the layer's CPU work without I/O.
//
// A plain main that prints its figures. Both loops run in one task, in
// alternating rounds on one worker thread; the ratio is the median of the
// rounds, so other load on the machine hits both alike.
// Options: --requests N   calls per loop per round (default 5000)
//          --rounds N     rounds (default 7)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/runtime/http.h"
#include "korvel/runtime/runtime.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/body_edits.h"
#include "korvel/transport/chat_messages.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/headers.h"
#include "korvel/transport/resilience.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::rt::Task;
namespace http = korvel::http;
namespace tr = korvel::transport;

constexpr std::string_view kBody =
    R"({"messages":[{"content":"What is the weather in Paris today?","role":"user"}],"model":"bench-model"})";
// The bytes the endpoint sends for kBody: "stream": false added in order.
constexpr std::string_view kSentBody =
    R"({"messages":[{"content":"What is the weather in Paris today?","role":"user"}],"model":"bench-model","stream":false})";
constexpr std::string_view kAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Sunny, 21 degrees."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":18,"completion_tokens":6,"total_tokens":24,)"
    R"("prompt_tokens_details":{"cached_tokens":0}}})";

std::string reply() {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kAnswer.size()) +
         "\r\n\r\n" + std::string(kAnswer);
}
const std::string kReply = reply();

// ---------------------------------------------------------------------------
// A keep-alive server: one acceptor, a few epoll workers, TCP_NODELAY and
// one write per batch of answers.

class BenchServer {
 public:
  explicit BenchServer(int workers) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 4096) != 0) {
      std::perror("bench server");
      std::exit(1);
    }
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < workers; ++i) epolls_.push_back(epoll_create1(EPOLL_CLOEXEC));
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(epolls_[static_cast<std::size_t>(i)]); });
    threads_.emplace_back([this] { accept_loop(); });
  }

  ~BenchServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(listen_fd_);
    for (const int e : epolls_) close(e);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  std::size_t connections() const { return accepted_.load(); }

 private:
  struct Conn {
    int fd;
    std::string in;
  };

  void accept_loop() {
    std::size_t next = 0;
    while (!stopping_) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = new Conn{fd, {}};
      epoll_ctl(epolls_[next++ % epolls_.size()], EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void work(int ep) {
    epoll_event events[256];
    char buf[65536];
    while (!stopping_) {
      const int n = epoll_wait(ep, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        const ssize_t r = read(c->fd, buf, sizeof(buf));
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
          close(c->fd);
          delete c;
          continue;
        }
        c->in.append(buf, static_cast<std::size_t>(r));
        std::string out;
        for (;;) {
          const auto head_end = c->in.find("\r\n\r\n");
          if (head_end == std::string::npos) break;
          std::size_t length = 0;
          const std::string_view head(c->in.data(), head_end);
          for (const char* key : {"content-length:", "Content-Length:"}) {
            if (const auto at = head.find(key); at != std::string_view::npos) {
              length = std::strtoul(head.data() + at + std::strlen(key), nullptr, 10);
            }
          }
          if (c->in.size() < head_end + 4 + length) break;
          c->in.erase(0, head_end + 4 + length);
          out += kReply;
        }
        std::string_view rest = out;
        while (!rest.empty()) {
          const ssize_t w = write(c->fd, rest.data(), rest.size());
          if (w > 0) {
            rest.remove_prefix(static_cast<std::size_t>(w));
          } else if (w < 0 && errno == EAGAIN) {
            std::this_thread::yield();
          } else {
            break;
          }
        }
      }
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> epolls_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// The two loops

Task<int> bare_once(http::HttpClient client, std::string url) {
  http::HttpRequest request("POST", url);
  request.bearer_auth("bench").json(std::string(kSentBody));
  auto response = co_await client.send(std::move(request));
  if (!response.ok() || response.value().status() != 200) co_return 1;
  auto body = co_await response.value().bytes();
  co_return (!body.ok() || body.value().size() != kAnswer.size()) ? 1 : 0;
}

// The bare client plus parsing the answer as JSON, which any caller of a
// buffered call does.
Task<int> bare_parsed_once(http::HttpClient client, std::string url) {
  http::HttpRequest request("POST", url);
  request.bearer_auth("bench").json(std::string(kSentBody));
  auto response = co_await client.send(std::move(request));
  if (!response.ok() || response.value().status() != 200) co_return 1;
  auto body = co_await response.value().bytes();
  if (!body.ok()) co_return 1;
  co_return korvel::json::parse(body.value()).ok() ? 0 : 1;
}

Task<int> endpoint_once(const tr::ResilientEndpoint& endpoint, const korvel::json::Value& body) {
  tr::TransportRequest request;
  request.model = "bench-model";
  request.body = body;
  auto got = co_await endpoint.complete(std::move(request));
  co_return (!got.ok() || got.value().usage.tokens_in != 18) ? 1 : 0;
}

struct Round {
  double bare_us = 0;
  double parsed_us = 0;
  double endpoint_us = 0;
};

struct Run {
  int errors = 0;
  std::vector<Round> rounds;
};

Task<Run> compare(http::HttpClient client, std::shared_ptr<tr::ResilientEndpoint> endpoint, std::string base,
                  int rounds, int per_round) {
  Run run;
  const std::string url = base + "/chat/completions";
  const korvel::json::Value body = korvel::json::parse(kBody).value();
  for (int i = 0; i < 500; ++i) {
    run.errors += co_await bare_once(client, url);
    run.errors += co_await endpoint_once(*endpoint, body);
  }
  for (int r = 0; r < rounds; ++r) {
    Round round;
    auto begin = Clock::now();
    for (int i = 0; i < per_round; ++i) run.errors += co_await bare_once(client, url);
    round.bare_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    begin = Clock::now();
    for (int i = 0; i < per_round; ++i) run.errors += co_await bare_parsed_once(client, url);
    round.parsed_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    begin = Clock::now();
    for (int i = 0; i < per_round; ++i) run.errors += co_await endpoint_once(*endpoint, body);
    round.endpoint_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    run.rounds.push_back(round);
  }
  co_return run;
}

// The CPU work of the endpoint layer alone, without I/O: the request copy,
// header merge, message check, body edit and serialisation, and reading the
// answer's JSON and usage.
double layer_cpu_us(int n) {
  const korvel::json::Value body = korvel::json::parse(kBody).value();
  http::HeaderMap none;
  std::size_t sink = 0;
  const auto begin = Clock::now();
  for (int i = 0; i < n; ++i) {
    tr::TransportRequest request;
    request.model = "bench-model";
    request.body = body;
    tr::TransportRequest copy = request;
    auto headers = tr::merge_wire_headers(none, copy.wire_headers);
    if (!tr::validate_chat_messages_json(copy.body).ok()) return -1;
    tr::set_stream_member(copy.body, false);
    std::string text = korvel::json::to_json(copy.body);
    http::HttpRequest out("POST", "http://127.0.0.1:1/v1/chat/completions");
    out.headers(headers);
    out.bearer_auth("bench");
    out.json(std::move(text));
    auto answer = korvel::json::parse(kAnswer);
    auto usage = korvel::metering::parse_usage_for_dialect(korvel::metering::UsageDialect::chat_completions,
                                                           answer.value());
    sink += usage.usage ? usage.usage->tokens_in : 0;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / n;
  return sink == 0 ? -1 : us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int per_round = 5000;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) per_round = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  BenchServer server(2);
  std::string base = server.url();
  base.resize(base.size() - std::string_view("/chat/completions").size());
  auto bare_client = http::HttpClient::build().value();
  auto endpoint_client = tr::build_endpoint_client().value();
  auto inner = std::make_shared<tr::ChatCompletionsEndpoint>("openai", base, "bench", endpoint_client);
  auto endpoint = std::make_shared<tr::ResilientEndpoint>(inner, std::make_shared<tr::CircuitBreaker>(),
                                                          tr::ResilienceSettings{});
  auto result = korvel::rt::block_on(compare(bare_client, endpoint, base, rounds, per_round));
  if (!result.ok()) {
    std::fprintf(stderr, "benchmark task failed\n");
    return 1;
  }
  const Run& run = result.value();
  std::vector<double> bare, parsed, through, ratio, parsed_ratio;
  for (const auto& r : run.rounds) {
    bare.push_back(r.bare_us);
    parsed.push_back(r.parsed_us);
    through.push_back(r.endpoint_us);
    ratio.push_back(r.endpoint_us / r.bare_us);
    parsed_ratio.push_back(r.endpoint_us / r.parsed_us);
  }
  std::printf("buffered Chat Completions call, %d rounds x %d calls, keep-alive local server\n", rounds, per_round);
  std::printf("  bare HTTP client     median %.1f us/call (min %.1f, max %.1f)\n", median(bare),
              *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
  std::printf("  bare + JSON parse     median %.1f us/call\n", median(parsed));
  std::printf("  resilient endpoint   median %.1f us/call (min %.1f, max %.1f)\n", median(through),
              *std::min_element(through.begin(), through.end()), *std::max_element(through.begin(), through.end()));
  std::printf("  endpoint / bare      median %.3f (min %.3f, max %.3f); target <= 1.10\n", median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  std::printf("  endpoint / (bare + parse) median %.3f\n", median(parsed_ratio));
  std::printf("  endpoint layer CPU work without I/O: %.2f us/call\n", layer_cpu_us(20000));
  std::printf("  errors %d, server connections %zu\n", run.errors, server.connections());
  return run.errors == 0 ? 0 : 1;
}
