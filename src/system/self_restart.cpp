// Restart by exec of the executable's path: after a self-update that is the new program, where
// /proc/self/exe would start the old image again. Inherited descriptors are closed on exec.

#include "system/self_restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system/executable_path.hpp"

namespace vm {

std::string restart_self(std::vector<std::string> arguments) {
  std::fflush(nullptr);
  // Sockets and files of this run must not live on in the next one.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Without a known path the running image is still better than no restart.
  const std::string program = executable_path().empty() ? "/proc/self/exe" : executable_path().string();
  if (arguments.empty()) arguments.push_back(program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace vm
