// Internal to the runtime folder: the pieces shared by the client's public
// side (http_client.cpp, request.cpp) and the libcurl driver
// (curl_driver.cpp), which alone touches the multi handle.
#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/base/thread_annotations.h"
#include "korvel/runtime/fork.h"
#include "korvel/runtime/http.h"
#include "korvel/runtime/proxy_env.h"
#include "korvel/runtime/sync.h"

namespace korvel::http::detail {

class Driver;
struct Transfer;

struct ClientConfig {
  ClientOptions options;
  ProxySettings proxies;
  TrustSettings trust;
};

// Once per process, before the first libcurl call.
void ensure_curl_global_init();

// ---------------------------------------------------------------------------
// Requests and redirects (request.cpp; pure, no libcurl handle involved)

// A URL as the client uses it: curl's normalised text and its origin parts.
struct ParsedUrl {
  std::string url;     // normalised (lower-case scheme, "/" path when empty)
  std::string scheme;  // lower-case
  std::string host;    // lower-case; IPv6 in brackets
  unsigned port = 0;   // explicit or the scheme's default
};

// Parses an absolute URL, or `reference` against `base` when base is given.
std::optional<ParsedUrl> parse_url(std::string_view reference, const std::string* base = nullptr);

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) noexcept;

// One request as sent to one URL.
struct Hop {
  std::string method;
  ParsedUrl target;
  HeaderMap headers;
  std::optional<std::string> body;
};

// Validates a request into its first hop; failures are builder errors.
HttpResult<Hop> prepare_hop(std::string method, const std::string& url, HeaderMap headers,
                            std::optional<std::string> body, const std::optional<std::string>& fault);

inline constexpr unsigned kMaxRedirects = 10;

struct RedirectPlan {
  enum class Action : std::uint8_t {
    none,      // not a redirect we follow: the answer is the response
    follow,    // same origin: send `next`
    too_many,  // same origin, but kMaxRedirects have been followed
  };
  Action action = Action::none;
  Hop next;
};

// What to do with an answer `status` + `headers` to `hop`, after `followed`
// redirects. Only 301, 302, 303, 307 and 308 with a usable Location within
// the same scheme, host and port are followed; 301/302/303 turn any method
// but GET and HEAD into GET and drop the body and its content headers.
RedirectPlan plan_redirect(const Hop& hop, std::uint16_t status, const HeaderMap& headers, unsigned followed);

// Whether `name` is an HTTP token and `value` has no control character
// other than horizontal tab.
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;

// ---------------------------------------------------------------------------
// Response bodies

// Body chunks in arrival order. Unlike std::deque, which allocates as it is
// made, it allocates nothing but the chunks while it holds one at a time (a
// body that arrives in one piece, a stream read as it arrives), and it keeps
// its room while chunks come and go. Taken chunks are dropped from the front
// of the list once they are most of it, so a body read as it arrives (the
// list never quite empty) does not grow it.
class ChunkQueue {
 public:
  bool empty() const noexcept { return !has_first_ && head_ == items_.size(); }
  void push(const char* data, std::size_t size) {
    // Only a chunk that arrives with nothing queued takes the slot, so the
    // slot always holds the oldest.
    if (empty()) {
      first_.assign(data, size);
      has_first_ = true;
    } else {
      items_.emplace_back(data, size);
    }
  }
  // The oldest chunk; the queue must not be empty.
  std::string pop() {
    if (has_first_) {
      has_first_ = false;
      return std::move(first_);
    }
    std::string out = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return out;
  }
  void swap(ChunkQueue& other) noexcept {
    first_.swap(other.first_);
    std::swap(has_first_, other.has_first_);
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  std::string first_;  // the oldest chunk when has_first_
  bool has_first_ = false;
  std::vector<std::string> items_;  // the chunks after first_
  std::size_t head_ = 0;  // items_[0, head_) have been taken
};

// The buffer between a transfer (writer, on the driver's worker) and the
// consumer (a task). All fields guarded by mu.
struct BodyState {
  explicit BodyState(std::size_t pause_limit) : limit(pause_limit == 0 ? 1 : pause_limit) {}

  // Called by the write callback: takes the chunk (returns its size), asks
  // for a pause (CURL_WRITEFUNC_PAUSE) when `limit` bytes are buffered, or
  // aborts the transfer (returns 0) when the consumer is gone.
  std::size_t push(const char* data, std::size_t size);
  // Appends to `whole`, first making room for the announced length.
  void collect(const char* data, std::size_t size);  // under mu
  // Gives `whole` room for the announced length.
  void make_room();  // under mu
  // Marks the end of the body (error: a failed transfer).
  void finish(std::optional<HttpError> error);

  std::mutex mu;
  ChunkQueue chunks KORVEL_GUARDED_BY(mu);
  std::size_t buffered KORVEL_GUARDED_BY(mu) = 0;
  std::size_t limit;
  // The answer's Content-Length (0 when absent); set before the body comes.
  std::size_t announced = 0;
  // The consumer wants the whole body as one string (HttpResponse::bytes):
  // chunks are appended to `whole` instead of queued, and the consumer is
  // woken only at the end.
  bool collecting KORVEL_GUARDED_BY(mu) = false;
  std::string whole KORVEL_GUARDED_BY(mu);
  bool paused KORVEL_GUARDED_BY(mu) = false;  // the write callback paused the transfer; not resumed yet
  bool finished KORVEL_GUARDED_BY(mu) = false;
  std::optional<HttpError> error KORVEL_GUARDED_BY(mu);
  bool consumer_alive KORVEL_GUARDED_BY(mu) = true;
  rt::detail::WaitList waiters KORVEL_GUARDED_BY(mu);
};

// The consumer's end of a body; dropping it before the end aborts the
// transfer.
class BodyConsumer {
 public:
  BodyConsumer(std::shared_ptr<BodyState> state, std::weak_ptr<Transfer> transfer,
               std::shared_ptr<Driver> driver);
  ~BodyConsumer();
  BodyConsumer(const BodyConsumer&) = delete;
  BodyConsumer& operator=(const BodyConsumer&) = delete;

  Task<HttpResult<std::optional<std::string>>> next();
  // The whole body: lifts the back-pressure limit and waits for the end.
  Task<HttpResult<std::string>> collect();

 private:
  void request_resume();

  std::shared_ptr<BodyState> state_;
  std::weak_ptr<Transfer> transfer_;
  std::shared_ptr<Driver> driver_;
};

// ---------------------------------------------------------------------------
// Transfers

struct ClientImpl;

// What an easy handle holds besides the client's fixed options (see Driver's
// configure): the method options of `shape` and the URL with its proxy;
// empty when it holds none.
struct EasyHeld {
  std::string shape;
  std::string url;
  void clear() noexcept {
    shape.clear();
    url.clear();
  }
};

// One send(): its hops, the libcurl easy handle while attached, and the
// hand-over of the response to the awaiting task.
struct Transfer {
  enum class Phase : std::uint8_t {
    headers,   // waiting for the final status and headers
    deliver,   // headers in: the response goes to the caller, body streams
    follow,    // a redirect we follow once its headers are in; its body is dropped
    too_many,  // a redirect beyond the limit: fails with a redirect error
  };

  Transfer(std::shared_ptr<ClientImpl> c, std::shared_ptr<Driver> d, Hop first)
      : client(std::move(c)), driver(std::move(d)), hop(std::move(first)) {}

  std::shared_ptr<ClientImpl> client;  // configuration; keeps the client alive
  std::shared_ptr<Driver> driver;

  // The driver's worker only:
  Hop hop;
  unsigned redirects = 0;
  CURL* easy = nullptr;
  EasyHeld easy_held;  // what `easy` holds
  std::shared_ptr<curl_slist> header_list;  // shared with the driver's last list
  std::size_t active_index = 0;  // where the driver's list of attached transfers holds it
  bool attached = false;
  bool aborted = false;
  bool delivered = false;
  bool ready_queued = false;
  // Counts on one of this driver's idle connections (Driver::claim_idle),
  // on its own worker or another's; the claim ends when the transfer is
  // attached (or fails to be).
  bool claimed = false;
  // The last socket this transfer asked for could not be made: no
  // descriptor was left (cleared when a later address or hop gets one).
  bool out_of_descriptors = false;
  Phase phase = Phase::headers;
  std::uint16_t status = 0;
  HeaderMap response_headers;
  // The next hop of a redirect being followed. Held apart: a transfer is
  // allocated with every send, and small enough it comes from the
  // allocator's per-thread cache (which takes blocks up to about 1 KiB).
  std::unique_ptr<Hop> redirect;
  std::shared_ptr<BodyState> body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Shared with the awaiting send(); guarded by mu:
  std::mutex mu;
  rt::detail::WaitList waiters KORVEL_GUARDED_BY(mu);
  std::optional<HttpResult<HttpResponse>> outcome KORVEL_GUARDED_BY(mu);
  bool abandoned KORVEL_GUARDED_BY(mu) = false;  // the awaiting task gave up
};

// ---------------------------------------------------------------------------
// The driver (curl_driver.cpp): one libcurl multi handle on one worker.
// A client has one driver per worker that sends through it (its shards):
// a request is driven on the worker of the task that sends it, so the task,
// the transfer and the body stream hand over to each other without waking
// another thread, and a client's throughput grows with the workers. The
// exception is a request whose worker has no idle connection while another
// driver has one: it goes to that driver and its worker (ClientImpl::driver),
// and its hand-overs cross threads, so that a burst reuses the connections
// the last one left idle instead of opening more beside them.

// One driver's share of a client's kMaxIdleConnections, shared out evenly
// over the drivers it may have (one per worker); at least one.
inline std::size_t driver_idle_limit(std::size_t drivers) {
  return std::max<std::size_t>(kMaxIdleConnections / (drivers == 0 ? 1 : drivers), 1);
}

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // Creates the multi handle on the calling thread, to be driven on the
  // worker that runs `ctx`; it keeps at most `idle_limit` idle connections.
  Driver(asio::io_context& ctx, std::size_t idle_limit);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Each may be called from any thread; the work runs on the driver's worker.
  // In a forked child, abort, resume and shutdown of a driver inherited from
  // the parent do nothing: its worker is gone and its multi handle and
  // connections are the parent's (see fork.h).
  void start(std::shared_ptr<Transfer> transfer);
  void abort(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  // Closes the multi handle once nothing refers to the client any more.
  void shutdown();

  std::size_t active() const noexcept { return active_count_.load(std::memory_order_acquire); }
  std::size_t connections() const noexcept { return connections_.load(std::memory_order_acquire); }

  // The idle connections not yet claimed by a request on its way here, as
  // the driver last counted them (any thread; a hint, not a promise).
  std::size_t spare() const noexcept {
    const std::size_t idle = idle_.load(std::memory_order_relaxed);
    const std::size_t claimed = claimed_.load(std::memory_order_relaxed);
    return idle > claimed ? idle - claimed : 0;
  }
  // Claims one spare idle connection for a transfer that start() will bring
  // here, so that no other send counts on it; the claim ends when the
  // transfer is attached (or fails to be). Callers serialise their claims
  // (ClientImpl::driver holds the shards lock).
  bool claim_idle() noexcept {
    if (spare() == 0) return false;
    claimed_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

 private:
  struct Impl;
  bool inherited() const noexcept { return generation_ != rt::fork_generation(); }

  // Declared before impl_, which updates them until its close() is done.
  const std::uint64_t generation_ = rt::fork_generation();
  std::atomic<std::size_t> active_count_{0};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> idle_{0};     // connections open less transfers attached
  std::atomic<std::size_t> claimed_{0};  // claims whose transfer is not attached yet
  std::unique_ptr<Impl> impl_;
};

struct ClientImpl {
  explicit ClientImpl(ClientConfig c) : config(std::move(c)) {}
  ~ClientImpl();

  // The driver a request is sent through: the calling worker's (created by
  // its first send), unless that one has no spare idle connection while
  // another driver has: the request then goes there. Either way it claims
  // the idle connection it counts on, and `claimed` says so. Keeping a
  // burst on the connections that are open, wherever they are, keeps a
  // handle from holding more connections than its largest burst needed (a
  // worker's pool only sees its own calls).
  std::shared_ptr<Driver> driver(bool& claimed);
  std::size_t active() const;
  std::size_t connections() const;

  const ClientConfig config;

  // The drivers of one process. A forked child builds its own on its first
  // send and never touches the parent's: they stay unused there, so the
  // child sends nothing (no TLS close alert) on connections the parent
  // still uses; it only closes its copies of their sockets (fork.h).
  struct Shards {
    std::mutex mu;
    std::vector<std::shared_ptr<Driver>> drivers KORVEL_GUARDED_BY(mu);  // by worker index
  };
  rt::ProcessLocal<Shards> shards;
};

}  // namespace korvel::http::detail
