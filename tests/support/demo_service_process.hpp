// The stand-in maker service run as a child of the test: started with the given arguments, its
// ready line read for the site root, and stopped with SIGTERM.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace vm::testing {

class DemoServiceProcess {
 public:
  // Spawns the service with `args` after the program name; check `url()` for success.
  explicit DemoServiceProcess(const std::vector<std::string>& args) {
#ifndef VM_DEMO_SERVICE_PATH
    (void)args;
    ready_line_ = "the stand-in service is not built";
#else
    std::vector<std::string> argv = {VM_DEMO_SERVICE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(std::move(argv));
    if (!child_->started()) return;
    ready_line_ = child_->read_line();
    const std::string prefix = "valdrin-demo-service listening on ";
    if (ready_line_.starts_with(prefix)) url_ = ready_line_.substr(prefix.size());
#endif
  }

  // The site root ("http://127.0.0.1:<port>/"), empty when the service did not come up.
  const std::string& url() const { return url_; }
  const std::string& ready_line() const { return ready_line_; }
  std::string api(const std::string& path = {}) const { return url_ + "fernhub/api/1.0/" + path; }

  // Ends the service with SIGTERM; answers its exit status (0 for a clean stop), -1 if not running.
  int stop() { return child_ ? child_->stop() : -1; }

 private:
  std::optional<ChildProcess> child_;
  std::string ready_line_;
  std::string url_;
};

// Runs the demo data generator into `folder`; answers whether it succeeded.
inline bool make_demo_data(const std::filesystem::path& folder) {
  const std::string command = std::string("'") + VM_SOURCE_DIR + "/tools/demo-service/make-demo-data' '" +
                              folder.string() + "' >/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace vm::testing
