// A cpp-httplib server of a test's own on a free loopback port, answering from a thread of its
// own for the life of the object.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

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

}  // namespace vm::testing
