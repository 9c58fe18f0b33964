// The loopback browser mode: the main thread runs a task loop, and an HTTP server on 127.0.0.1
// carries the page's command calls to it and the core's events back, guarded by a start key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/locked.hpp"
#include "commands/command_host.hpp"
#include "host/shell.hpp"
#include "platform/asset_scope.hpp"
#include "platform/http/event_stream.hpp"
#include "platform/http/page_files.hpp"
#include "platform/http/request_guard.hpp"
#include "platform/task_loop.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vm {

struct BrowserShellOptions {
  uint16_t port = 0;  // 0 picks a free port
  // The full command line, program name first, for restart.
  std::vector<std::string> arguments;
  PageFiles page_files = embedded_page_file;
  // The application-data folder, whose files the asset route serves; it must exist by the time
  // serve() is called (setup creates it). Empty serves none.
  std::filesystem::path data_dir;
  // How long a waiting request or event stream sleeps before it re-checks for shutdown.
  std::chrono::milliseconds slice{100};
  // How long an event stream may stay quiet before a comment line probes the connection: a
  // closed page is only noticed when a write fails.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
  // Where the start line goes.
  std::FILE* announce_to = stdout;
};

class BrowserShell : public Shell, public CommandHost {
 public:
  explicit BrowserShell(BrowserShellOptions options);
  ~BrowserShell() override;
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  int run(std::function<void()> ready) override;
  void quit() override;
  void post(std::function<void()> work) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<void> set_progress(std::optional<int> percent) override;
  // Starts the program again with the same command line; answers only when that fails.
  void restart() override;

  // Starts the server; on failure the loop ends with exit code 1.
  void serve(const Dispatcher& dispatcher) override;

  // Known once serve() has bound the socket.
  uint16_t port() const { return port_; }
  const std::string& key() const { return key_; }
  std::optional<int> progress() {
    return progress_.with([](auto& p) { return p; });
  }
  size_t event_listener_count() { return events_.listener_count(); }

 private:
  bool guard(const httplib::Request& request, httplib::Response& response) const;
  void invoke(const httplib::Request& request, httplib::Response& response);
  void serve_asset(const httplib::Request& request, httplib::Response& response) const;
  void serve_page(const httplib::Request& request, httplib::Response& response) const;
  void stop_server();

  BrowserShellOptions options_;
  TaskLoop loop_;
  EventStream events_;
  Locked<std::optional<int>> progress_{"progress poisoned"};
  std::atomic<bool> stopping_{false};
  const Dispatcher* dispatcher_ = nullptr;
  std::string key_;
  uint16_t port_ = 0;
  std::optional<RequestGuard> guard_;
  std::optional<AssetScope> assets_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
};

}  // namespace vm
