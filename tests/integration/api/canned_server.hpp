// A loopback server that answers every connection with the same bytes, or never answers at
// all; for replies the stand-in service cannot shape (raw bytes, silence on an accepted socket).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.hpp"

namespace vm::testing {

class CannedServer {
 public:
  // `reply` empty: accept and stay silent until the server goes away.
  explicit CannedServer(std::string reply) : CannedServer(std::vector<std::string>{std::move(reply)}) {}

  // One reply per connection, in order; the last one answers every later connection.
  explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    const LoopbackListener listener = listen_on_loopback();
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    for (const int c : held_) close(c);
    close(listener_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_.load(); }
  // Every request received, head and body, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      const std::string& reply_ = replies_[std::min<size_t>(connections_++, replies_.size() - 1)];
      if (reply_.empty()) {
        held_.push_back(c);
        continue;
      }
      // Read the request head, then answer and close.
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      // Then the body its Content-Length announces.
      const auto length_at = head.find("Content-Length: ");
      const size_t head_end = head.find("\r\n\r\n");
      if (length_at != std::string::npos && head_end != std::string::npos) {
        const size_t want = head_end + 4 + std::stoul(head.substr(length_at + 16));
        while (head.size() < want) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 2000) <= 0) break;
          const ssize_t n = read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<size_t>(n));
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      for (size_t sent = 0; sent < reply_.size();) {
        const ssize_t n = send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }

  std::vector<std::string> replies_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A full HTTP/1.1 reply with the given status, content type and body.
inline std::string canned_reply(int status, const std::string& content_type, const std::string& body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) reply += "Content-Type: " + content_type + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return reply;
}

}  // namespace vm::testing
