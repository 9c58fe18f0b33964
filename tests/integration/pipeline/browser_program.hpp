// The real program in browser mode for a test: started on a test's home folder, its commands
// called through the page bridge, its event stream followed, and what it unpacked compared with
// the stand-in's own copy of each archive.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/browser_mode_address.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {

// One start of the program on a home folder: its data folder is `home`/data.
class BrowserProgram {
 public:
  struct Reply {
    int status = 0;  // 0: no answer
    nlohmann::json body;
  };

  // `env` adds to or replaces the defaults (the real unrar, short retry waits); with
  // `stderr_file` the program's standard error is kept there.
  BrowserProgram(const std::filesystem::path& home, const ChildProcess::Environment& env = {},
                 const std::string& stderr_file = {}) {
    ChildProcess::Environment all{{"XDG_DATA_HOME", (home / "data").string()},
                                  {"HOME", home.string()},
                                  {"VLDX_UNRAR_PATH", "/usr/bin/unrar"},
                                  {"VLDX_RETRY_WAITS_MS", "50,50"}};
    for (const auto& [name, value] : env) all[name] = value;
    child_.emplace(std::vector<std::string>{VM_PROGRAM_PATH, "--browser", "--port", "0"}, all, stderr_file);
    const auto address = read_browser_mode_address(child_->read_line());
    if (!address) return;
    port_ = address->port;
    key_ = address->key;
  }

  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& key() const { return key_; }
  static std::filesystem::path data_dir(const std::filesystem::path& home) {
    return home / "data" / "com.valdrinaudio.manager";
  }

  // Calls a command as the page does and answers the status and the JSON body.
  Reply call(const std::string& name, const nlohmann::json& args) const {
    return call_at(port_, key_, name, args);
  }

  // Calls a command whose status must be 200 and answers its JSON reply.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args) const {
    const Reply r = call(name, args);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body.dump();
    return r.status == 0 ? nlohmann::json(nullptr) : r.body;
  }

  // Calls a command without waiting for its answer (the program may die first).
  std::future<Reply> invoke_later(const std::string& name, const nlohmann::json& args) const {
    return std::async(std::launch::async,
                      [port = port_, key = key_, name, args] { return call_at(port, key, name, args); });
  }

  // Follows the page's event stream until a quiet second after `stop`; answers what came.
  std::future<std::string> follow_events(const std::atomic<bool>& stop) const {
    return std::async(std::launch::async, [port = port_, key = key_, &stop] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(1));
      std::string text;
      while (!stop)
        client.Get("/__bridge/events", {{"X-Valdrin-Key", key}}, [&](const char* data, size_t length) {
          text.append(data, length);
          return true;
        });
      return text;
    });
  }

  // The library row of `prod_num` among the user's libraries, or null.
  nlohmann::json library(int64_t user, int64_t prod_num) const {
    for (const auto& row : invoke("db_get_libraries", {{"userId", user}}))
      if (row["prod_num"] == prod_num) return row;
    return nullptr;
  }

  void kill_hard() {
    kill(child_->pid(), SIGKILL);
    EXPECT_EQ(child_->wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  // Ends the program with SIGTERM; answers its exit code.
  int stop() { return child_->stop(); }

 private:
  static Reply call_at(int port, const std::string& key, const std::string& name,
                       const nlohmann::json& args) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(120));
    const auto r = client.Post(("/__bridge/invoke/" + name).c_str(), {{"X-Valdrin-Key", key}}, args.dump(),
                               "application/json");
    if (!r) return {};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }

  std::optional<ChildProcess> child_;
  int port_ = 0;
  std::string key_;
};

// The events of a stream as (name, payload) pairs, in order.
inline std::vector<std::pair<std::string, nlohmann::json>> parse_events(const std::string& stream) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t end = stream.find("\n\n", at);
    const std::string frame = stream.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? stream.size() : end + 2;
    const auto event = frame.find("event: "), data = frame.find("\ndata: ");
    if (event != 0 || data == std::string::npos) continue;
    out.emplace_back(frame.substr(7, data - 7),
                     nlohmann::json::parse(frame.substr(data + 7), nullptr, false));
  }
  return out;
}

// The library record of `prod_num` in a stand-in data file, or null.
inline nlohmann::json catalogue_record(const std::filesystem::path& data_file, int64_t prod_num) {
  const auto catalogue = nlohmann::json::parse(read_file(data_file));
  for (const auto& library : catalogue["libraries"])
    if (library["prod_num"] == prod_num) return library;
  return nullptr;
}

// Unpacks `archive` with unrar into `reference` and checks that every file in it is also under
// `installed_parent`, byte for byte; answers how many files matched.
inline size_t expect_unpacked_as_source(const std::filesystem::path& archive,
                                        const std::filesystem::path& reference,
                                        const std::filesystem::path& installed_parent) {
  std::filesystem::create_directories(reference);
  const std::string command =
      "unrar x -idq -o+ -- '" + archive.string() + "' '" + reference.string() + "/' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  size_t compared = 0, matched = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(reference)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = std::filesystem::relative(entry.path(), reference);
    const bool same = read_file(installed_parent / relative) == read_file(entry.path());
    EXPECT_TRUE(same) << relative;
    ++compared;
    matched += same ? 1 : 0;
  }
  EXPECT_GT(compared, 0u) << archive;
  return matched;
}

}  // namespace vm::testing
