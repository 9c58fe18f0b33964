// A cpp-httplib server of a test's own on a free loopback port, answering from a thread of its
// own for the life of the object; and one that streams a body larger than any bound at every path.
#pragma once

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_socket.hpp"

namespace vm::testing {

class LoopbackServer {
 public:
  // `routes` sets up the handlers before the server starts to listen.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Serves `size` bytes of spaces at every path, with a Content-Length or chunked, from one block
// sent over and over, and counts what it sent. Plain sockets: the tests that use it measure the
// memory of their process, and a library server copies each chunk it sends. It serves one
// connection at a time and stops once the client goes away, so a refused body costs it little.
class StreamingServer {
 public:
  // A chunked body that never ends.
  static constexpr std::uint64_t endless = std::numeric_limits<std::uint64_t>::max();

  StreamingServer(std::uint64_t size, bool announce_length) : size_(size), announce_length_(announce_length) {
    const LoopbackListener listener = listen_on_loopback();
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::uint64_t sent() const { return sent_; }

 private:
  static constexpr std::size_t block_size = 64 * 1024;

  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (read_head(c)) stream(c);
      close(c);
    }
  }

  bool read_head(int c) {
    std::string head;
    char buffer[4096];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      const ssize_t n = read(c, buffer, sizeof buffer);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return !stop_;
  }

  void stream(int c) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    head += announce_length_ ? "Content-Length: " + std::to_string(size_) + "\r\n"
                             : "Transfer-Encoding: chunked\r\n";
    if (!send_all(c, head + "\r\n")) return;
    for (std::uint64_t offset = 0; offset < size_;) {
      const std::size_t length = std::min<std::uint64_t>(block_size, size_ - offset);
      const std::string_view data = std::string_view(block_).substr(0, length);
      if (!announce_length_ && !send_all(c, chunk_head(length))) return;
      if (!send_all(c, data) || (!announce_length_ && !send_all(c, "\r\n"))) return;
      sent_ += length;
      offset += length;
    }
    if (!announce_length_) send_all(c, "0\r\n\r\n");
  }

  static std::string chunk_head(std::size_t length) {
    char hex[32];
    return std::string(hex, static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "%zx\r\n", length)));
  }

  // Waits in short slices, so the server goes as soon as it is told to or the client has gone.
  bool send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      pollfd q{c, POLLOUT, 0};
      const int ready = poll(&q, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      const ssize_t n = send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const std::uint64_t size_;
  const bool announce_length_;
  const std::string block_ = std::string(block_size, ' ');
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;  // last: it serves with the members above
};

}  // namespace vm::testing
