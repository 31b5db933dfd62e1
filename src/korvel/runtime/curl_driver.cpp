// The one owner of a libcurl multi handle: its socket map, its timer, its
// transfers and their reaping, all on one worker, whose single-threaded
// io_context serialises them like a strand. (A client has one such driver
// per worker it sends from; see http_internal.h.)
//
// Rules this file keeps (libcurl's multi-socket contract and what running
// it on Asio taught):
// - every libcurl call for the multi handle runs on that worker, reached
//   from elsewhere with defer (a post that stays on the current worker when
//   it is one), never dispatch, and never from inside a libcurl callback:
//   callbacks only record what happened; process() acts on it after libcurl
//   returns. The one direct call is send() starting its transfer on the
//   driver's own worker: it runs in a task, and tasks are only ever resumed
//   by a deferred hand-over, never inside a libcurl callback;
// - libcurl owns its sockets: they are watched through non-owning
//   stream_descriptors that are release()d, never closed. Connection
//   sockets are opened through our callback and mostly closed through it,
//   so their watch lives as long as the socket (a kept-alive connection is
//   not re-registered per request); any other descriptor (the threaded
//   resolver's) is released on CURL_POLL_REMOVE. Wait handlers hold the
//   socket state and check its dead flag: descriptor numbers get reused;
// - libcurl 7.88 closes a socket whose connect it gave up (a transfer
//   removed while connecting, a refused or losing attempt) without the
//   close callback. The epoll registration goes with the socket, and a
//   watch kept for its number would wait on nothing once the number comes
//   back for the next connection: a socket is known by its identity (device
//   and inode) as well as its number, checked where libcurl lets go of one
//   (CURL_POLL_REMOVE, the end of a round) and replaced where a number
//   comes back (the open callback);
// - a connection socket is entered in the fork record (rt::connection_sockets)
//   when opened and dropped where the driver learns it is closed, so that a
//   forked child closes its copy (fork.h); the opening (socket() to the
//   entry) and a close through the close callback (close() to the removal)
//   each run in a section of the fork gate (rt::connection_gate), which a
//   fork waits out;
// - finished transfers are reaped in one place, process().
#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "korvel/base/strings.h"
#include "korvel/runtime/http_internal.h"
#include "korvel/runtime/runtime_internal.h"

namespace korvel::http::detail {

namespace {

struct SocketState {
  SocketState(asio::io_context& ctx, curl_socket_t s) : descriptor(ctx), fd(s) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool dead = false;  // removed by libcurl; late wait completions are ignored
};

// Which socket a descriptor number stands for: a number closed and taken
// again names another socket.
using SocketId = rt::FileIdentity;

// Whether `s` is still the socket `id` was read from (not closed, nor
// closed and taken again by another socket or file).
bool still_open(curl_socket_t s, const SocketId& id) noexcept {
  const SocketId now = rt::file_identity(s);
  return now.inode != 0 && now == id;
}

// Idle easy handles kept for reuse (they carry no connection: connections
// belong to the multi handle's pool).
constexpr std::size_t kIdleEasyLimit = 64;

// The header fields an answer has room for before its list grows: most
// answers have fewer (a list grown one field at a time is moved 4 or 5
// times on its way to 16).
constexpr std::size_t kHeaderRoom = 16;

// How long a lower load must last before a driver closes the idle
// connections beyond its limit (see bound_idle and trim_idle).
constexpr std::chrono::seconds kSettle{1};

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The status code of "HTTP/1.1 200 OK"; 0 when unreadable.
std::uint16_t parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  unsigned code = 0;
  const char* first = line.data() + space + 1;
  const auto [ptr, ec] = std::from_chars(first, first + 3, code);
  if (ec != std::errc() || ptr != first + 3) return 0;
  return static_cast<std::uint16_t>(code);
}

// The answer's Content-Length; 0 when absent or unreadable. Response names
// are lower-case already, so an exact comparison finds it (a size compare
// for most fields) where get() would fold the case of every name.
std::size_t content_length(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && ptr == value.data() + value.size() ? n : 0;
  }
  return 0;
}

// libcurl's text when its threaded resolver could not start: the resolver
// makes a socket pair before its thread, and libcurl says the same when
// either fails (with code CURLE_COULDNT_RESOLVE_HOST, or
// CURLE_COULDNT_RESOLVE_PROXY when the name is a proxy's).
constexpr std::string_view kResolverNotStarted = "getaddrinfo() thread failed to start";

// Whether OpenSSL's error text that libcurl passed on (a failed handshake:
// "OpenSSL/3.0.19: error:80000018:system library::Too many open files")
// records a system call that found no descriptor left. OpenSSL 3 packs the
// errno of a failed system call into its code under a flag of its own, so
// the code, unlike the words after it, does not depend on the locale.
[[gnu::cold]] bool openssl_lacked_descriptor(std::string_view text) {
  for (const int error : {EMFILE, ENFILE}) {
    char code[24];
    std::snprintf(code, sizeof code, "error:%08X:", 0x80000000u | static_cast<unsigned>(error));
    if (text.find(code) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a request that failed before its answer began (with `code`) did
// so because a descriptor could not be made on its way, from what libcurl
// reported; every other failure (a refused connection, a reset, a
// certificate the trust store does not accept, a name not found, a connect
// timeout) is the upstream's or the network's, however few descriptors are
// free. Traced with libcurl 7.88 and OpenSSL 3:
// - the connection's socket: on_open_socket saw EMFILE or ENFILE (libcurl
//   says only CURLE_COULDNT_CONNECT, "Failed to connect to ...", with no
//   errno);
// - the resolver's socket pair (or its thread), for the upstream's name or
//   a proxy's: CURLE_COULDNT_RESOLVE_HOST or CURLE_COULDNT_RESOLVE_PROXY
//   with kResolverNotStarted;
// - the lookup in the resolver's thread: the same codes with "Could not
//   resolve host: ..." or "Could not resolve proxy: ...", the same as for a
//   name not found (libcurl does not pass on getaddrinfo's errno). The
//   lookup opens one descriptor at a time beside the socket pair (the hosts
//   file, then for a name not there a socket to the name server; glibc's
//   configuration files on a first lookup), and the pair is closed by the
//   time the failure is reported, so the table is asked for three: a name
//   not found fails with them free. Where the two cannot be told apart, a
//   name truly not found while fewer are free is taken for a shortage (the
//   next call that finds descriptors counts it), and a shortage that is
//   over by the time the failure is reported counts;
// - TLS setup unable to open the trust file (read when a connection's TLS
//   setup begins, unless libcurl kept the store it made from it):
//   CURLE_SSL_CACERT_BADFILE, "error setting certificate file: ...", the
//   same as for a file missing or unreadable. The connection's socket is
//   closed by the time the failure is reported, so the table is asked for
//   what that step needed, the socket and the file: a trust file that is
//   wrong fails with both free;
// - a certificate folder's file, opened during the handshake: OpenSSL's
//   own code for the failed call (openssl_lacked_descriptor).
[[gnu::cold]] bool lacked_descriptor(const Transfer& t, CURLcode code) {
  if (t.out_of_descriptors) return true;
  const std::string_view text(t.error_buffer);
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    return text.starts_with(kResolverNotStarted) || rt::detail::out_of_descriptors_now(3);
  }
  if (code == CURLE_SSL_CACERT_BADFILE) return rt::detail::out_of_descriptors_now(2);
  return openssl_lacked_descriptor(text);
}

std::string curl_detail(CURLcode code, const char* buffer) {
  std::string detail = curl_easy_strerror(code);
  if (buffer != nullptr && buffer[0] != '\0') {
    detail += ": ";
    detail += buffer;
  }
  return detail;
}

}  // namespace

struct Driver::Impl {
  Impl(Driver& d, asio::io_context& context, std::size_t idle)
      : owner(d), ctx(context), ex(ctx.get_executor()), timer(ex), idle_limit(idle == 0 ? 1 : idle), settle(ex) {
    open_multi();
  }

  void open_multi() {
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket_callback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer_callback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    bound_idle();
  }

  ~Impl() { close(); }

  // ---- libcurl callbacks: record only, never call back into libcurl ----

  static int on_socket_callback(CURL*, curl_socket_t s, int what, void* userp, void*) {
    static_cast<Impl*>(userp)->on_socket(s, what);
    return 0;
  }

  static int on_timer_callback(CURLM*, long timeout_ms, void* userp) {
    static_cast<Impl*>(userp)->on_timer(timeout_ms);
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::size_t length = size * count;
    if (t.phase != Transfer::Phase::headers) return length;  // trailers
    const std::string_view raw(data, length);
    if (raw.starts_with("HTTP/")) {
      // A new header block: an interim (1xx) answer's block is dropped.
      t.status = parse_status_line(strip_line_end(raw));
      t.response_headers = HeaderMap();
      t.response_headers.reserve(kHeaderRoom);
      return length;
    }
    const std::string_view line = strip_line_end(raw);
    if (line.empty()) {
      if (t.status >= 200) t.driver->impl_->headers_complete(t);
      return length;
    }
    // An obsolete folded continuation line (leading white space) is dropped.
    if (line.front() == ' ' || line.front() == '\t') return length;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;
    t.response_headers.append(ascii_lowercase(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return length;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::size_t length = size * count;
    switch (t.phase) {
      case Transfer::Phase::deliver: return t.body->push(data, length);
      case Transfer::Phase::too_many: return 0;  // stop at once; finish() reports the redirect error
      default: return length;                    // a followed redirect's body is discarded
    }
  }

  // Connection sockets pass through the open callback (the threaded
  // resolver's descriptors do not; they are forgotten on CURL_POLL_REMOVE),
  // and through the close callback unless libcurl drops an unused one (see
  // the top of the file). A socket is opened for the transfer that connects
  // (its data is set per request) and closed through the driver (libcurl
  // keeps the close data a connection was opened with, and a connection
  // outlives its transfer).
  static curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(userp);
    SocketId id;
    const curl_socket_t s = open_recorded(*address, id);
    if (s == CURL_SOCKET_BAD) {
      if (errno == EMFILE || errno == ENFILE) t.out_of_descriptors = true;
      return s;
    }
    // A later address or hop got its socket: what fails it now is not the
    // lack of one.
    t.out_of_descriptors = false;
    t.driver->impl_->adopt(s, id);
    return s;
  }

  // Makes a socket and enters it in the fork record, in one section of the
  // fork gate: a fork in between would leave the child a copy that the
  // record does not name. errno is socket()'s.
  static curl_socket_t open_recorded(const curl_sockaddr& address, SocketId& id) {
    const rt::ForkGate::Section section(rt::connection_gate());
    const curl_socket_t s = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (s == CURL_SOCKET_BAD) return s;
    id = rt::file_identity(s);
    rt::connection_sockets().add(s, id);
    return s;
  }

  static int on_close_socket(void* userp, curl_socket_t s) {
    auto& impl = *static_cast<Impl*>(userp);
    std::optional<SocketId> id;
    if (const auto it = impl.managed.find(s); it != impl.managed.end()) {
      id = it->second;
      impl.managed.erase(it);
    }
    impl.publish_idle();
    if (const auto it = impl.sockets.find(s); it != impl.sockets.end()) {
      impl.forget(*it->second);
      impl.sockets.erase(it);
    }
    // Closed and dropped from the fork record in one section of the fork
    // gate: the kernel copies the descriptor table before memory, and a
    // fork that caught the close() in its table copy and the removal in its
    // memory copy would leave the child a copy with no entry. Dropped only
    // once closed: a fork in between (only one from a signal handler on
    // this thread, which the gate does not hold) finds the number closed or
    // another file's, which the identity tells apart.
    const rt::ForkGate::Section section(rt::connection_gate());
    const int result = ::close(s);
    if (id) rt::connection_sockets().remove(s, *id);
    return result;
  }

  // What ClientImpl::driver reads to send a request where an idle
  // connection is: the connections open less the transfers attached (each
  // holds at most one, a connecting one included).
  void publish_idle() noexcept {
    const std::size_t open = managed.size();
    owner.idle_.store(open > active.size() ? open - active.size() : 0, std::memory_order_relaxed);
  }

  void on_socket(curl_socket_t s, int what) {
    if (closed) return;
    if (what == CURL_POLL_REMOVE) {
      if (auto it = sockets.find(s); it != sockets.end()) {
        const auto socket = managed.find(s);
        if (socket != managed.end() && still_open(s, socket->second)) {
          it->second->want = 0;  // idle; watched again when libcurl asks
        } else {
          // The resolver's descriptor, or a socket libcurl closed without
          // the close callback: its number may already name another.
          forget(*it->second);
          sockets.erase(it);
          if (socket != managed.end()) {
            rt::connection_sockets().remove(s, socket->second);
            managed.erase(socket);
            publish_idle();
          }
        }
      }
      return;
    }
    auto& state = sockets[s];
    if (!state && !watch(state, s)) return;
    state->want = what;
    arm(state);
  }

  // Starts a watch on `s` in `slot`. False when the descriptor cannot be
  // watched: libcurl is then told of an error on it, to fail its transfer.
  bool watch(std::shared_ptr<SocketState>& slot, curl_socket_t s) {
    slot = std::make_shared<SocketState>(ctx, s);
    asio::error_code ec;
    slot->descriptor.assign(s, ec);
    if (!ec) return true;
    slot->dead = true;
    asio::defer(ex, [self = owner.shared_from_this(), s] {
      auto& impl = *self->impl_;
      if (impl.closed) return;
      int running = 0;
      curl_multi_socket_action(impl.multi, s, CURL_CSELECT_ERR, &running);
      impl.process();
    });
    return false;
  }

  // A socket the open callback made and recorded as `id`. A watch still
  // held for its number is that of a socket libcurl closed without the
  // close callback; libcurl may take the new socket for the old one (same
  // number, same transfer) and ask nothing again, so the new socket is
  // watched for what the old one was.
  void adopt(curl_socket_t s, const SocketId& id) {
    managed.insert_or_assign(s, id);
    opened.push_back(s);
    if (const auto it = sockets.find(s); it != sockets.end()) {
      const int want = it->second->want;
      forget(*it->second);
      if (watch(it->second, s)) {
        it->second->want = want;
        arm(it->second);
      }
    }
    publish_idle();
  }

  // The sockets opened in the round just run that libcurl never asked to
  // watch: each is an idle connection, or was closed without the close
  // callback and no longer counts (a watched socket is checked when libcurl
  // lets go of it).
  void check_opened() {
    bool gone = false;
    for (const curl_socket_t s : opened) {
      if (sockets.count(s)) continue;
      const auto socket = managed.find(s);
      if (socket == managed.end() || still_open(s, socket->second)) continue;
      rt::connection_sockets().remove(s, socket->second);
      managed.erase(socket);
      gone = true;
    }
    opened.clear();
    if (gone) publish_idle();
  }

  // libcurl's timer, kept lazily: the Asio timer is re-armed only when
  // libcurl wants an earlier expiry than the armed one (every request asks
  // for its connect deadline, always later than the last); an early or
  // stale expiry just re-checks libcurl's deadline.
  void on_timer(long timeout_ms) {
    if (closed) return;
    if (timeout_ms < 0) {
      deadline.reset();
      return;
    }
    if (timeout_ms == 0) {
      deadline.reset();
      if (!timeout_queued) {
        timeout_queued = true;
        // attach() runs it as soon as libcurl returns; otherwise it waits
        // for a round through the scheduler.
        if (!attaching) {
          asio::defer(ex, [self = owner.shared_from_this()] { self->impl_->run_queued_timeout(); });
        }
      }
      return;
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!timer_armed || *deadline < timer.expiry()) arm_timer(*deadline);
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);  // a pending wait ends with operation_aborted
    timer_armed = true;
    timer.async_wait([self = owner.shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->impl_->on_timer_expired();
    });
  }

  void on_timer_expired() {
    timer_armed = false;
    if (closed || !deadline) return;
    if (std::chrono::steady_clock::now() < *deadline) {
      arm_timer(*deadline);
      return;
    }
    deadline.reset();
    on_timeout();
  }

  void run_queued_timeout() {
    if (!timeout_queued) return;  // already run inline
    timeout_queued = false;
    on_timeout();
  }

  // ---- work on the driver's worker ----

  void forget(SocketState& state) {
    state.dead = true;
    state.descriptor.release();  // cancels its waits; libcurl closes the fd
  }

  void arm(const std::shared_ptr<SocketState>& state) {
    if ((state->want & CURL_POLL_IN) && !state->reading) {
      state->reading = true;
      state->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          asio::bind_executor(ex, [self = owner.shared_from_this(), state](const asio::error_code& ec) {
            state->reading = false;
            self->impl_->on_ready(*state, CURL_CSELECT_IN, CURL_POLL_IN, ec, state);
          }));
    }
    if ((state->want & CURL_POLL_OUT) && !state->writing) {
      state->writing = true;
      state->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          asio::bind_executor(ex, [self = owner.shared_from_this(), state](const asio::error_code& ec) {
            state->writing = false;
            self->impl_->on_ready(*state, CURL_CSELECT_OUT, CURL_POLL_OUT, ec, state);
          }));
    }
  }

  void on_ready(SocketState& state, int action, int want_bit, const asio::error_code& ec,
                const std::shared_ptr<SocketState>& keep) {
    if (closed || state.dead) return;
    if (ec == asio::error::operation_aborted) return;
    if (!(state.want & want_bit)) return;  // libcurl no longer waits for this
    int running = 0;
    curl_multi_socket_action(multi, state.fd, ec ? CURL_CSELECT_ERR : action, &running);
    if (!state.dead) arm(keep);
    process();
  }

  void on_timeout() {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    process();
  }

  // Reaps finished transfers, then hands out answers whose headers came in;
  // last, marks a driver left with no transfer (see trim_idle).
  void process() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode code = msg->data.result;
      Transfer* const t = attached_transfer(msg->easy_handle);
      if (t == nullptr) continue;
      auto transfer = active[t->active_index];  // finish() detaches it
      finish(transfer, code);
    }
    if (!ready.empty()) {
      // Swapped, not moved: both lists keep their room from round to round.
      delivering.swap(ready);
      for (auto& t : delivering) {
        t->ready_queued = false;
        deliver_ready(t);
      }
      delivering.clear();
    }
    if (!opened.empty()) check_opened();
    trim_idle();
  }

  // Called from the header callback when the final header block is in.
  void headers_complete(Transfer& t) {
    RedirectPlan plan = plan_redirect(t.hop, t.status, t.response_headers, t.redirects);
    switch (plan.action) {
      case RedirectPlan::Action::follow:
        t.phase = Transfer::Phase::follow;
        t.redirect = std::make_unique<Hop>(std::move(plan.next));
        break;
      case RedirectPlan::Action::too_many: t.phase = Transfer::Phase::too_many; break;
      case RedirectPlan::Action::none:
        t.phase = Transfer::Phase::deliver;
        t.body = std::make_shared<BodyState>(t.client->config.options.stream_buffer_bytes);
        t.body->announced = content_length(t.response_headers);
        break;
    }
    if (!t.ready_queued && t.attached) {
      t.ready_queued = true;
      ready.push_back(active[t.active_index]);
    }
  }

  // The transfer an easy handle in the multi handle belongs to, from the
  // pointer configure() gave it. A handle is in the multi handle exactly while
  // its transfer is attached (and held by `active`), and libcurl drops the
  // messages of a removed handle, so a handle it reports has a live transfer.
  static Transfer* attached_transfer(CURL* easy) {
    char* data = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data) != CURLE_OK || data == nullptr) return nullptr;
    auto* t = reinterpret_cast<Transfer*>(data);
    return t->attached && t->easy == easy ? t : nullptr;
  }

  // A transfer that ended in the same round was reaped first (a followed
  // redirect whose body was complete has then already restarted, on its
  // kept-alive connection).
  void deliver_ready(const std::shared_ptr<Transfer>& t) {
    if (!t->attached || t->delivered) return;
    if (t->phase == Transfer::Phase::deliver) {
      deliver_response(t);
    } else if (t->phase == Transfer::Phase::follow) {
      // The redirect's body is not waited for (it may never end): removing
      // the unfinished transfer gives its connection up.
      detach(*t);
      restart(t);
    } else if (t->phase == Transfer::Phase::too_many) {
      detach(*t);
      hand_over(*t, fail(HttpError::redirect(t->hop.target.url)));
      release(*t);
    }
  }

  void deliver_response(const std::shared_ptr<Transfer>& t) {
    auto consumer = std::make_unique<BodyConsumer>(t->body, t, t->driver);
    // The hop's URL is not needed again once its answer is handed over
    // (libcurl keeps its own copy), so the response takes it.
    hand_over(*t, HttpResponse(t->status, std::move(t->response_headers), std::move(t->hop.target.url),
                               std::move(consumer)));
  }

  // Gives the outcome to the awaiting send(), or drops it when that gave up
  // (dropping a response aborts its transfer).
  void hand_over(Transfer& t, HttpResult<HttpResponse> outcome) {
    t.delivered = true;
    rt::detail::Wakeup wake;
    std::optional<HttpResult<HttpResponse>> unwanted;
    {
      std::lock_guard lock(t.mu);
      if (t.abandoned) {
        unwanted.emplace(std::move(outcome));
      } else {
        t.outcome.emplace(std::move(outcome));
        wake = rt::detail::wake_front(t.waiters, rt::detail::kWoken);
      }
    }
    wake.run();
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    detach(*t);
    switch (t->phase) {
      case Transfer::Phase::follow:
        // The redirect's headers are complete; whatever became of its body
        // does not matter.
        restart(t);
        return;
      case Transfer::Phase::deliver:
        if (code == CURLE_OK) {
          t->body->finish(std::nullopt);
        } else {
          t->body->finish(HttpError::body(curl_detail(code, t->error_buffer)));
        }
        if (!t->delivered) deliver_response(t);
        break;
      case Transfer::Phase::too_many:
        if (!t->delivered) hand_over(*t, fail(HttpError::redirect(t->hop.target.url)));
        break;
      case Transfer::Phase::headers: {
        const std::string detail = code == CURLE_OK ? "no response headers" : curl_detail(code, t->error_buffer);
        // The URL and scheme were checked before libcurl saw them, so only a
        // URL libcurl itself cannot parse is the request's fault.
        // CURLE_UNSUPPORTED_PROTOCOL here is an answer it could not read
        // (HTTP/0.9, a bad status line): a failed send.
        const bool builder = code == CURLE_URL_MALFORMAT;
        const bool no_descriptor = !builder && code != CURLE_OK && lacked_descriptor(*t, code);
        hand_over(*t, fail(builder         ? HttpError::builder(t->hop.target.url, detail)
                           : no_descriptor ? HttpError::out_of_descriptors(t->hop.target.url, detail)
                                           : HttpError::request(t->hop.target.url, detail)));
        break;
      }
    }
    release(*t, code == CURLE_OK && t->phase == Transfer::Phase::deliver);
  }

  // Sends the next hop of a followed redirect on the same easy handle.
  void restart(const std::shared_ptr<Transfer>& t) {
    t->hop = std::move(*t->redirect);
    t->redirect.reset();
    ++t->redirects;
    t->phase = Transfer::Phase::headers;
    t->status = 0;
    t->response_headers = HeaderMap();
    t->header_list.reset();
    curl_easy_reset(t->easy);
    t->easy_held.clear();
    attach(t);
  }

  // `top_level`: not called from inside process(), so a timeout libcurl
  // asked for while adding the handle can run at once instead of after a
  // round through the scheduler.
  void attach(const std::shared_ptr<Transfer>& t, bool top_level = false) {
    // A claim on an idle connection ends once the transfer counts as
    // attached (publish_idle has lowered the idle count) or has failed:
    // given back any earlier, that connection would show as spare twice.
    const bool claimed = std::exchange(t->claimed, false);
    const auto end_claim = [&] {
      if (claimed) owner.claimed_.fetch_sub(1, std::memory_order_relaxed);
    };
    if (closed || t->aborted) return end_claim();
    if (!multi) {
      hand_over(*t, fail(HttpError::request(t->hop.target.url, "no libcurl multi handle")));
      return end_claim();
    }
    if (!t->easy) acquire_easy(*t);
    if (!t->easy) {
      hand_over(*t, fail(HttpError::request(t->hop.target.url, "no libcurl easy handle")));
      return end_claim();
    }
    if (!configure(*t)) {
      hand_over(*t, fail(HttpError::builder(t->hop.target.url, "libcurl refused an option")));
      release(*t);
      return end_claim();
    }
    attaching = top_level;
    const CURLMcode mc = curl_multi_add_handle(multi, t->easy);
    attaching = false;
    if (mc != CURLM_OK) {
      hand_over(*t, fail(HttpError::request(t->hop.target.url, curl_multi_strerror(mc))));
      release(*t);
      end_claim();
      // A timeout libcurl asked for during the failed add was left to this
      // call; stranded, it would stop every later one from being scheduled.
      if (top_level) run_queued_timeout();
      return;
    }
    t->attached = true;
    t->active_index = active.size();
    active.push_back(t);
    owner.active_count_.fetch_add(1, std::memory_order_acq_rel);
    publish_idle();
    end_claim();
    quiet_since.reset();
    bound_idle();
    if (top_level) run_queued_timeout();
  }

  void detach(Transfer& t) {
    if (!t.attached) return;
    curl_multi_remove_handle(multi, t.easy);
    long connects = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
      owner.connections_.fetch_add(static_cast<std::size_t>(connects), std::memory_order_acq_rel);
    }
    t.attached = false;
    // Swap-remove: the list keeps its room, so attaching allocates nothing.
    const std::size_t index = t.active_index;
    if (index + 1 != active.size()) {
      active[index] = std::move(active.back());
      active[index]->active_index = index;
    }
    active.pop_back();
    owner.active_count_.fetch_sub(1, std::memory_order_acq_rel);
    publish_idle();
    bound_idle();
  }

  // libcurl trims its connection cache only when a finished transfer hands
  // its connection back, and then to CURLMOPT_MAXCONNECTS connections in use
  // and idle together, by closing the oldest idle one. Steady concurrency
  // dips at every turn: dozens of transfers can finish in one libcurl call
  // and hand back before their callers send again, so a size that followed
  // the transfers attached at that instant (or a fixed one below the
  // concurrency) would close connections the next turn opens again. The
  // size follows the most transfers attached at once over the last one to
  // two kSettle instead, plus the idle limit: steady concurrency keeps its
  // connections, and once the load has been lower for that long each
  // hand-back closes one idle connection beyond the limit.
  void bound_idle() {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start >= kSettle) {
      previous_peak = window_peak;
      window_peak = 0;
      window_start = now;
    }
    window_peak = std::max(window_peak, active.size());
    const std::size_t peak = std::max(previous_peak, window_peak);
    const std::size_t others = peak == 0 ? 0 : peak - 1;
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(idle_limit + others));
  }

  // A burst's connections stay open through its end by the rule above, and
  // libcurl closes idle connections only on a hand-back. A driver that has
  // had no transfer for kSettle (a dip of steady concurrency to none lasts
  // far less) and keeps more idle connections than its limit closes them
  // all with its multi handle and starts a fresh one.
  void trim_idle() {
    if (closed || !multi || !active.empty()) return;
    if (!quiet_since) quiet_since = std::chrono::steady_clock::now();
    if (managed.size() > idle_limit && !settle_armed) arm_settle(*quiet_since + kSettle);
  }

  void arm_settle(std::chrono::steady_clock::time_point at) {
    settle_armed = true;
    settle.expires_at(at);
    settle.async_wait([self = owner.shared_from_this()](const asio::error_code& ec) {
      auto& impl = *self->impl_;
      impl.settle_armed = false;
      if (ec || impl.closed || !impl.multi || !impl.active.empty() || !impl.quiet_since) return;
      if (impl.managed.size() <= impl.idle_limit) return;
      if (std::chrono::steady_clock::now() < *impl.quiet_since + kSettle) {
        impl.arm_settle(*impl.quiet_since + kSettle);  // busy again in between
        return;
      }
      curl_multi_cleanup(impl.multi);
      impl.open_multi();
    });
  }

  // `complete`: the transfer ran to the end of its body. Only then does its
  // easy handle keep its options for the next request; one left in any
  // other state (aborted, paused, failed) is reset before its next use.
  void release(Transfer& t, bool complete = false) {
    t.header_list.reset();
    if (t.easy) {
      if (idle_easies.size() < kIdleEasyLimit) {
        // Kept configured for the next request of the same shape; only the
        // pointers into this transfer are dropped.
        curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        if (!complete) t.easy_held.clear();
        idle_easies.push_back(IdleEasy{t.easy, std::move(t.easy_held)});
      } else {
        curl_easy_cleanup(t.easy);
      }
      t.easy = nullptr;
      t.easy_held.clear();
    }
  }

  // The method options a hop sets (configure): an easy handle that last
  // sent a hop of the same shape needs only the per-request options set
  // again; any other is reset first, so that no method option of an
  // earlier request lingers.
  static void shape_of(const Hop& h, std::string& out) {
    out.assign(h.method);
    out += h.body ? "\n+" : "\n-";
  }

  // Gives `t` an easy handle: an idle one that last sent a hop of the same
  // shape when there is one, else another idle one reset, else a new one.
  void acquire_easy(Transfer& t) {
    shape_of(t.hop, shape_scratch);
    if (idle_easies.empty()) {
      t.easy = curl_easy_init();
      t.easy_held.clear();
      return;
    }
    auto it = idle_easies.end();
    for (auto i = idle_easies.rbegin(); i != idle_easies.rend(); ++i) {
      if (i->held.shape == shape_scratch) {
        it = std::prev(i.base());
        break;
      }
    }
    if (it == idle_easies.end()) {
      it = std::prev(idle_easies.end());
      curl_easy_reset(it->easy);
      it->held.clear();
    }
    t.easy = it->easy;
    t.easy_held = std::move(it->held);
    idle_easies.erase(it);
  }

  // The header list for a request's fields. Requests of one client mostly
  // send the same fields, so the last list built is kept and shared by every
  // request that sends the same ones; null when libcurl cannot build it.
  std::shared_ptr<curl_slist> header_list_for(const HeaderMap& headers, bool posts_fields) {
    if (last_list && last_list_posts_fields == posts_fields && last_list_fields == headers.entries()) return last_list;
    curl_slist* list = nullptr;
    bool ok = true;
    const auto add = [&](const char* line) {
      if (curl_slist* next = curl_slist_append(list, line)) {
        list = next;
      } else {
        ok = false;
      }
    };
    std::string line;
    for (const auto& [name, value] : headers) {
      line.assign(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      add(line.c_str());
    }
    add("Expect:");  // no 100-continue round trip for large bodies
    if (posts_fields && !headers.contains("content-type")) add("Content-Type:");  // not libcurl's form type
    std::shared_ptr<curl_slist> shared(list, [](curl_slist* l) { curl_slist_free_all(l); });
    if (!ok) return nullptr;
    last_list = shared;
    last_list_fields = headers.entries();
    last_list_posts_fields = posts_fields;
    return shared;
  }

  // The options every request of this client sets alike, kept by an easy
  // handle from one request to the next.
  bool configure_fixed(CURL* e, const ClientConfig& cfg) {
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    const auto no_string = static_cast<const char*>(nullptr);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.options.connect_timeout.count()));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_WRITEFUNCTION, &Impl::on_write);
    set(CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!cfg.trust.uses_system_roots()) {
      const char* file = cfg.trust.ca_file ? cfg.trust.ca_file->c_str() : no_string;
      const char* dir = cfg.trust.ca_dir ? cfg.trust.ca_dir->c_str() : no_string;
      set(CURLOPT_CAINFO, file);
      set(CURLOPT_CAPATH, dir);
      set(CURLOPT_PROXY_CAINFO, file);
      set(CURLOPT_PROXY_CAPATH, dir);
    }
    return ok;
  }

  bool configure(Transfer& t) {
    CURL* e = t.easy;
    const ClientConfig& cfg = t.client->config;
    const Hop& h = t.hop;
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    t.error_buffer[0] = '\0';
    shape_of(h, shape_scratch);
    // A transfer's handle holds this hop's shape or none: acquire_easy and
    // restart reset every other.
    const bool primed = t.easy_held.shape == shape_scratch;
    // Per request: where the transfer's callbacks write, the URL and the
    // proxy for its host (unless the handle holds them from its last request:
    // libcurl copies every string it is given), the method's options and the
    // header list.
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
    const bool same_url = primed && t.easy_held.url == h.target.url;
    if (!same_url) {
      set(CURLOPT_URL, h.target.url.c_str());
      // Our proxy rules, not libcurl's: an empty proxy turns its own lookup
      // off, an empty no-proxy list its reading of NO_PROXY.
      const auto proxy = cfg.proxies.proxy_for(h.target.scheme, h.target.host);
      set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    }
    if (!primed) ok = ok && configure_fixed(e, cfg);
    bool posts_fields = false;
    if (h.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (h.method == "GET" && !h.body) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (h.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.body->size()));
        set(CURLOPT_POSTFIELDS, h.body->data());
        posts_fields = true;
      } else if (h.method == "POST" || h.method == "PUT" || h.method == "PATCH") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        set(CURLOPT_POSTFIELDS, "");
        posts_fields = true;
      }
      if (h.method != "POST") set(CURLOPT_CUSTOMREQUEST, h.method.c_str());
    }
    t.header_list = header_list_for(h.headers, posts_fields);
    set(CURLOPT_HTTPHEADER, t.header_list.get());
    ok = ok && t.header_list != nullptr;
    if (ok) {
      t.easy_held.shape = shape_scratch;
      if (!same_url) t.easy_held.url = h.target.url;
    }
    return ok;
  }

  void abort(const std::shared_ptr<Transfer>& t) {
    t->aborted = true;
    if (!t->attached) return;
    detach(*t);
    if (t->body) t->body->finish(HttpError::body("transfer aborted"));
    if (!t->delivered) hand_over(*t, fail(HttpError::cancelled()));
    release(*t);
    trim_idle();
  }

  void resume(const std::shared_ptr<Transfer>& t) {
    if (closed || !t->attached || t->aborted) return;
    // Re-enters the write callback synchronously with the held chunk; no
    // lock of ours is held here.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    process();
  }

  void close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    settle.cancel();
    deadline.reset();
    for (auto& [fd, state] : sockets) forget(*state);
    sockets.clear();
    for (auto& t : active) {
      curl_multi_remove_handle(multi, t->easy);
      release(*t);
    }
    active.clear();
    for (const IdleEasy& idle : idle_easies) curl_easy_cleanup(idle.easy);
    idle_easies.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  Driver& owner;
  // The driver's worker: its single-threaded io_context serialises every
  // call on the multi handle, as a strand would.
  asio::io_context& ctx;
  rt::detail::ContextExecutor ex;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
  // The attached transfers, in no order (see Transfer::active_index).
  std::vector<std::shared_ptr<Transfer>> active;
  // Transfers whose headers came in this round, and the round being delivered.
  std::vector<std::shared_ptr<Transfer>> ready;
  std::vector<std::shared_ptr<Transfer>> delivering;
  struct IdleEasy {
    CURL* easy;
    EasyHeld held;  // as Transfer::easy_held
  };
  std::vector<IdleEasy> idle_easies;
  std::string shape_scratch;
  // header_list_for's last list and what it was built from.
  std::shared_ptr<curl_slist> last_list;
  std::vector<HeaderMap::Entry> last_list_fields;
  bool last_list_posts_fields = false;
  // The sockets opened by on_open_socket and not known to be closed.
  std::unordered_map<curl_socket_t, SocketId> managed;
  std::vector<curl_socket_t> opened;  // opened since process() last checked them
  const std::size_t idle_limit;  // idle connections kept for reuse
  // The most transfers attached at once in this window and the one before.
  std::chrono::steady_clock::time_point window_start;
  std::size_t window_peak = 0;
  std::size_t previous_peak = 0;
  asio::steady_timer settle;  // trim_idle's wait
  bool settle_armed = false;
  std::optional<std::chrono::steady_clock::time_point> quiet_since;  // no transfer attached since
  std::optional<std::chrono::steady_clock::time_point> deadline;  // libcurl's timer
  bool timer_armed = false;
  bool timeout_queued = false;
  bool attaching = false;  // inside a top-level attach(), which runs a queued timeout itself
  bool closed = false;
};

Driver::Driver(asio::io_context& ctx, std::size_t idle_limit)
    : impl_(std::make_unique<Impl>(*this, ctx, idle_limit)) {}

Driver::~Driver() = default;

void Driver::start(std::shared_ptr<Transfer> transfer) {
  // On the driver's own worker the transfer starts at once: send() runs in
  // a task, never inside a libcurl callback (tasks are always resumed by a
  // deferred hand-over), so the call is safe there.
  if (rt::detail::current_context() == &impl_->ctx) {
    impl_->attach(transfer, true);
    return;
  }
  asio::defer(impl_->ex, [self = shared_from_this(), t = std::move(transfer)] { self->impl_->attach(t, true); });
}

void Driver::abort(std::shared_ptr<Transfer> transfer) {
  if (inherited()) return;
  asio::defer(impl_->ex, [self = shared_from_this(), t = std::move(transfer)] { self->impl_->abort(t); });
}

void Driver::resume(std::shared_ptr<Transfer> transfer) {
  if (inherited()) return;
  asio::defer(impl_->ex, [self = shared_from_this(), t = std::move(transfer)] { self->impl_->resume(t); });
}

void Driver::shutdown() {
  if (inherited()) return;
  asio::defer(impl_->ex, [self = shared_from_this()] { self->impl_->close(); });
}

}  // namespace korvel::http::detail
