#include "test_server.h"

#include <arpa/inet.h>
#include <asio/post.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "korvel/base/strings.h"
#include "korvel/runtime/runtime.h"

namespace korvel::testing {

namespace {

// Every test process starts from an environment without proxy or trust
// variables: tests that need them set them themselves.
struct CleanEnvironment {
  CleanEnvironment() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    // Ignoring SIGPIPE keeps a write to a connection the peer has closed from killing the test
    // process; the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
  }
} clean_environment;

// The slice bounds how long a polling thread takes to notice stopping, and so how long stop()
// waits on it.
constexpr int kPollSliceMs = 20;

// Adds O_NONBLOCK to the existing flags; errors from fcntl are ignored.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Connections a listening socket holds established but not yet accepted
// (Linux reports the accept queue's length in tcpi_unacked for a listener).
std::size_t queued_connections(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  // A failed query counts as an empty queue.
  if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

// Binding port 0 lets the kernel pick a free port, written back through port; throws if socket,
// bind or listen fails.
int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  // SO_REUSEADDR lets the address be bound while earlier connections on it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A blocking connect; returns -1 on failure, otherwise a socket with Nagle disabled so small
// writes go out at once.
int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Waits for `events` on fd in short slices until ready or `stopping`.
bool wait_fd(int fd, short events, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, kPollSliceMs);
    // Any event counts, including error or hangup, so the caller's next read or write reports it;
    // EINTR retries.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Accepts in short slices so stop() needs no cross-thread fd operation.
int accept_slice(int listen_fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    const int r = poll(&p, 1, kPollSliceMs);
    // Timeouts and poll errors both loop, so the only exits are an accepted descriptor or
    // stopping.
    if (r <= 0) continue;
    // A failed accept, such as one that lost a race for the queued connection, also goes back to
    // polling.
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

bool send_all_plain(int fd, std::string_view bytes, const std::atomic<bool>& stopping) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial writes advance the view and
    // loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLOUT, stopping)) return false;
      continue;
    }
    // A zero-byte write or any other error gives up.
    return false;
  }
  return true;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Unlisted codes still produce a well-formed status line with this generic phrase.
    default: return "Status";
  }
}

// Parses "name: value" lines of a request head into `req`.
bool parse_head(std::string_view head, Request& req) {
  // The request line splits at its first and last space: "GET /a b HTTP/1.1" gives method GET,
  // target "/a b" and version HTTP/1.1.
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // A request line with no space, or only one, is rejected.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(request_line.substr(sp2 + 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    // Lines without a colon are skipped rather than failing the request.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are lowercased and values trimmed of spaces and tabs; repeated headers are all kept in
    // arrival order.
    req.headers.emplace_back(korvel::ascii_lowercase(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

// Matches case-insensitively, since stored names are lowercase, and returns the first of any
// repeats.
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string n = korvel::ascii_lowercase(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return std::nullopt;
}

// Counts every header with the name, so tests can check for duplicates.
std::size_t Request::count(std::string_view name) const {
  const std::string n = korvel::ascii_lowercase(name);
  std::size_t c = 0;
  for (const auto& [k, v] : headers) c += k == n ? 1 : 0;
  return c;
}

std::string response(int status, std::string_view body, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // The length is always appended from body.size(), after the caller's headers.
  out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The body follows as chunk() pieces; chunk("") yields "0\r\n\r\n", the terminating chunk.
std::string chunked_head(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "transfer-encoding: chunked\r\n\r\n";
  return out;
}

std::string chunk(std::string_view data) {
  char size[32];
  // The size is hexadecimal: chunk("hello world") starts with "b\r\n".
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// ---------------------------------------------------------------------------
// TestServer

struct TestServer::TlsContext {
  // Accepts TLS 1.2 or later; the certificate and key are parsed from in-memory PEM, and a parse
  // failure or a refused pair throws.
  explicit TlsContext(const TlsIdentity& id) : ctx(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    BIO* cert_bio = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("test TLS identity rejected");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TlsContext() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

// One accepted connection: it owns the socket and, under TLS, the SSL object, and implements the
// Connection calls a handler uses to reply.
struct TestServer::Conn final : Connection {
  Conn(TestServer& s, int f, std::size_t n) : server(s), fd(f), id(n) {}
  ~Conn() override {
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }

  // Turns a TLS want-read or want-write into a poll on the socket; any other TLS error ends the
  // operation.
  bool tls_wait(int r) {
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return wait_fd(fd, POLLIN, server.stopping_);
    if (e == SSL_ERROR_WANT_WRITE) return wait_fd(fd, POLLOUT, server.stopping_);
    return false;
  }

  bool handshake() {
    // ssl is created only for TLS servers; it stays null for plain ones, and the other methods use
    // that to choose their path.
    ssl = SSL_new(server.tls_->ctx);
    SSL_set_fd(ssl, fd);
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1) return true;
      if (!tls_wait(r)) return false;
    }
  }

  // Bytes read (> 0), 0 at the peer's end, -1 on failure or stop.
  long read_some(char* out, std::size_t n) {
    for (;;) {
      if (server.stopping_) return -1;
      if (ssl) {
        const int r = SSL_read(ssl, out, static_cast<int>(n));
        if (r > 0) return r;
        const int e = SSL_get_error(ssl, r);
        // A close_notify, or EOF with no queued TLS error, counts as the peer ending the
        // connection.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) return 0;
        if (!tls_wait(r)) return -1;
        continue;
      }
      const ssize_t r = ::recv(fd, out, n, 0);
      if (r > 0) return r;
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_fd(fd, POLLIN, server.stopping_)) return -1;
        continue;
      }
      return -1;
    }
  }

  // The next request, or nullopt at the end of the connection.
  std::optional<Request> read_request() {
    char tmp[16384];
    std::size_t head_end;
    // Reads until the blank line ending the head; buf keeps bytes past one request for the next
    // call, so pipelined requests are served in turn.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const long n = read_some(tmp, sizeof(tmp));
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    Request req;
    if (!parse_head(std::string_view(buf).substr(0, head_end), req)) return std::nullopt;
    // The head and its four terminating bytes are dropped, leaving any body bytes at the front of
    // buf.
    buf.erase(0, head_end + 4);
    std::size_t length = 0;
    // Without content-length the body is taken as empty.
    if (auto cl = req.header("content-length")) length = std::stoul(*cl);
    // Bytes past the body stay in buf as the start of the next request.
    while (buf.size() < length) {
      const long n = read_some(tmp, sizeof(tmp));
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    // The connection id lets tests tell which connection carried each request.
    req.connection = id;
    return req;
  }

  bool write(std::string_view bytes) override {
    if (!ssl) return send_all_plain(fd, bytes, server.stopping_);
    while (!bytes.empty()) {
      const int r = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (!tls_wait(r)) return false;
    }
    return true;
  }

  // Only marks the connection; serve() closes it after the handler returns.
  void close_after() override { close_requested = true; }
  bool stopping() const override { return server.stopping_.load(); }
  // A zero-timeout check: POLLRDHUP, hangup or error means closed, and a plain socket whose peek
  // reads zero bytes is at EOF; under TLS, raw bytes would be TLS records, so only the flags
  // count.
  bool peer_closed() const override {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return !ssl && ::recv(fd, &c, 1, MSG_PEEK) == 0;
  }

  TestServer& server;
  int fd;
  std::size_t id;
  SSL* ssl = nullptr;
  std::string buf;
  bool close_requested = false;
};

TestServer::TestServer(Handler handler, std::optional<TlsIdentity> tls) : handler_(std::move(handler)) {
  // The TLS context is built before the acceptor thread starts, since serve() reads tls_.
  if (tls) tls_ = std::make_unique<TlsContext>(*tls);
  listen_fd_ = listen_on_loopback(4096, port_);
  // The listener is non-blocking so the accept made under the lock never waits.
  set_nonblocking(listen_fd_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

std::string TestServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) <= 0) continue;
    // Taken off the queue and counted in one step under the lock, so that
    // wait_for_open_at_most never sees a connection neither queued nor
    // open (the listening socket is non-blocking: the lock is never held
    // waiting).
    std::unique_lock lock(mu_);
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const bool shortage = errno == EMFILE || errno == ENFILE;
      lock.unlock();
      // A test holding every descriptor: the queue stays readable, so wait
      // a little rather than spin on it.
      if (shortage) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Ids start at 1 and are assigned under the same lock as the emplace below, so threads_[id -
    // 1] is always connection id's thread, which wait_for_open_at_most relies on.
    auto conn = std::make_shared<Conn>(*this, fd, ++accepted_);
    ++open_;
    threads_.emplace_back([this, conn]() mutable { serve(std::move(conn)); });
  }
}

void TestServer::serve(std::shared_ptr<Conn> conn) {
  // Plain connections skip the handshake; a failed handshake goes straight to cleanup.
  if (!tls_ || conn->handshake()) {
    while (auto req = conn->read_request()) {
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so wait_for_requests can return while
        // the handler is still replying.
        received_.push_back(*req);
      }
      cv_.notify_all();
      handler_(*req, *conn);
      // The connection ends after this request if the handler asked or the client sent connection:
      // close.
      if (conn->close_requested || req->header("connection") == "close") break;
    }
  }
  const std::size_t id = conn->id;
  conn.reset();  // closes the socket before the connection counts as gone
  {
    std::lock_guard lock(mu_);
    --open_;
    // ended_ lists connections whose threads wait_for_open_at_most may join.
    ended_.push_back(id);
  }
  cv_.notify_all();
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t TestServer::requests() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<Request> TestServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Compares against the total received so far, including requests from earlier in the test.
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool TestServer::wait_for_disconnects(std::chrono::milliseconds timeout) {
  return wait_for_open_at_most(0, timeout);
}

bool TestServer::wait_for_open_at_most(std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    // A connection made but still in the accept queue holds no descriptor
    // yet, but will: it counts as open. The acceptor moves one from the
    // queue to open_ under the lock, so the sum only falls as connections
    // close, and each close notifies.
    if (!cv_.wait_for(lock, timeout, [&] { return open_ + queued_connections(listen_fd_) <= n; })) return false;
    for (const std::size_t id : ended_) {
      // Moving out leaves an empty thread in place so later ids still index their own threads;
      // stop() skips these as unjoinable.
      if (id <= threads_.size()) ended.push_back(std::move(threads_[id - 1]));  // none after stop()
    }
    ended_.clear();
  }
  // A closed connection's thread still ends after the count (with
  // UndefinedBehaviorSanitizer, the first to end checks its type with a
  // pipe, which a test that then takes every descriptor would starve).
  for (std::thread& t : ended) t.join();
  return true;
}

void TestServer::stop() {
  // exchange makes any later call a no-op, so the destructor after an explicit stop() does
  // nothing.
  if (stopping_.exchange(true)) return;
  // The acceptor is joined first so no thread is added to threads_ after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();  // not those wait_for_open_at_most joined
  }
  ::close(listen_fd_);
}

// ---------------------------------------------------------------------------
// ForwardProxy

ForwardProxy::ForwardProxy() {
  // The proxy's listener stays blocking; accept_slice polls before each accept.
  listen_fd_ = listen_on_loopback(1024, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() { stop(); }

std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ForwardProxy::request_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void ForwardProxy::accept_loop() {
  for (;;) {
    const int fd = accept_slice(listen_fd_, stopping_);
    // -1 only once stopping is set, which ends the loop.
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ForwardProxy::serve(int client) {
  set_nonblocking(client);
  std::string buf;
  char tmp[16384];
  int upstream = -1;
  // Every exit path closes the client and any upstream socket through this.
  const auto finish = [&] {
    ::close(client);
    if (upstream >= 0) ::close(upstream);
  };
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_fd(client, POLLIN, stopping_)) return finish();
    const ssize_t n = ::recv(client, tmp, sizeof(tmp), 0);
    if (n <= 0) {
      // EAGAIN or EINTR retries; EOF or any other error closes the client.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return finish();
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  Request req;
  if (!parse_head(std::string_view(buf).substr(0, head_end), req)) return finish();
  // Bytes already read past the head are forwarded upstream unchanged.
  std::string rest = buf.substr(head_end + 4);
  {
    std::lock_guard lock(mu_);
    lines_.push_back(req.method + " " + req.target);
  }
  // Only 127.0.0.1 is ever reached through this proxy.
  std::string authority;
  std::string path = "/";
  if (req.method == "CONNECT") {
    authority = req.target;
  } else {
    constexpr std::string_view scheme = "http://";
    // Any other absolute form is dropped without a reply.
    if (!std::string_view(req.target).starts_with(scheme)) return finish();
    const std::string after = req.target.substr(scheme.size());
    const auto slash = after.find('/');
    authority = after.substr(0, slash);
    if (slash != std::string::npos) path = after.substr(slash);
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos || authority.substr(0, colon) != "127.0.0.1") {
    send_all_plain(client, response(502, "bad target"), stopping_);
    return finish();
  }
  upstream = connect_loopback(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
  if (upstream < 0) {
    send_all_plain(client, response(502, "connect failed"), stopping_);
    return finish();
  }
  set_nonblocking(upstream);
  if (req.method == "CONNECT") {
    if (!send_all_plain(client, "HTTP/1.1 200 Connection established\r\n\r\n", stopping_)) return finish();
    // For CONNECT the client gets 200 first, then bytes it sent after its head go to the upstream.
    if (!rest.empty() && !send_all_plain(upstream, rest, stopping_)) return finish();
  } else {
    // The request is rewritten to origin form without hop-by-hop headers, and connection: close
    // makes the upstream end after one response so the relay below finishes.
    std::string head = req.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : req.headers) {
      if (k == "proxy-connection" || k == "connection" || k == "keep-alive") continue;
      head += k + ": " + v + "\r\n";
    }
    head += "connection: close\r\n\r\n";
    if (!send_all_plain(upstream, head + rest, stopping_)) return finish();
  }
  // Relay both ways until either side ends.
  while (!stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    const int r = poll(p, 2, kPollSliceMs);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hangup or error with no data makes recv return 0 or -1, which ends the relay.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, tmp, sizeof(tmp), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Data read from one side is written whole to the other; EOF or a failed write on either
      // side stops both directions.
      if (n <= 0 || !send_all_plain(p[1 - i].fd, std::string_view(tmp, static_cast<std::size_t>(n)), stopping_)) {
        done = true;
      }
    }
    if (done) break;
  }
  finish();
}

void ForwardProxy::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

// ---------------------------------------------------------------------------
// FullBacklogListener and closed_port

FullBacklogListener::FullBacklogListener() {
  listen_fd_ = listen_on_loopback(0, port_);
  // With a backlog of 0 one established connection fills the accept queue;
  // two more attempts sit in the handshake. A new attempt's SYN is dropped.
  const int first = connect_loopback(port_);
  if (first >= 0) fillers_.push_back(first);
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so connect returns at once while the attempt waits in the handshake; its
    // result is ignored.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers_.push_back(fd);
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  // Binding then closing gives a port that was free a moment ago, with nothing listening on it
  // afterwards.
  const int fd = listen_on_loopback(1, port);
  ::close(fd);
  return port;
}

// ---------------------------------------------------------------------------
// Test PKI

namespace {

// Serialises through a memory BIO and copies its contents out before freeing it.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The context supplies issuer and subject, so values such as "hash" and "keyid:always" resolve
  // against those certificates.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  // Version field 2 is X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  // For a self-signed CA the certificate is its own issuer when extensions are derived.
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

struct PkiHolder {
  PkiHolder() {
    // mkdtemp replaces the trailing XXXXXX in place, creating a fresh directory.
    char folder[] = "/tmp/korvel-pki-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    pki.folder = folder;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "korvel test CA", 1, nullptr, ca_key, true);
    X509* server = make_cert(server_key, "127.0.0.1", 2, ca, ca_key, false);
    const std::string ca_pem = pem_of(ca);
    pki.server.cert_pem = pem_of(server);
    pki.server.key_pem = pem_of(server_key);
    pki.ca_file = pki.folder + "/ca.pem";
    std::ofstream(pki.ca_file) << ca_pem;
    pki.ca_dir = pki.folder + "/certs";
    std::filesystem::create_directory(pki.ca_dir);
    char hashed[32];
    // The CA is also stored as "<subject hash>.0", the file name OpenSSL's directory lookup
    // expects, so both a CA file and a CA directory can be tested.
    std::snprintf(hashed, sizeof(hashed), "%08lx.0", X509_subject_name_hash(ca));
    std::ofstream(pki.ca_dir + "/" + hashed) << ca_pem;
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
  }
  ~PkiHolder() {
    std::error_code ec;
    // Errors are ignored so cleanup at exit never throws.
    std::filesystem::remove_all(pki.folder, ec);
  }
  TestPki pki;
};

}  // namespace

const TestPki& test_pki() {
  // Built once on first use, so every test shares one CA and server identity per process.
  static PkiHolder holder;
  return holder.pki;
}

// ---------------------------------------------------------------------------
// Helpers

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The previous value is saved, or its absence noted, for the destructor to restore.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

namespace {

// Once the runtime has started, waits until each worker has finished the
// handler it was running and then what that one posted: a call that has
// just woken its caller frees what it held from its completion handler.
// With UndefinedBehaviorSanitizer, the first object of a type freed there
// is checked with a pipe, which finds no descriptor once they are taken
// and reports a false fault.
void settle_workers() {
  if (!rt::runtime_started()) return;
  const unsigned workers = rt::worker_count();
  for (int round = 0; round < 2; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    unsigned passed = 0;
    // From outside the runtime, executor() gives each worker in turn.
    for (unsigned i = 0; i < workers; ++i) {
      // The wait below keeps mu, cv and passed alive until every posted handler has run.
      asio::post(rt::executor(), [&] {
        std::lock_guard lock(mu);
        ++passed;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return passed == workers; });
  }
}

}  // namespace

// Settles the workers, lowers the soft descriptor limit to at most 1024, opens /dev/null until
// open fails, then closes up to left of them so exactly that many stay free.
DescriptorsTaken::DescriptorsTaken(int left) {
  settle_workers();
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit lowered = saved_;
  // The cap bounds how many descriptors must be opened to exhaust the limit.
  lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  for (; left > 0 && !taken_.empty(); --left) {
    ::close(taken_.back());
    taken_.pop_back();
  }
}

DescriptorsTaken::~DescriptorsTaken() {
  // Closing the taken descriptors before restoring the limit returns the process to its earlier
  // state.
  for (const int fd : taken_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

// Polls every millisecond and checks once more after the deadline, so a condition that turns true
// just as time runs out still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace korvel::testing
