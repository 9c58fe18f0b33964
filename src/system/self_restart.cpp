// Restart by exec of /proc/self/exe: the same binary even when the file on disk was replaced,
// with every inherited descriptor marked close-on-exec first.

#include "system/self_restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vm {

std::string restart_self(std::vector<std::string> arguments) {
  std::fflush(nullptr);
  // Sockets and files of this run must not live on in the next one.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (arguments.empty()) arguments.emplace_back("/proc/self/exe");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  return std::strerror(errno);
}

}  // namespace vm
