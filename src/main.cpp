// The program's entry: read the settings, choose the shell, and run.

#include <cstdio>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/settings.hpp"

int main(int argc, char** argv) {
  const auto settings = vm::load_settings(std::vector<std::string>(argv + 1, argv + argc));
  if (!settings) {
    std::fprintf(stderr, "valdrin-manager: %s\n", settings.error().c_str());
    return 2;
  }
  std::fprintf(stderr, "valdrin-manager: no shell is available in this build\n");
  return 1;
}
