// A program started for a test: its own environment overrides, its standard output read line by
// line, its standard error optionally kept in a file, and SIGTERM plus a reap when the test is
// done (or when the test process dies).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vm::testing {

class ChildProcess {
 public:
  // Variables that replace inherited ones of the same name; a value of nullopt removes one.
  using Environment = std::map<std::string, std::optional<std::string>>;

  // With `stderr_file` the program's standard error is appended to that file.
  ChildProcess(std::vector<std::string> argv, const Environment& env = {},
               const std::string& stderr_file = {}) {
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env)
      if (value) env_text.push_back(name + "=" + *value);
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    // With setpriv the child ends with this process even when a failed test never stops it.
    if (access(setpriv, X_OK) == 0) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "TERM", "--"});

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
  }
  ~ChildProcess() {
    stop();
    if (stdout_ >= 0) close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; what was read so far when the
  // program closes its output or `limit` passes.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // Waits for the program to end by itself; answers its exit code (128 + signal when killed), or
  // nothing when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      usleep(10'000);
    }
    return std::nullopt;
  }

  // Ends the program with SIGTERM; answers its exit code, or -1 when it was not running.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static constexpr const char* setpriv = "/usr/bin/setpriv";
  pid_t pid_ = -1;
  int stdout_ = -1;
};

}  // namespace vm::testing
