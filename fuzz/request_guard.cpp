// Fuzzes the loopback browser mode's guard with raw requests: libmicrohttpd, the browser mode's own
// server library, takes the bytes from a socket, the handler reads each head as the browser mode
// does and asks the guard, and a request may pass only with this server's Host and Origin and, on
// the bridge's own routes, the key.

#include "platform/http/request_guard.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/http/request_head.hpp"

namespace {

constexpr uint16_t port = 8123;
const std::string key(64, 'a');

struct NamedValues {
  const char* name;
  std::vector<std::string_view> values;
};

// Found by the library's own walk over the head rather than by the reader that fed the guard, so
// that a fault in that reader shows here as a request that passed without what it needed.
MHD_Result note_named(void* self, MHD_ValueKind, const char* name, const char* value) {
  auto& named = *static_cast<NamedValues*>(self);
  if (strcasecmp(name, named.name) == 0) named.values.emplace_back(value ? value : "");
  return MHD_YES;
}

std::vector<std::string_view> values_of(MHD_Connection* connection, MHD_ValueKind kind, const char* name) {
  NamedValues named{name, {}};
  MHD_get_connection_values(connection, kind, &note_named, &named);
  return named.values;
}

// What every request that the guard let through must have carried.
void check_passed(MHD_Connection* connection, std::string_view path) {
  const auto hosts = values_of(connection, MHD_HEADER_KIND, "Host");
  FUZZ_CHECK(hosts.size() == 1);
  FUZZ_CHECK(hosts.front() == "127.0.0.1:8123");
  for (const auto origin : values_of(connection, MHD_HEADER_KIND, "Origin"))
    FUZZ_CHECK(origin == "http://127.0.0.1:8123");
  if (!path.starts_with("/__")) return;
  const auto header_keys = values_of(connection, MHD_HEADER_KIND, "X-Valdrin-Key");
  const auto parameter_keys = values_of(connection, MHD_GET_ARGUMENT_KIND, "key");
  const bool keyed = (!header_keys.empty() && header_keys.front() == key) ||
                     (path == "/__asset" && !parameter_keys.empty() && parameter_keys.front() == key);
  FUZZ_CHECK(keyed);
}

MHD_Result answer(MHD_Connection* connection, unsigned status) {
  MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  FUZZ_CHECK(response != nullptr);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// A server with no listening socket and no thread of its own: each input's connection is handed
// to it and it runs, pass by pass, on the fuzzer's thread until that connection has ended.
class GuardedServer {
 public:
  GuardedServer() : guard_(key, port) {
    // The browser mode's bound on a connection's memory, which decides when the library itself
    // refuses a head before any handler sees it.
    server_ = MHD_start_daemon(MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, &on_request, this,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, vm::connection_memory, MHD_OPTION_END);
    FUZZ_CHECK(server_ != nullptr);
  }
  ~GuardedServer() { MHD_stop_daemon(server_); }
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Sends the input and then ends the sending side, so that the server meets the input's end as it
  // would a client's: a request cut short ends the connection without reaching the handler.
  void take(std::string_view input) {
    std::array<int, 2> ends{};
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0);
    const int client = ends[1];
    FUZZ_CHECK(fcntl(client, F_SETFL, O_NONBLOCK) == 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(50000);
    // The server owns its end from here, and closes it when the connection ends.
    FUZZ_CHECK(MHD_add_connection(server_, ends[0], reinterpret_cast<const sockaddr*>(&peer), sizeof peer) ==
               MHD_YES);
    bool sent = false;
    do {
      if (!sent) {
        const ssize_t n = send(client, input.data(), input.size(), MSG_NOSIGNAL);
        // The server may close before it has read everything: the rest is then not wanted.
        if (n < 0 && errno != EAGAIN) input = {};
        if (n > 0) input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) {
          shutdown(client, SHUT_WR);
          sent = true;
        }
      }
      FUZZ_CHECK(MHD_run(server_) == MHD_YES);
      // The answers are read and dropped, so that a long run of requests never finds the socket full.
      std::array<char, 16384> answers;
      while (recv(client, answers.data(), answers.size(), 0) > 0) {
      }
    } while (!sent || connections() > 0);
    close(client);
  }

 private:
  unsigned connections() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(server_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    FUZZ_CHECK(info != nullptr);
    return info->num_connections;
  }

  // Called as the browser mode's handler is: once the head is in, once per piece of the body, and
  // once more at the end. The guard is asked at the head, in the order the browser mode asks it.
  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char*,
                               const char*, const char*, size_t* upload_size, void** context) {
    static char begun;
    const auto& server = *static_cast<GuardedServer*>(self);
    if (!*context) {
      *context = &begun;
      const vm::ReceivedHead head = vm::read_head(connection, url);
      if (head.too_large) return answer(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE);
      if (!server.guard_.allows(head.guarded)) return answer(connection, MHD_HTTP_FORBIDDEN);
      check_passed(connection, url);
      return MHD_YES;
    }
    if (*upload_size > 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    return answer(connection, MHD_HTTP_OK);
  }

  vm::RequestGuard guard_;
  MHD_Daemon* server_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GuardedServer server;
  server.take(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
