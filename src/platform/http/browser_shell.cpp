// The browser-mode shell: routes of the loopback server, the hand-over of each command call to
// the main thread, and the shell services that a browser page can stand in for.

#include "platform/http/browser_shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "json/args.hpp"
#include "platform/json_text.hpp"
#include "system/self_restart.hpp"

namespace vm {
namespace {

constexpr size_t server_threads = 32;
constexpr size_t largest_body = 64 * 1024 * 1024;

void answer(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
  response.status = status;
  response.set_content(page_json_text(body), "application/json");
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

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
// process share the port. The listening socket must not outlive an exec either.
void loopback_socket_options(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  fcntl(sock, F_SETFD, FD_CLOEXEC);
}

// The library listens with a backlog of 5; a page that opens its connections at once would see
// the sixth wait a whole SYN retry. Listening again only raises the backlog.
void widen_backlog(socket_t sock) {
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

}  // namespace

BrowserShell::BrowserShell(BrowserShellOptions options)
    : options_(std::move(options)),
      events_(
          EventStream::Options{.slice = options_.slice, .heartbeat = options_.heartbeat, .backlog = 4096}) {}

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

  server_ = std::make_unique<httplib::Server>();
  // The library owns and deletes the queue it is handed.
  server_->new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
  socket_t listening = INVALID_SOCKET;
  server_->set_socket_options([&listening](socket_t sock) {
    loopback_socket_options(sock);
    listening = sock;
  });
  server_->set_payload_max_length(largest_body);
  server_->set_keep_alive_max_count(100);
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    return guard(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
  });
  server_->Post(
      R"(/__bridge/invoke/([^/]+))",
      [this](const httplib::Request& request, httplib::Response& response) { invoke(request, response); });
  // The page's window buttons. A browser window cannot be minimized by its page, so minimize
  // succeeds and does nothing; close ends the program, as closing the desktop window does.
  server_->Post("/__bridge/window/minimize",
                [](const httplib::Request&, httplib::Response& response) { answer(response, 200, nullptr); });
  server_->Post("/__bridge/window/close", [this](const httplib::Request&, httplib::Response& response) {
    // The loop ends only once the answer is out, so the page learns that its close went through.
    response.set_content_provider(
        4, "application/json",
        [](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(std::string_view("null").substr(offset, length).data(), length);
        },
        [this](bool) { loop_.quit(); });
  });
  server_->Get("/__bridge/events", [this](const httplib::Request&, httplib::Response& response) {
    events_.attach(response, stopping_);
  });
  server_->Get("/__asset", [this](const httplib::Request& request, httplib::Response& response) {
    serve_asset(request, response);
  });
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    serve_page(request, response);
  });

  int port = -1;
  if (options_.port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
    port = options_.port;
  }
  if (port <= 0) {
    fmt::print(stderr, "cannot listen on 127.0.0.1:{}: {}\n", options_.port, std::strerror(errno));
    loop_.quit(1);
    return;
  }
  widen_backlog(listening);
  // `listening` goes out of scope; later sockets get the options without noting themselves.
  server_->set_socket_options(loopback_socket_options);
  port_ = static_cast<uint16_t>(port);
  guard_.emplace(key_, port_);

  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listener_done_ = true;
  });
  fmt::print(options_.announce_to, "Valdrin Manager is listening on http://127.0.0.1:{}/#{}\n", port_, key_);
  std::fflush(options_.announce_to);
}

bool BrowserShell::guard(const httplib::Request& request, httplib::Response& response) const {
  if (guard_->allows(request)) return true;
  answer(response, 403, "forbidden");
  return false;
}

void BrowserShell::invoke(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1];
  // A call without arguments may come with no body at all.
  auto args = request.body.empty() ? Result<json>(json::object()) : parse_arguments(request.body);
  if (!args) {
    answer(response, 400, fmt::format("invalid args for command `{}`: {}", name, args.error()));
    return;
  }

  auto reply = std::make_shared<std::promise<Reply>>();
  auto replied = reply->get_future();
  loop_.post([this, name, args = std::move(*args), reply]() mutable {
    dispatcher_->dispatch(name, std::move(args), [reply](Reply r) {
      try {
        reply->set_value(std::move(r));
      } catch (const std::future_error&) {
        // A second answer to one call has nowhere to go.
      }
    });
  });
  while (replied.wait_for(options_.slice) != std::future_status::ready) {
    if (stopping_) {
      answer(response, 503, "the program is shutting down");
      return;
    }
  }
  const Reply r = replied.get();
  answer(response, status_of(r.kind), r.body);
}

void BrowserShell::serve_asset(const httplib::Request& request, httplib::Response& response) const {
  if (!assets_) return answer(response, 404, "not found");
  const AssetLoad asset = assets_->load(std::filesystem::path(request.get_param_value("path")));
  switch (asset.status) {
    case AssetLoad::Status::refused:
      return answer(response, 403, "forbidden");
    case AssetLoad::Status::not_found:
      return answer(response, 404, "not found");
    case AssetLoad::Status::ok:
      break;
  }
  response.set_header("X-Content-Type-Options", "nosniff");
  // A file opened on its own (an SVG, say) must not run script with the page's rights.
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox");
  response.set_content(asset.bytes, asset.content_type);
}

void BrowserShell::serve_page(const httplib::Request& request, httplib::Response& response) const {
  const auto file = options_.page_files ? options_.page_files(request.path) : std::nullopt;
  if (!file) return answer(response, 404, "not found");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(file->bytes.data(), file->bytes.size(), std::string(file->content_type));
}

void BrowserShell::stop_server() {
  stopping_ = true;
  if (!listener_.joinable()) return;
  // stop() only reaches a server whose accept loop has begun.
  while (!server_->is_running() && !listener_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  listener_.join();
}

}  // namespace vm
