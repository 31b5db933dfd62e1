// The client's public side: building clients, send(), responses and their
// body streams. The libcurl multi handle itself lives in curl_driver.cpp.
#include <asio/this_coro.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <mutex>

#include "korvel/base/strings.h"
#include "korvel/runtime/http_internal.h"
#include "korvel/runtime/runtime_internal.h"

namespace korvel::http {

namespace detail {

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The workers are never joined; at exit they are parked only before the
    // exit handlers registered ahead of the runtime run (runtime.cpp), so
    // OpenSSL must not tear its state down in an atexit handler of its own
    // that could run under them. The first initialisation decides that: the
    // runtime's creation pins it too, and a client may be built before that.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

ClientImpl::~ClientImpl() {
  // No transfer refers to the client any more (each holds it), so the
  // multi handles can go; each driver closes its own on its worker.
  if (Shards* own = shards.peek()) {
    for (auto& d : own->drivers) {
      if (d) d->shutdown();
    }
  }
}

std::shared_ptr<Driver> ClientImpl::driver(bool& claimed) {
  const auto slot = rt::detail::home_slot();
  Shards& own = shards.get();
  std::lock_guard lock(own.mu);
  if (own.drivers.empty()) own.drivers.resize(rt::worker_count());
  auto& home = own.drivers[slot.index];
  if (!home) home = std::make_shared<Driver>(slot.ctx, driver_idle_limit(own.drivers.size()));
  claimed = home->claim_idle();
  if (claimed) return home;
  // The driver with the most to spare, so that a burst's calls spread over
  // the pools it finds idle.
  const std::shared_ptr<Driver>* best = nullptr;
  std::size_t most = 0;
  for (const auto& d : own.drivers) {
    if (!d || d == home) continue;
    const std::size_t spare = d->spare();
    if (spare > most) {
      most = spare;
      best = &d;
    }
  }
  if (best && (*best)->claim_idle()) {
    claimed = true;
    return *best;
  }
  return home;
}

std::size_t ClientImpl::active() const {
  Shards* own = shards.peek();
  if (!own) return 0;
  std::lock_guard lock(own->mu);
  std::size_t n = 0;
  for (const auto& d : own->drivers) n += d ? d->active() : 0;
  return n;
}

std::size_t ClientImpl::connections() const {
  Shards* own = shards.peek();
  if (!own) return 0;
  std::lock_guard lock(own->mu);
  std::size_t n = 0;
  for (const auto& d : own->drivers) n += d ? d->connections() : 0;
  return n;
}

// ---------------------------------------------------------------------------
// Bodies

std::size_t BodyState::push(const char* data, std::size_t size) {
  rt::detail::Wakeup wake;
  {
    std::lock_guard lock(mu);
    if (!consumer_alive) return 0;  // a short write aborts the transfer
    if (collecting) {
      collect(data, size);
      return size;
    }
    if (buffered >= limit) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the chunk and delivers it again on resume
    }
    chunks.push(data, size);
    buffered += size;
    wake = rt::detail::wake_front(waiters, rt::detail::kWoken);
  }
  wake.run();
  return size;
}

// The announced length is only a hint: a larger one than was sent leaves
// room unused, and more room than kMaxBodyReserve is never taken up front
// for a length a server merely claims.
void BodyState::make_room() {
  constexpr std::size_t kMaxBodyReserve = 16 * 1024 * 1024;
  const std::size_t want = std::min(announced, kMaxBodyReserve);
  if (want > whole.capacity()) whole.reserve(want);
}

void BodyState::collect(const char* data, std::size_t size) {
  if (whole.empty()) make_room();
  whole.append(data, size);
}

void BodyState::finish(std::optional<HttpError> failure) {
  rt::detail::Wakeup wake;
  {
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    error = std::move(failure);
    paused = false;
    wake = rt::detail::wake_front(waiters, rt::detail::kWoken);
  }
  wake.run();
}

BodyConsumer::BodyConsumer(std::shared_ptr<BodyState> state, std::weak_ptr<Transfer> transfer,
                           std::shared_ptr<Driver> driver)
    : state_(std::move(state)), transfer_(std::move(transfer)), driver_(std::move(driver)) {}

BodyConsumer::~BodyConsumer() {
  ChunkQueue discarded;
  std::string discarded_whole;
  bool unfinished = false;
  {
    std::lock_guard lock(state_->mu);
    state_->consumer_alive = false;
    unfinished = !state_->finished;
    discarded.swap(state_->chunks);
    discarded_whole.swap(state_->whole);
    state_->buffered = 0;
  }
  if (unfinished) {
    if (auto t = transfer_.lock()) driver_->abort(std::move(t));
  }
}

void BodyConsumer::request_resume() {
  if (auto t = transfer_.lock()) driver_->resume(std::move(t));
}

Task<HttpResult<std::string>> BodyConsumer::collect() {
  auto state = state_;
  auto& st = *state;
  bool resume = false;
  {
    std::lock_guard lock(st.mu);
    st.limit = SIZE_MAX;
    st.collecting = true;
    // What came before: the first chunk becomes the body (with room for the
    // rest when the length was announced), the others are appended.
    while (!st.chunks.empty()) {
      std::string chunk = st.chunks.pop();
      if (st.whole.empty()) {
        st.whole = std::move(chunk);
        st.make_room();
      } else {
        st.collect(chunk.data(), chunk.size());
      }
    }
    st.buffered = 0;
    if (st.paused) {
      st.paused = false;
      resume = true;
    }
  }
  if (resume) request_resume();
  for (;;) {
    {
      std::lock_guard lock(st.mu);
      if (st.finished) {
        if (st.error) co_return fail(*st.error);
        co_return std::move(st.whole);
      }
    }
    rt::detail::Waiter w;
    const int result = co_await rt::detail::park(st.mu, st.waiters, w, [&](rt::detail::Wakeup&) {
      w.result = rt::detail::kWoken;
      return st.finished;
    });
    if (result == rt::detail::kCancelled) co_return fail(HttpError::cancelled());
    if (rt::detail::cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(HttpError::cancelled());
  }
}

Task<HttpResult<std::optional<std::string>>> BodyConsumer::next() {
  auto state = state_;
  auto& st = *state;
  for (;;) {
    std::optional<std::string> chunk;
    std::optional<HttpError> failure;
    bool end = false;
    bool resume = false;
    {
      std::lock_guard lock(st.mu);
      if (!st.chunks.empty()) {
        chunk.emplace(st.chunks.pop());
        st.buffered -= chunk->size();
        if (st.paused && st.buffered <= st.limit / 2) {
          st.paused = false;
          resume = true;
        }
      } else if (st.finished) {
        if (st.error) {
          failure = st.error;
        } else {
          end = true;
        }
      }
    }
    if (resume) request_resume();
    if (chunk) co_return std::move(chunk);
    if (failure) co_return fail(std::move(*failure));
    if (end) co_return std::optional<std::string>();
    rt::detail::Waiter w;
    const int result = co_await rt::detail::park(st.mu, st.waiters, w, [&](rt::detail::Wakeup&) {
      w.result = rt::detail::kWoken;
      return !st.chunks.empty() || st.finished;
    });
    if (result == rt::detail::kCancelled) co_return fail(HttpError::cancelled());
    if (rt::detail::cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(HttpError::cancelled());
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// BodyStream and HttpResponse

BodyStream::BodyStream() = default;
BodyStream::BodyStream(std::unique_ptr<detail::BodyConsumer> consumer) : consumer_(std::move(consumer)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

Task<HttpResult<std::optional<std::string>>> BodyStream::next() {
  if (!consumer_) co_return std::optional<std::string>();
  co_return co_await consumer_->next();
}

HttpResponse::HttpResponse(std::uint16_t status, HeaderMap headers, std::string url,
                           std::unique_ptr<detail::BodyConsumer> body)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), body_(std::move(body)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

Task<HttpResult<std::string>> HttpResponse::bytes() {
  if (!body_) co_return std::string();
  auto consumer = std::move(body_);
  co_return co_await consumer->collect();
}

Task<HttpResult<std::string>> HttpResponse::text() {
  auto raw = co_await bytes();
  if (!raw.ok()) co_return raw;
  if (is_valid_utf8(raw.value())) co_return raw;
  co_return utf8_lossy(raw.value());
}

BodyStream HttpResponse::into_stream() { return BodyStream(std::move(body_)); }

// ---------------------------------------------------------------------------
// HttpClient

HttpResult<HttpClient> HttpClient::build(const ClientOptions& options) {
  detail::ensure_curl_global_init();
  detail::ClientConfig config;
  config.options = options;
  if (config.options.connect_timeout.count() <= 0) {
    return fail(HttpError::builder(std::nullopt, "connect timeout must be positive"));
  }
  const auto env = [](const char* name) { return process_env(name); };
  config.proxies = ProxySettings::from_env(env);
  config.trust = TrustSettings::from_env(env);
  return HttpClient(std::make_shared<detail::ClientImpl>(std::move(config)));
}

Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto hop = detail::prepare_hop(std::move(request.method_), request.url_, std::move(request.headers_),
                                 std::move(request.body_), request.fault_);
  if (!hop.ok()) co_return fail(std::move(hop).error());
  // A task whose cancellation is already requested starts nothing (the
  // wait below would end it before it could abandon the transfer).
  if (rt::detail::cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(HttpError::cancelled());
  bool claimed = false;
  auto driver = impl_->driver(claimed);
  auto transfer = std::make_shared<detail::Transfer>(impl_, driver, std::move(hop).value());
  auto& t = *transfer;
  t.claimed = claimed;
  driver->start(transfer);
  rt::detail::Waiter w;
  const int result = co_await rt::detail::park(t.mu, t.waiters, w, [&](rt::detail::Wakeup&) {
    w.result = rt::detail::kWoken;
    return t.outcome.has_value();
  });
  std::optional<HttpResult<HttpResponse>> outcome;
  {
    std::lock_guard lock(t.mu);
    if (result != rt::detail::kCancelled && t.outcome) {
      outcome = std::move(t.outcome);
      t.outcome.reset();
    } else {
      t.abandoned = true;
    }
  }
  if (!outcome) {
    driver->abort(transfer);
    co_return fail(HttpError::cancelled());
  }
  co_return std::move(*outcome);
}

std::size_t HttpClient::active_transfers() const noexcept { return impl_->active(); }

std::size_t HttpClient::connections_opened() const noexcept { return impl_->connections(); }

}  // namespace korvel::http
