// The line the program prints once its loopback browser mode listens: the port, and the key
// every bridge request must carry.
#pragma once

#include <optional>
#include <regex>
#include <string>

namespace vm::testing {

struct BrowserModeAddress {
  int port = 0;
  std::string key;
};

// The address `line` announces; none when it is not the ready line.
inline std::optional<BrowserModeAddress> read_browser_mode_address(const std::string& line) {
  static const std::regex ready(
      "Valdrin Manager is listening on http://127\\.0\\.0\\.1:(\\d+)/#([0-9a-f]{64})");
  std::smatch m;
  if (!std::regex_match(line, m, ready)) return std::nullopt;
  return BrowserModeAddress{std::stoi(m[1]), m[2]};
}

}  // namespace vm::testing
