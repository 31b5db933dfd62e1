// A bare TCP server on 127.0.0.1 for hostile-upstream tests: each accepted
// connection gets its own thread running the test's handler on the socket
// itself, so a handler can refuse to read, reset the connection, stall, or
// write bytes that are no valid HTTP. The handler is called again on the
// same connection while it returns true (keep-alive); the socket is closed
// when it returns false.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel::codecs::testing {

class RawServer {
 public:
  using Handler = std::function<bool(int fd)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  bool stopping() const noexcept { return stopping_; }
  std::size_t connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  // Requests read whole by read_request, and the last of them.
  std::size_t requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::string last_request() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_request_;
  }
  // Connections whose handler is still running.
  std::size_t open_connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_.size();
  }

  // ---- helpers for handlers ----

  // Reads one request (head and a content-length body); nullopt when the
  // peer closes first or the server stops. Returns the head and body.
  std::optional<std::string> read_request(int fd) const {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          head_end += 4;
          std::string lower = data.substr(0, head_end);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          const auto at = lower.find("\r\ncontent-length:");
          need = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + need) {
        std::lock_guard<std::mutex> lock(mu_);
        ++requests_;
        last_request_ = data;
        return data;
      }
      if (!wait_readable(fd)) return std::nullopt;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Writes all bytes; false once the peer is gone or the server stops.
  bool write_all(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 20);
      if (stopping_) return false;
      if (ready <= 0) continue;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits, reading and dropping whatever arrives, until the peer closes
  // (true) or the server stops or `limit` passes (false).
  bool wait_peer_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // Makes the close after the handler returns a TCP reset.
  static void reset_on_close(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }

 private:
  bool wait_readable(int fd) const {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (stopping_) return false;
      if (ready > 0) return true;
    }
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      open_.insert(fd);
      threads_.emplace_back([this, fd] {
        while (!stopping_ && handler_(fd)) {
        }
        {
          std::lock_guard<std::mutex> inner(mu_);
          open_.erase(fd);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::size_t accepted_ = 0;
  mutable std::size_t requests_ = 0;
  mutable std::string last_request_;
};

}  // namespace korvel::codecs::testing
