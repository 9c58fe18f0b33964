// Raising the soft limit on open files at start, within the hard limit.
// A process may do so without privileges; only the hard limit needs them.

#include "app/open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace vm {

void raise_open_file_limit(uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // RLIM_INFINITY is the largest value, so an unlimited hard limit gives `wanted` and an
  // unlimited soft one is left as it is.
  const rlim_t raised = std::min<rlim_t>(wanted, limit.rlim_max);
  if (limit.rlim_cur >= raised) return;
  limit.rlim_cur = raised;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vm
