// The loopback browser mode: the main thread runs a task loop, and an HTTP server on 127.0.0.1
// carries the page's command calls to it and the core's events back, guarded by a start key.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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

struct MHD_Connection;
struct MHD_Daemon;

namespace vm {

struct BrowserShellOptions {
  uint16_t port = 0;  // 0 picks a free port
  // The full command line, program name first, for restart.
  std::vector<std::string> arguments;
  PageFiles page_files = embedded_page_file;
  // The application-data folder, whose files the asset route serves; it must exist by the time
  // serve() is called (setup creates it). Empty serves none.
  std::filesystem::path data_dir;
  // How often quiet event streams are looked at for their heartbeat.
  std::chrono::milliseconds slice{100};
  // How long an event stream may stay quiet before a comment line probes the connection: a
  // closed page is only noticed when a write fails.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
  // How long a connection may send nothing while its head (or body) is awaited, or take nothing
  // while an answer is being written, before it is closed. One waiting for a command's reply or
  // for the next event is not timed.
  std::chrono::seconds silence_timeout{5};
  // Where the start line goes.
  std::FILE* announce_to = stdout;
};

class BrowserShell : public Shell, public CommandHost {
 public:
  // The most connections the server holds, and the descriptors it leaves beside them to the
  // program's own files (database, log, downloads, the RAR tool's pipes).
  static constexpr unsigned most_connections = 4096;
  static constexpr unsigned own_files = 1024;
  // The soft limit of open files at which it holds its most connections: start-up in browser
  // mode raises the limit to it, and no further, since every program the core starts inherits it.
  static constexpr unsigned wanted_open_files = most_connections + own_files;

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
  struct Request;
  class Call;
  struct Calls {
    std::vector<std::shared_ptr<Call>> list;
    bool closed = false;
  };

  // The server's callbacks, which hand each request to the members below. These run on the
  // server's one thread and answer whether the connection may go on.
  struct Callbacks;
  bool begin(MHD_Connection* connection, std::string_view url, std::string_view method, Request& request);
  bool finish(MHD_Connection* connection, std::string_view url, Request& request);
  bool invoke(MHD_Connection* connection, std::string_view url, Request& request);
  bool serve_asset(MHD_Connection* connection) const;
  bool serve_page(MHD_Connection* connection, std::string_view url) const;
  void end(Request& request);
  void beat_hearts();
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
  // The command calls waiting for their reply, so that stopping can end them.
  Locked<Calls> calls_{"command calls poisoned"};
  MHD_Daemon* server_ = nullptr;
  // Wakes quiet event streams for their heartbeat.
  std::thread heart_;
  std::mutex heart_mutex_;
  std::condition_variable heart_stop_;
};

}  // namespace vm
