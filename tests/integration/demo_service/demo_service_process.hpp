// Starts the real valdrin-demo-service on a free loopback port, reads its ready line and stops it
// again; also builds the demo data it serves with the generator script.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef VM_DEMO_SERVICE_PATH
#error "the valdrin-demo-service target is needed for these tests"
#endif

extern char** environ;

namespace vm::testing {

class DemoServiceProcess {
 public:
  // Spawns the service with `args` after the program name; check `url()` for success.
  explicit DemoServiceProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // With setpriv the service ends with this process even when a failed test never stops it.
    std::vector<std::string> argv_text;
    if (access(kSetpriv, X_OK) == 0) argv_text = {kSetpriv, "--pdeathsig", "TERM", "--"};
    argv_text.push_back(VM_DEMO_SERVICE_PATH);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    ready_line_ = read_line(fds[0], std::chrono::seconds(20));
    close(fds[0]);
    const std::string prefix = "valdrin-demo-service listening on ";
    if (ready_line_.rfind(prefix, 0) == 0) url_ = ready_line_.substr(prefix.size());
  }
  ~DemoServiceProcess() { stop(); }
  DemoServiceProcess(const DemoServiceProcess&) = delete;
  DemoServiceProcess& operator=(const DemoServiceProcess&) = delete;

  // The site root ("http://127.0.0.1:<port>/"), empty when the service did not come up.
  const std::string& url() const { return url_; }
  const std::string& ready_line() const { return ready_line_; }
  std::string api(const std::string& path = {}) const { return url_ + "fernhub/api/1.0/" + path; }

  // Ends the service with SIGTERM; answers its exit status (0 for a clean stop), -1 if not running.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  static constexpr const char* kSetpriv = "/usr/bin/setpriv";

  pid_t pid_ = -1;
  std::string ready_line_;
  std::string url_;
};

// Runs the demo data generator into `folder`; answers whether it succeeded.
inline bool make_demo_data(const std::filesystem::path& folder) {
  const std::string command = std::string("'") + VM_SOURCE_DIR + "/tools/demo-service/make-demo-data' '" +
                              folder.string() + "' >/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace vm::testing
