// The start-up's last line: written with stdio and ended with _exit, which need nothing that a
// library's initialiser sets up.

#include "host/start_failure.hpp"

#include <unistd.h>

#include <cstdio>

#include "config/deployment.hpp"

namespace vm {

void cannot_start(std::string_view reason) {
  std::fprintf(stderr, "cannot start %.*s: %.*s\n", static_cast<int>(config::product_name.size()),
               config::product_name.data(), static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace vm
