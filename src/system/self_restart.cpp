// Restart by exec of the executable's path: after a self-update that is the new program, where
// /proc/self/exe would start the old image again. Inherited descriptors are closed on exec, but
// the one handed over, whose number the new run finds in its environment.

#include "system/self_restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "system/executable_path.hpp"

extern char** environ;

namespace vm {
namespace {

constexpr std::string_view handed_over_variable = "VLDX_HANDED_OVER_FD";

std::atomic<int> handed_over{-1};

// The environment of this run for the next one: the variable names the descriptor kept open, or
// is left out when none is.
std::vector<std::string> next_environment(int kept) {
  std::vector<std::string> environment;
  const std::string prefix = std::string(handed_over_variable) + "=";
  for (char** entry = environ; entry && *entry; ++entry)
    if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
  if (kept >= 0) environment.push_back(prefix + std::to_string(kept));
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string restart_self(std::vector<std::string> arguments) {
  std::fflush(nullptr);
  // Sockets and files of this run must not live on in the next one.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  const int kept = handed_over.load();
  // Without a known path the running image is still better than no restart.
  const std::string program = executable_path().empty() ? "/proc/self/exe" : executable_path().string();
  if (arguments.empty()) arguments.push_back(program);
  std::vector<std::string> environment = next_environment(kept);
  const std::vector<char*> argv = pointers(arguments);
  const std::vector<char*> envp = pointers(environment);
  // The very last step: while the descriptor is inheritable, a child that another thread starts
  // would inherit it and could hold the lock after this program has ended. Should this fail, the
  // new run finds no descriptor of the folder under that number and takes the lock anew.
  if (kept >= 0) fcntl(kept, F_SETFD, 0);
  execve(program.c_str(), argv.data(), envp.data());
  const int error = errno;
  // This run goes on: children it starts later must not inherit the descriptor.
  if (kept >= 0) fcntl(kept, F_SETFD, FD_CLOEXEC);
  return std::strerror(error);
}

void hand_over_at_restart(int fd) { handed_over = fd; }

std::optional<int> take_handed_over_descriptor() {
  const char* text = std::getenv(std::string(handed_over_variable).c_str());
  if (!text) return std::nullopt;
  const std::string_view number(text);
  int fd = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
  unsetenv(std::string(handed_over_variable).c_str());
  if (ec != std::errc() || end != number.data() + number.size() || fd < 3) return std::nullopt;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return fd;
}

}  // namespace vm
