/*
 * Serves a fixed canned reply over loopback so a benchmark client measures its own cost, not the
 * server's. The constructor binds an ephemeral port, creates one epoll instance per worker and
 * starts the worker threads and one accept thread. The acceptor hands each connection to the
 * workers in turn, each worker then alone reading and answering it. Shutdown depends on
 * `stopping_` together with the listener shutdown and the 50 ms epoll timeout, which together let
 * every thread leave its loop.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::bench {

// A keep-alive HTTP/1.1 server on 127.0.0.1 for the benchmarks: one acceptor,
// a few epoll workers, TCP_NODELAY, and `reply` (a whole raw response)
// written for every request read, one write per batch of answers. It reads
// request bodies by content-length only. With `close_after_reply` it closes
// each connection once its first answer is written (the reply should say
// "connection: close"), so that every request costs the client a new
// connection. Stops and joins in the destructor.
class BenchServer {
 public:
  BenchServer(int workers, std::string reply, bool close_after_reply = false)
      : reply_(std::move(reply)), close_after_reply_(close_after_reply) {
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
    // Workers start only after every epoll fd is pushed, so `epolls_` is never resized while a
    // worker indexes it.
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(epolls_[static_cast<std::size_t>(i)]); });
    threads_.emplace_back([this] { accept_loop(); });
  }

  ~BenchServer() {
    stopping_ = true;
    // Shutting down the listener makes the blocked `accept4` fail, so the accept thread sees
    // `stopping_` and returns before the joins.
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
      // The heap `Conn` travels as the epoll user pointer. The worker that closes the fd is the
      // one that deletes it.
      ev.data.ptr = new Conn{fd, {}};
      // Round-robin assignment: with 3 workers, connections 0, 1, 2, 3 go to epolls 0, 1, 2, 0.
      epoll_ctl(epolls_[next++ % epolls_.size()], EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void work(int ep) {
    epoll_event events[256];
    char buf[65536];
    while (!stopping_) {
      // The 50 ms timeout bounds how long a worker can keep waiting after `stopping_` is set.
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
          // Only these two spellings are read, and a later match overwrites an earlier one. Any
          // other casing leaves the length at 0.
          for (const char* key : {"content-length:", "Content-Length:"}) {
            if (const auto at = head.find(key); at != std::string_view::npos) {
              length = std::strtoul(head.data() + at + std::strlen(key), nullptr, 10);
            }
          }
          // A request stays buffered until its whole body is in. For example, head_end 100 and
          // length 20 need 124 bytes.
          if (c->in.size() < head_end + 4 + length) break;
          c->in.erase(0, head_end + 4 + length);
          out += reply_;
          // In close mode, only the first complete request gets an answer. Any pipelined bytes
          // after it are dropped with the connection.
          if (close_after_reply_) break;
        }
        std::string_view rest = out;
        // The socket is non-blocking, so EAGAIN spins with a yield until the kernel takes the
        // rest. Any other failure abandons the unsent bytes.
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
        // A read that held only part of a request produces no reply, so the connection stays open
        // for the rest.
        if (close_after_reply_ && !out.empty()) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
          close(c->fd);
          delete c;
        }
      }
    }
  }

  const std::string reply_;
  const bool close_after_reply_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> epolls_;
  std::vector<std::thread> threads_;
};

}  // namespace korvel::bench
