// Raising the soft limit on open files to the hard limit at start.
// A process may do so without privileges; only the hard limit needs them.

#include "app/open_file_limit.hpp"

#include <sys/resource.h>

namespace vm {

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vm
