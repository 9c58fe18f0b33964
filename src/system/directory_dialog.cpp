// The picker is posted to the main thread and answers through a promise that the runtime task
// waits on; a picker dropped without an answer reads as cancelled.

#include "system/directory_dialog.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "base/utf8.hpp"

namespace vm {

Result<std::optional<std::string>> show_directory_dialog(Shell& shell,
                                                         std::optional<std::string> default_path) {
  std::optional<std::filesystem::path> start;
  if (default_path && !trim_unicode_space(*default_path).empty())
    start = std::filesystem::path(*default_path);

  auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answer = chosen->get_future();
  shell.post([&shell, start = std::move(start), chosen] {
    shell.pick_folder("Select Folder", start, [chosen](std::optional<std::filesystem::path> folder) {
      // Only the first answer counts; a picker that answers twice is ignored.
      try {
        chosen->set_value(std::move(folder));
      } catch (const std::future_error&) {
      }
    });
  });
  try {
    auto folder = answer.get();
    if (!folder) return std::optional<std::string>{};
    return std::optional<std::string>(path_text(*folder));
  } catch (const std::future_error&) {
    // The shell dropped the picker without an answer (the window closed): nothing was chosen.
    return std::optional<std::string>{};
  }
}

}  // namespace vm
