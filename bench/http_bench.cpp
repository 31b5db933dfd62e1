// HTTP client benchmark against a local keep-alive server started here.
//
// 1. 10,000 sequential small POSTs through the runtime and HttpClient, side
//    by side with a plain blocking libcurl easy loop on the same server
//    (target: at most 1.3x the easy loop's time per request);
// 2. requests per second with 64 and 512 requests in flight on one client
//    (target at 512: no error and at least 3x the sequential rate), on
//    kept-alive connections and, with a server that closes each connection
//    after its answer, with a new connection for every request (churn), each
//    with the process's CPU time per request.
//
// A plain main that prints its figures (no Google Benchmark harness: the
// comparisons are between loops, not per-iteration timings). The sequential
// loops run in alternating rounds on one worker thread and the ratio is the
// median of the rounds, so that other load on the machine hits both alike.
// Options:
//   --requests N              sequential requests per loop (default 10000)
//   --concurrent-requests N   requests per concurrency run (default 100000)
//   --churn-requests N        requests per churn run (default 20000)
#include <curl/curl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "korvel/runtime/http.h"
#include "korvel/runtime/runtime.h"
#include "korvel/runtime/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// CPU time of the whole process (every worker thread and the server's).
double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

using korvel::http::HttpClient;
using korvel::http::HttpRequest;
using korvel::http::HttpResult;
using korvel::rt::Task;

constexpr std::string_view kBody = R"({"model":"bench","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 11\r\n\r\n{\"ok\":true}";
constexpr std::string_view kClosingReply =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 11\r\nconnection: close\r\n\r\n"
    "{\"ok\":true}";

using korvel::bench::BenchServer;

// ---------------------------------------------------------------------------
// The blocking easy loop

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One easy handle on one keep-alive connection, POSTing like the client.
class EasyLoop {
 public:
  explicit EasyLoop(const std::string& url) : easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, "authorization: Bearer bench");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, kBody.data());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
  }
  ~EasyLoop() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  // Blocking POSTs; returns the number of failures.
  int run(int n) {
    int errors = 0;
    for (int i = 0; i < n; ++i) {
      long status = 0;
      if (curl_easy_perform(easy_) != CURLE_OK ||
          (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
        ++errors;
      }
    }
    return errors;
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
};

// ---------------------------------------------------------------------------
// Through the runtime

HttpRequest bench_request(const std::string& url) {
  HttpRequest request("POST", url);
  request.json(std::string(kBody)).bearer_auth("bench");
  return request;
}

Task<int> post_once(HttpClient client, std::string url) {
  auto response = co_await client.send(bench_request(url));
  if (!response.ok() || response.value().status() != 200) co_return 1;
  auto body = co_await response.value().bytes();
  co_return (!body.ok() || body.value().size() != 11) ? 1 : 0;
}

struct Round {
  double easy_us = 0;
  double runtime_us = 0;
  double easy_cpu_us = 0;
  double runtime_cpu_us = 0;
};

struct SequentialRun {
  int errors = 0;
  std::vector<Round> rounds;
};

// Both loops in one task, in alternating rounds on the same worker thread,
// so that load on the machine hits both alike: the easy loop blocks the
// worker while it runs (nothing else is scheduled on it meanwhile).
Task<SequentialRun> compare_sequentially(HttpClient client, std::string url, int rounds, int per_round) {
  SequentialRun run;
  EasyLoop easy(url);
  run.errors += easy.run(500);
  for (int i = 0; i < 500; ++i) run.errors += co_await post_once(client, url);
  for (int r = 0; r < rounds; ++r) {
    Round round;
    auto begin = Clock::now();
    double cpu = thread_cpu_us();
    run.errors += easy.run(per_round);
    round.easy_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    round.easy_cpu_us = (thread_cpu_us() - cpu) / per_round;
    begin = Clock::now();
    cpu = thread_cpu_us();
    for (int i = 0; i < per_round; ++i) run.errors += co_await post_once(client, url);
    round.runtime_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    round.runtime_cpu_us = (thread_cpu_us() - cpu) / per_round;
    run.rounds.push_back(round);
  }
  co_return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One task per request, each spawned from this (non-runtime) thread and
// awaited before the next: the shape of calls made through a bridge.
double task_per_request_us(const HttpClient& client, const std::string& url, int requests, int& errors) {
  errors = 0;
  const auto begin = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto r = korvel::rt::block_on(post_once(client, url));
    errors += r.ok() ? r.value() : 1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / requests;
}

struct Shared {
  std::atomic<int> remaining{0};
  std::atomic<int> errors{0};
  std::atomic<int> done{0};
};

// One of `concurrency` loops that together send `total` requests.
Task<void> post_while_any_left(HttpClient client, std::string url, Shared* shared) {
  while (shared->remaining.fetch_sub(1) > 0) {
    auto response = co_await client.send(bench_request(url));
    if (!response.ok() || response.value().status() != 200) {
      shared->errors.fetch_add(1);
      continue;
    }
    auto body = co_await response.value().bytes();
    if (!body.ok()) shared->errors.fetch_add(1);
  }
}

struct ConcurrentRun {
  double rate = 0;    // requests per second
  double cpu_us = 0;  // the process's CPU time per request
  int errors = 0;
};

// `total` requests from `concurrency` loops, after a warm-up of five per
// loop.
ConcurrentRun run_concurrently(const HttpClient& client, const std::string& url, int concurrency, int total) {
  ConcurrentRun run;
  for (const int requests : {std::min(total, 5 * concurrency), total}) {
    Shared shared;
    shared.remaining = requests;
    const double cpu = process_cpu_us();
    const auto begin = Clock::now();
    for (int i = 0; i < concurrency; ++i) {
      korvel::rt::spawn(post_while_any_left(client, url, &shared),
                        [&shared](korvel::rt::TaskResult<void>) { shared.done.fetch_add(1); });
    }
    while (shared.done.load() < concurrency) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    run = {requests / seconds, (process_cpu_us() - cpu) / requests, shared.errors.load()};
  }
  return run;
}

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = arg(argc, argv, "--requests", 10'000);
  const int concurrent_requests = arg(argc, argv, "--concurrent-requests", 100'000);
  const int churn_requests = arg(argc, argv, "--churn-requests", 20'000);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  BenchServer server(4, std::string(kReply));
  const std::string url = server.url();
  auto built = HttpClient::build();
  if (!built.ok()) {
    std::fprintf(stderr, "client: %s\n", built.error().message().c_str());
    return 1;
  }
  const HttpClient client = built.value();
  std::printf("http_bench: %d worker threads, libcurl %s, local keep-alive server\n", korvel::rt::worker_count(),
              curl_version_info(CURLVERSION_NOW)->version);

  constexpr int kRounds = 5;
  const int per_round = std::max(1, requests / kRounds);
  const auto compared = korvel::rt::block_on(compare_sequentially(client, url, kRounds, per_round));
  if (!compared.ok()) {
    std::fprintf(stderr, "sequential run failed\n");
    return 1;
  }
  const auto& seq = compared.value();
  std::vector<double> ratios;
  double easy_total = 0, runtime_total = 0, easy_cpu = 0, runtime_cpu = 0;
  std::printf("sequential POSTs: %d rounds of %d through each, alternating on one worker thread\n", kRounds, per_round);
  for (const auto& r : seq.rounds) {
    ratios.push_back(r.runtime_us / r.easy_us);
    easy_total += r.easy_us;
    runtime_total += r.runtime_us;
    easy_cpu += r.easy_cpu_us;
    runtime_cpu += r.runtime_cpu_us;
    std::printf("  round: easy loop %6.1f us, runtime + HttpClient %6.1f us  (%.2fx)\n", r.easy_us, r.runtime_us,
                r.runtime_us / r.easy_us);
  }
  const double easy_us = easy_total / kRounds;
  const double runtime_us = runtime_total / kRounds;
  const double ratio = median(ratios);
  const int seq_errors = seq.errors;
  std::printf("  blocking easy loop      %8.1f us/request  (thread CPU %.1f us/request)\n", easy_us, easy_cpu / kRounds);
  std::printf("  runtime + HttpClient    %8.1f us/request  (thread CPU %.1f us/request); median ratio %.2fx, "
              "target <= 1.30x; %d errors\n",
              runtime_us, runtime_cpu / kRounds, ratio, seq_errors);
  int task_errors = 0;
  const int task_requests = std::min(requests, 5000);
  const double task_us = task_per_request_us(client, url, task_requests, task_errors);
  std::printf("  one task per request    %8.1f us/request  (%.2fx; each spawned and awaited from a "
              "non-runtime thread, %d requests), %d errors\n",
              task_us, task_us / easy_us, task_requests, task_errors);
  const double sequential_rate = 1e6 / runtime_us;

  bool ok = seq_errors == 0 && ratio <= 1.3;
  std::printf("concurrent POSTs (%d per run, one client):\n", concurrent_requests);
  for (const int concurrency : {64, 512}) {
    const ConcurrentRun run = run_concurrently(client, url, concurrency, concurrent_requests);
    std::printf("  %3d in flight  %9.0f requests/s  (%.2fx the sequential rate), process CPU %.1f us/request, "
                "%d errors\n",
                concurrency, run.rate, run.rate / sequential_rate, run.cpu_us, run.errors);
    if (concurrency == 512) ok = ok && run.errors == 0 && run.rate >= 3 * sequential_rate;
  }
  std::printf("connections opened by the client: %zu; accepted by the server: %zu\n", client.connections_opened(),
              server.connections());

  // A new connection for every request: the socket's open and close are on
  // each request's path.
  BenchServer closing(4, std::string(kClosingReply), true);
  const std::string closing_url = closing.url();
  std::printf("concurrent POSTs with a new connection each (%d per run, one client):\n", churn_requests);
  for (const int concurrency : {64, 512}) {
    const ConcurrentRun run = run_concurrently(client, closing_url, concurrency, churn_requests);
    std::printf("  %3d in flight  %9.0f requests/s, process CPU %.1f us/request, %d errors\n", concurrency, run.rate,
                run.cpu_us, run.errors);
  }
  std::printf("connections accepted by the closing server: %zu\n", closing.connections());
  std::printf("targets %s\n", ok ? "met" : "NOT met");
  return 0;
}
