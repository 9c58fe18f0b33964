// Fuzzes the loopback browser mode's guard with raw requests: an HTTP library parses the bytes and
// routes them as the browser mode's server does, the guard reading the head as that server hands
// it over, and a request may reach a route only with this server's Host and Origin and, on the
// bridge's own routes, the key.

#include "platform/http/request_guard.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"

namespace {

constexpr uint16_t port = 8123;
const std::string key(64, 'a');

// A connection whose peer sent exactly the input and reads nothing back.
class InputStream : public httplib::Stream {
 public:
  explicit InputStream(std::string_view input) : input_(input) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size());
    std::memcpy(ptr, input_.data(), n);
    input_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& remote_port) const override {
    ip = "127.0.0.1";
    remote_port = 50000;
  }
  void get_local_ip_and_port(std::string& ip, int& local_port) const override {
    ip = "127.0.0.1";
    local_port = port;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view input_;
};

// Every value of a header, in the order the request carried them.
std::vector<std::string_view> values_of(const httplib::Request& request, const char* name) {
  std::vector<std::string_view> values;
  const auto [first, last] = request.headers.equal_range(name);
  for (auto at = first; at != last; ++at) values.push_back(at->second);
  return values;
}

vm::RequestHead head_of(const httplib::Request& request) {
  vm::RequestHead head;
  head.path = request.path;
  head.hosts = values_of(request, "Host");
  head.origins = values_of(request, "Origin");
  if (const auto keys = values_of(request, "X-Valdrin-Key"); !keys.empty()) head.key_header = keys.front();
  if (const auto [first, last] = request.params.equal_range("key"); first != last)
    head.key_parameter = first->second;
  return head;
}

class GuardedServer : public httplib::Server {
 public:
  GuardedServer() : guard_(key, port) {
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      return guard_.allows(head_of(request)) ? HandlerResponse::Unhandled : HandlerResponse::Handled;
    });
    const auto reached = [this](const httplib::Request& request, httplib::Response&) { check(request); };
    Post(R"(/__bridge/invoke/([^/]+))", reached);
    Get("/__bridge/events", reached);
    Get("/__asset", reached);
    Get(R"(/.*)", reached);
  }

  void take(std::string_view input) {
    InputStream stream(input);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }

 private:
  // What every request that reached a route must have carried.
  void check(const httplib::Request& request) const {
    FUZZ_CHECK(request.get_header_value_count("Host") == 1);
    FUZZ_CHECK(request.get_header_value("Host") == "127.0.0.1:8123");
    FUZZ_CHECK(!request.has_header("Origin") ||
               request.get_header_value("Origin") == "http://127.0.0.1:8123");
    const bool bridge = request.path.starts_with("/__");
    const bool keyed = request.get_header_value("X-Valdrin-Key") == key ||
                       (request.path == "/__asset" && request.get_param_value("key") == key);
    FUZZ_CHECK(!bridge || keyed);
  }

  vm::RequestGuard guard_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GuardedServer server;
  server.take(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
