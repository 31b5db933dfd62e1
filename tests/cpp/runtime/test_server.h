// Real servers for the runtime tests, all on 127.0.0.1 with ephemeral ports:
// a small HTTP/1.1 server (plain or TLS; one thread per connection,
// keep-alive, TCP_NODELAY), a forward proxy (absolute-form requests and
// CONNECT tunnels), a listener whose backlog is full, and a test CA with a
// server certificate for 127.0.0.1 made with OpenSSL's API; and a way to run
// out of file descriptors for a while.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  Headers headers;  // names lower-cased, in arrival order
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection

  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// The handler's side of one connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes all bytes; false once the peer is gone or the server stops.
  virtual bool write(std::string_view bytes) = 0;
  // Closes the connection after the handler returns.
  virtual void close_after() = 0;
  // True once the server is stopping: long-running handlers return.
  virtual bool stopping() const = 0;
  // True once the client has closed its side of the connection.
  virtual bool peer_closed() const = 0;
};

using Handler = std::function<void(const Request&, Connection&)>;

// A complete response with content-length, for one write.
std::string response(int status, std::string_view body, const Headers& headers = {});
// The head of a chunked response, then chunks, then the end.
std::string chunked_head(int status, const Headers& headers = {});
std::string chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestServer {
 public:
  explicit TestServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" + path (https with TLS).
  std::string url(std::string_view path = "/") const;
  std::string origin() const { return url(""); }

  std::size_t connections() const;
  std::size_t requests() const;
  std::vector<Request> received() const;
  // Waits (bounded) until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits (bounded) until every connection thread has ended.
  bool wait_for_disconnects(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits (bounded) until no more than `n` connections are open, counting
  // those made and still waiting in the accept queue; the threads of those
  // closed are joined first, so nothing of them runs on after it returns.
  bool wait_for_open_at_most(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void stop();

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);

  Handler handler_;
  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;  // connection `id` is served by threads_[id - 1]
  std::vector<std::size_t> ended_;    // connections closed, their threads not yet joined
  std::vector<Request> received_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
};

// A forward proxy: absolute-form requests are forwarded (one per client
// connection) and CONNECT opens a tunnel. Records each request line.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  std::uint16_t port() const noexcept { return port_; }
  std::string url() const;
  std::vector<std::string> request_lines() const;
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> lines_;
};

// A listening socket that never accepts, with its accept queue filled, so a
// new connection attempt hangs in the handshake.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  std::uint16_t port() const noexcept { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A port on which nothing listens (connections are refused).
std::uint16_t closed_port();

// A test CA and a server certificate for IP 127.0.0.1 signed by it, written
// to a fresh temporary folder: ca.pem, and a hashed certificate folder for
// SSL_CERT_DIR.
struct TestPki {
  std::string folder;
  std::string ca_file;  // PEM of the CA
  std::string ca_dir;   // folder with <subject hash>.0
  TlsIdentity server;
};
const TestPki& test_pki();

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Takes every descriptor left below a soft limit of at most 1,024 but
// `left` until destroyed, which gives them back and restores the limit.
// The runtime's workers (once started) first finish what they were running.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int left = 0);
  ~DescriptorsTaken();
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Polls `done` every millisecond until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace korvel::testing
