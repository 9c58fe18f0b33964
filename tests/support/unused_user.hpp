// A user id that no process runs as, for tests that put a process limit on a program: the kernel
// counts every thread of a user against the limit, so the program's must be the only ones.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace vm::testing {

inline uid_t unused_user() {
  std::set<uid_t> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Uid:")) used.insert(static_cast<uid_t>(std::stoul(line.substr(4))));
  }
  // Test programs running side by side start their search at different places.
  uid_t user = 61000 + static_cast<uid_t>(getpid() % 2000);
  while (used.contains(user)) ++user;
  return user;
}

// In a child process about to hit the limit: becomes `user`, allowed no thread or process beyond
// this one. False when it cannot, as without root.
inline bool become_user_of_one_process(uid_t user) {
  const rlimit one{1, 1};
  return setgid(user) == 0 && setuid(user) == 0 && setrlimit(RLIMIT_NPROC, &one) == 0;
}

}  // namespace vm::testing
