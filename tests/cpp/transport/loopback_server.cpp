// A plain HTTP/1.1 loopback server for the transport tests (adapted from
// the runtime tests' server, without TLS and proxies).
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "korvel/base/strings.h"

namespace korvel::transport::testing {

namespace {

// Every test process starts from an environment without proxy or trust
// variables: tests that need them set them themselves.
struct CleanEnvironment {
  // Runs during static initialization of clean_environment, so the variables are already gone when
  // any test body starts, and no test inherits them from the shell that launched it.
  CleanEnvironment() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    // With SIGPIPE ignored, a write to a socket the peer has already closed fails with an error
    // instead of killing the whole test process.
    signal(SIGPIPE, SIG_IGN);
  }
} clean_environment;

// Each blocking wait polls in slices of this length and checks stopping_ between slices, so a
// thread notices stop() within about one slice.
constexpr int kPollSliceMs = 20;

// Keeps the existing flags and adds O_NONBLOCK, so recv and send return EAGAIN instead of
// blocking, and the callers fall back to wait_fd, which can observe stopping_.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free ephemeral port, so parallel test processes do not collide.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof(addr);
  // Reads back the address so the assigned port can be reported to the caller.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for `events` on fd in short slices until ready or `stopping`.
bool wait_fd(int fd, short events, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, kPollSliceMs);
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
    if (r <= 0) continue;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

// Sends until the whole view is gone, trimming the view by each partial send. On EAGAIN it waits
// for writability. It returns false on stop, on a zero-byte send, or on any other error.
// MSG_NOSIGNAL suppresses SIGPIPE per call, in addition to the process-wide ignore.
bool send_all_plain(int fd, std::string_view bytes, const std::atomic<bool>& stopping) {
  while (!bytes.empty()) {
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
    return false;
  }
  return true;
}

// An unlisted code gets the generic phrase, so the status line stays well formed; for example, 418
// gives "HTTP/1.1 418 Status".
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
    case 503: return "Service Unavailable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Parses "name: value" lines of a request head into `req`.
bool parse_head(std::string_view head, Request& req) {
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // With exactly one space, find and rfind return the same index, so a line like "GET /" is
  // rejected.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(request_line.substr(sp2 + 1));
  // A head made of only a request line, with no CRLF, has no header lines to parse.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Lowercasing here is what lets header() and count() match names without regard to case.
    req.headers.emplace_back(korvel::ascii_lowercase(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

// Returns the first value stored under the lowercased name, or nullopt if none; later duplicates
// are visible only through count().
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string n = korvel::ascii_lowercase(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return std::nullopt;
}

std::size_t Request::count(std::string_view name) const {
  const std::string n = korvel::ascii_lowercase(name);
  std::size_t c = 0;
  for (const auto& [k, v] : headers) c += k == n ? 1 : 0;
  return c;
}

// Writes the caller's headers in order, then always appends content-length computed from the body;
// for example, response(204, "", {}) yields "HTTP/1.1 204 No Content\r\ncontent-length:
// 0\r\n\r\n".
std::string response(int status, std::string_view body, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Produces only the status line and headers. The handler then writes the body through chunk()
// calls and ends it with a zero-size chunk.
std::string chunked_head(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "transfer-encoding: chunked\r\n\r\n";
  return out;
}

// The size is in lowercase hex, so 26 bytes give "1a\r\n", then the data, then "\r\n". Empty data
// gives "0\r\n\r\n".
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// ---------------------------------------------------------------------------
// LoopbackServer

struct LoopbackServer::Conn final : Connection {
  // Each connection owns its fd and closes it in the destructor. Only the serving thread holds the
  // shared_ptr after accept, so the socket closes when serve() resets it.
  Conn(LoopbackServer& s, int f, std::size_t n) : server(s), fd(f), id(n) {}
  ~Conn() override { ::close(fd); }

  // Bytes read (> 0), 0 at the peer's end, -1 on failure or stop.
  long read_some(char* out, std::size_t n) {
    for (;;) {
      if (server.stopping_) return -1;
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
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const long n = read_some(tmp, sizeof(tmp));
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    Request req;
    if (!parse_head(std::string_view(buf).substr(0, head_end), req)) return std::nullopt;
    // Drops the head together with its four-byte CRLFCRLF terminator.
    buf.erase(0, head_end + 4);
    std::size_t length = 0;
    if (auto cl = req.header("content-length")) length = std::stoul(*cl);
    while (buf.size() < length) {
      const long n = read_some(tmp, sizeof(tmp));
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    // Ids come from the pre-incremented accepted_, so the first connection is 1; tests use this to
    // tell which connection carried a request.
    req.connection = id;
    return req;
  }

  bool write(std::string_view bytes) override { return send_all_plain(fd, bytes, server.stopping_); }

  // Only sets a flag; serve() checks it after the handler returns, so the current response is
  // written in full before the connection ends.
  void close_after() override { close_requested = true; }
  bool stopping() const override { return server.stopping_.load(); }
  // Uses a zero-timeout poll, so it never blocks. Hangup, error or read-hangup bits mean closed.
  // Otherwise, a one-byte peek returning 0 means an orderly shutdown, while pending request data
  // counts as still open.
  bool peer_closed() const override {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) == 0;
  }

  LoopbackServer& server;
  int fd;
  std::size_t id;
  // Holds bytes received but not yet consumed by read_request.
  std::string buf;
  bool close_requested = false;
};
// port_ is set before the acceptor thread starts, so url() works as soon as the constructor
// returns.
LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_on_loopback(4096, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

// The path is appended as given, so callers pass it with its leading slash.
std::string LoopbackServer::url(std::string_view path) const {
  return std::string("http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

// Gives each accepted connection its own thread. TCP_NODELAY keeps small responses from being held
// back by Nagle's algorithm. accepted_, open_ and threads_ change together under mu_.
void LoopbackServer::accept_loop() {
  for (;;) {
    const int fd = accept_slice(listen_fd_, stopping_);
    if (fd < 0) return;
    set_nonblocking(fd);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mu_);
    auto conn = std::make_shared<Conn>(*this, fd, ++accepted_);
    ++open_;
    threads_.emplace_back([this, conn]() mutable { serve(std::move(conn)); });
  }
}

// Each request is recorded and waiters are notified before the handler runs, so wait_for_requests
// can return while the response is still being written. The loop ends on close_after(), a
// "connection: close" header, or nullopt from read_request.
void LoopbackServer::serve(std::shared_ptr<Conn> conn) {
  while (auto req = conn->read_request()) {
    {
      std::lock_guard lock(mu_);
      received_.push_back(*req);
    }
    cv_.notify_all();
    handler_(*req, *conn);
    // The header value is compared exactly, so only lowercase "close" ends the loop; an absent
    // header compares unequal.
    if (conn->close_requested || req->header("connection") == "close") break;
  }
  conn.reset();  // closes the socket before the connection counts as gone
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_all();
}

// Counts every connection ever accepted, not the ones still open.
std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<Request> LoopbackServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// The predicate is checked under mu_ and re-evaluated on each notify from serve(); the call
// returns false if fewer than n requests have arrived when the timeout ends.
bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

// open_ drops only after a serve thread has closed its socket, so a true result means every
// accepted socket is closed.
bool LoopbackServer::wait_for_disconnects(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

// The exchange makes a second call, such as the destructor after an explicit stop(), return at
// once. The acceptor is joined first so no thread is appended afterwards. The serve threads are
// then swapped out and joined without holding mu_, because they take mu_ to record requests and
// decrement open_. The listening socket closes last.
void LoopbackServer::stop() {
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
// ForwardProxy
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(1, port);
  ::close(fd);
  return port;
}


// Polls about once a millisecond until the deadline, then checks once more after it, so a
// condition that becomes true right at the end still counts. A zero timeout does only that final
// check.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace korvel::transport::testing
