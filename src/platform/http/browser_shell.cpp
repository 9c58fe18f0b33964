// The browser-mode shell: routes of the loopback server, the hand-over of each command call to
// the main thread, and the shell services that a browser page can stand in for.

#include "platform/http/browser_shell.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/unique_fd.hpp"
#include "json/args.hpp"
#include "platform/http/parked_connection.hpp"
#include "platform/http/request_head.hpp"
#include "platform/json_text.hpp"
#include "system/self_restart.hpp"

namespace vm {
namespace {

constexpr size_t largest_body = 64 * 1024 * 1024;
constexpr const char* invoke_prefix = "/__bridge/invoke/";

// As many connections as idle pages or a crowd of slow clients may want, while the program's own
// files keep half the soft limit of open files, or own_files where that is fewer, to spare.
constexpr unsigned connections_within(rlim_t open_files) {
  const rlim_t spare = std::min<rlim_t>(open_files / 2, BrowserShell::own_files);
  return static_cast<unsigned>(std::clamp<rlim_t>(open_files - spare, 16, BrowserShell::most_connections));
}
// The limit start-up raises to is the lowest that holds them all.
static_assert(connections_within(BrowserShell::wanted_open_files) == BrowserShell::most_connections);
static_assert(connections_within(BrowserShell::wanted_open_files - 1) < BrowserShell::most_connections);

unsigned connection_limit() {
  rlimit open_files{};
  if (getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_cur == RLIM_INFINITY)
    return BrowserShell::most_connections;
  return connections_within(open_files.rlim_cur);
}

// Only SO_REUSEADDR, never SO_REUSEPORT, which would let a second process share the port; closed
// on exec, so a restarted program can listen on it again. -1, with errno, on failure.
int listen_on_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A page that opens its connections at once must not see one wait for a SYN retry.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether `fd` names the file that `kept` names. While `kept` holds a file open, no other file
// can share its identity, so another file opened at `fd`'s number is never taken for it.
bool names_same_file(int fd, int kept) {
  struct stat a {};
  struct stat b {};
  return fstat(fd, &a) == 0 && fstat(kept, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// The response takes a copy of the bytes.
bool respond(MHD_Connection* connection, int status, std::string_view body, const char* content_type,
             std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return false;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value);
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

bool answer(MHD_Connection* connection, int status, const nlohmann::ordered_json& body,
            std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  return respond(connection, status, page_json_text(body), "application/json", headers);
}

int status_of(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::value:
      return 200;
    case Reply::Kind::handler_error:
      return 422;
    case Reply::Kind::argument_error:
      return 400;
    case Reply::Kind::not_found:
      return 404;
  }
  return 500;
}

}  // namespace

// A command call waiting, its connection suspended, for the reply from the main thread.
class BrowserShell::Call : public ParkedConnection<std::optional<Reply>> {
 public:
  using ParkedConnection::ParkedConnection;
};

// One request from its head to its end.
struct BrowserShell::Request {
  enum class Route { none, invoke, minimize, close, events, asset, page };
  Route route = Route::none;
  std::string body;
  bool body_too_large = false;
  std::shared_ptr<Call> call;
};

struct BrowserShell::Callbacks {
  // Called once the head is in, once per piece of the body, and then until an answer is queued.
  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                               const char*, const char* upload, size_t* upload_size, void** context) {
    auto& shell = *static_cast<BrowserShell*>(self);
    if (!*context) {
      // From here on_completed() owns it: the server calls that for every request it handed over.
      auto* request = std::make_unique<Request>().release();
      *context = request;
      return shell.begin(connection, url, method, *request) ? MHD_YES : MHD_NO;
    }
    auto& request = *static_cast<Request*>(*context);
    if (*upload_size > 0) {
      if (request.route == Request::Route::invoke && !request.body_too_large) {
        if (request.body.size() + *upload_size > largest_body) {
          // Read on to the end without keeping it, so that the answer can be the status.
          request.body_too_large = true;
          request.body = std::string();
        } else {
          request.body.append(upload, *upload_size);
        }
      }
      *upload_size = 0;
      return MHD_YES;
    }
    return shell.finish(connection, url, request) ? MHD_YES : MHD_NO;
  }

  static void on_completed(void* self, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    if (!*context) return;
    const std::unique_ptr<Request> request(static_cast<Request*>(*context));
    *context = nullptr;
    static_cast<BrowserShell*>(self)->end(*request);
  }
};

BrowserShell::BrowserShell(BrowserShellOptions options)
    : options_(std::move(options)),
      events_(EventStream::Options{.heartbeat = options_.heartbeat, .backlog = 4096}) {}

BrowserShell::~BrowserShell() { stop_server(); }

int BrowserShell::run(std::function<void()> ready) { return loop_.run(std::move(ready)); }

void BrowserShell::quit() { loop_.quit(); }

void BrowserShell::post(std::function<void()> work) { loop_.post(std::move(work)); }

void BrowserShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  events_.publish(event, payload);
}

void BrowserShell::pick_folder(const std::string&, const std::optional<std::filesystem::path>&,
                               std::function<void(std::optional<std::filesystem::path>)> done) {
  // A browser page has no way to hand back a local folder; the page offers the path as text.
  loop_.post([done = std::move(done)] { done(std::nullopt); });
}

Result<void> BrowserShell::notify(const std::string& title, const std::string& body) {
  // No desktop notification from here; the line keeps the news for whoever runs the program.
  fmt::print(stderr, "notification: {}: {}\n", title, body);
  return {};
}

Result<void> BrowserShell::set_progress(std::optional<int> percent) {
  progress_.with([&](auto& p) { p = percent; });
  return {};
}

void BrowserShell::restart() {
  const std::string reason = restart_self(options_.arguments);
  fmt::print(stderr, "cannot restart: {}\n", reason);
}

void BrowserShell::serve(const Dispatcher& dispatcher) {
  dispatcher_ = &dispatcher;
  auto key = draw_bridge_key();
  if (!key) {
    fmt::print(stderr, "{}\n", key.error());
    loop_.quit(1);
    return;
  }
  key_ = std::move(*key);

  if (!options_.data_dir.empty()) {
    // Without it the page only misses its cover images; the asset route then finds nothing.
    auto scope = AssetScope::open(options_.data_dir);
    if (scope) assets_.emplace(std::move(*scope));
  }

  UniqueFd listening(listen_on_loopback(options_.port));
  if (listening.get() < 0) {
    fmt::print(stderr, "cannot listen on 127.0.0.1:{}: {}\n", options_.port, std::strerror(errno));
    loop_.quit(1);
    return;
  }
  port_ = local_port(listening.get());
  guard_.emplace(key_, port_);

  // When it cannot start, libmicrohttpd (0.9.75) closes the socket handed to it on some paths (its
  // thread or a lock that cannot start) and not on others (an option it refuses, its wake-up
  // channel or epoll set that cannot be made). A second descriptor keeps the socket alive through
  // the call, so that afterwards the number handed over is closed here only while it still names
  // the socket: once the library has closed it, another thread may have that number for its own.
  const UniqueFd kept(fcntl(listening.get(), F_DUPFD_CLOEXEC, 0));
  if (kept.get() < 0) {
    fmt::print(stderr, "cannot start the loopback server on 127.0.0.1:{}: {}\n", port_, std::strerror(errno));
    loop_.quit(1);
    return;
  }
  const int handed = listening.release();
  // One thread polls every connection, so a connection that sends nothing holds none; a call or
  // a stream waiting for the main thread is suspended until its reply or event arrives.
  server_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0,
                             nullptr, nullptr, &Callbacks::on_request, this, MHD_OPTION_LISTEN_SOCKET, handed,
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
                             MHD_OPTION_CONNECTION_LIMIT, connection_limit(), MHD_OPTION_CONNECTION_TIMEOUT,
                             static_cast<unsigned>(options_.silence_timeout.count()),
                             MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::on_completed, this, MHD_OPTION_END);
  if (!server_) {
    // The library leaves errno as its thread or socket start left it.
    const int error = errno;
    if (names_same_file(handed, kept.get())) ::close(handed);
    fmt::print(stderr, "cannot start the loopback server on 127.0.0.1:{}: {}\n", port_, std::strerror(error));
    loop_.quit(1);
    return;
  }
  // From here the server owns `handed` and closes it when it stops.
  try {
    heart_ = std::thread([this] { beat_hearts(); });
  } catch (const std::system_error& e) {
    fmt::print(stderr, "cannot start the event stream's heartbeat: {}\n", e.what());
    stop_server();
    loop_.quit(1);
    return;
  }
  fmt::print(options_.announce_to, "Valdrin Manager is listening on http://127.0.0.1:{}/#{}\n", port_, key_);
  std::fflush(options_.announce_to);
}

bool BrowserShell::begin(MHD_Connection* connection, std::string_view url, std::string_view method,
                         Request& request) {
  const ReceivedHead head = read_head(connection, url);
  if (head.too_large)
    return answer(connection, 431, "the request head is larger than 64 KiB or has more than 100 lines",
                  {{MHD_HTTP_HEADER_CONNECTION, "close"}});
  if (!guard_->allows(head.guarded)) return answer(connection, 403, "forbidden");

  using enum Request::Route;
  const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
  if (method == MHD_HTTP_METHOD_POST) {
    if (url.starts_with(invoke_prefix) && url.size() > std::strlen(invoke_prefix) &&
        url.find('/', std::strlen(invoke_prefix)) == std::string_view::npos) {
      request.route = invoke;
      if (head.content_length > largest_body)
        return answer(connection, 413, "the request body is larger than 64 MiB");
    } else if (url == "/__bridge/window/minimize") {
      request.route = minimize;
    } else if (url == "/__bridge/window/close") {
      request.route = close;
    }
  } else if (get) {
    request.route = url == "/__bridge/events" ? events : url == "/__asset" ? asset : page;
  }
  // The answer waits for the body.
  return true;
}

bool BrowserShell::finish(MHD_Connection* connection, std::string_view url, Request& request) {
  using enum Request::Route;
  switch (request.route) {
    case invoke:
      if (request.body_too_large) return answer(connection, 413, "the request body is larger than 64 MiB");
      return this->invoke(connection, url, request);
    case minimize:
      // A browser window cannot be minimized by its page, so minimize succeeds and does nothing.
      return answer(connection, 200, nullptr);
    case close:
      // Closing ends the program, as closing the desktop window does; end() quits once the
      // answer is out, so the page learns that its close went through.
      return answer(connection, 200, nullptr);
    case events: {
      MHD_Response* stream = events_.attach(connection);
      if (!stream) return answer(connection, 503, "the program is shutting down");
      const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, stream);
      MHD_destroy_response(stream);
      return queued == MHD_YES;
    }
    case asset:
      return serve_asset(connection);
    case page:
      return serve_page(connection, url);
    case none:
      break;
  }
  return answer(connection, 404, "not found");
}

bool BrowserShell::invoke(MHD_Connection* connection, std::string_view url, Request& request) {
  if (!request.call) {
    std::string name(url.substr(std::strlen(invoke_prefix)));
    // A call without arguments may come with no body at all.
    auto args = request.body.empty() ? Result<json>(json::object()) : parse_arguments(request.body);
    request.body = std::string();
    if (!args)
      return answer(connection, 400, fmt::format("invalid args for command `{}`: {}", name, args.error()));
    auto call = std::make_shared<Call>(connection);
    const bool open = calls_.with([&](Calls& calls) {
      if (calls.closed) return false;
      calls.list.push_back(call);
      return true;
    });
    if (!open) return answer(connection, 503, "the program is shutting down");
    request.call = call;
    loop_.post([this, name = std::move(name), args = std::move(*args), call]() mutable {
      dispatcher_->dispatch(name, std::move(args), [call](Reply r) {
        call->give([&](std::optional<Reply>& reply) {
          // A second answer to one call has nowhere to go.
          if (reply) return false;
          reply = std::move(r);
          return true;
        });
      });
    });
  }
  std::optional<Reply> reply;
  const bool ready = request.call->take_or_park([&](std::optional<Reply>& waiting, bool closed) {
    if (waiting) reply = std::move(*waiting);
    return waiting || closed;
  });
  // Until the reply comes, the connection is suspended and this is called again then.
  if (!ready) return true;
  if (!reply) return answer(connection, 503, "the program is shutting down");
  return answer(connection, status_of(reply->kind), reply->body);
}

bool BrowserShell::serve_asset(MHD_Connection* connection) const {
  if (!assets_) return answer(connection, 404, "not found");
  const AssetLoad asset = assets_->load(std::filesystem::path(std::string(query_value(connection, "path"))));
  switch (asset.status) {
    case AssetLoad::Status::refused:
      return answer(connection, 403, "forbidden");
    case AssetLoad::Status::not_found:
      return answer(connection, 404, "not found");
    case AssetLoad::Status::ok:
      break;
  }
  // A file opened on its own (an SVG, say) must not run script with the page's rights.
  return respond(connection, 200, asset.bytes, std::string(asset.content_type).c_str(),
                 {{"X-Content-Type-Options", "nosniff"},
                  {"Content-Security-Policy",
                   "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox"}});
}

bool BrowserShell::serve_page(MHD_Connection* connection, std::string_view url) const {
  const auto file = options_.page_files ? options_.page_files(url) : std::nullopt;
  if (!file) return answer(connection, 404, "not found");
  return respond(connection, 200, file->bytes, std::string(file->content_type).c_str(),
                 {{"X-Content-Type-Options", "nosniff"}});
}

void BrowserShell::end(Request& request) {
  if (request.call) calls_.with([&](Calls& calls) { std::erase(calls.list, request.call); });
  if (request.route == Request::Route::close) loop_.quit();
}

void BrowserShell::beat_hearts() {
  std::unique_lock lock(heart_mutex_);
  while (!heart_stop_.wait_for(lock, options_.slice, [&] { return stopping_.load(); })) {
    lock.unlock();
    events_.probe_quiet_listeners();
    lock.lock();
  }
}

void BrowserShell::stop_server() {
  {
    std::lock_guard lock(heart_mutex_);
    stopping_ = true;
  }
  heart_stop_.notify_all();
  if (heart_.joinable()) heart_.join();
  if (!server_) return;
  // The library must find no connection suspended when it stops: every waiting stream and call
  // is woken to end, and none can start waiting from now on.
  events_.close();
  const auto calls = calls_.with([](Calls& all) {
    all.closed = true;
    return all.list;
  });
  for (const auto& call : calls) call->close();
  MHD_stop_daemon(server_);
  server_ = nullptr;
}

}  // namespace vm
