// Finds the lines of a text that reveal a secret: a password, a session secret or a request
// address. Every place that shows text to a user, a log or the error stream is scanned with it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace vm::testing {

class SecretScan {
 public:
  // Secrets shorter than four characters would match by chance; they are refused.
  void add(const std::string& secret) {
    if (secret.size() >= 4) secrets_.push_back(secret);
  }
  size_t secret_count() const { return secrets_.size(); }

  // Scans every line of `text`; each line that holds a secret is kept, named by `source`.
  void scan(const std::string& source, const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      ++lines_;
      for (const auto& secret : secrets_)
        if (line.find(secret) != std::string::npos) {
          leaks_.push_back(source + ": " + line + "  <-- reveals " + secret);
          break;
        }
    }
  }

  size_t lines_scanned() const { return lines_; }
  const std::vector<std::string>& leaks() const { return leaks_; }

 private:
  std::vector<std::string> secrets_;
  std::vector<std::string> leaks_;
  size_t lines_ = 0;
};

}  // namespace vm::testing
