// The core's one window on the outside world: the event loop of the main thread, events to the
// page, the folder picker, notifications, the taskbar progress and restart.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm {

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling (main) thread; `ready` runs on it once the loop is up.
  // Returns the process exit code when the loop ends.
  virtual int run(std::function<void()> ready) = 0;
  // Asks the loop to end; safe from any thread.
  virtual void quit() = 0;
  // Runs `work` on the main thread, after what is already queued there. Safe from any thread.
  virtual void post(std::function<void()> work) = 0;

  // Pushes one event to the page. Safe from any thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Opens the native folder picker; `done` receives the chosen folder, or nothing when the user
  // cancelled. Called on the main thread; `done` runs on the main thread.
  virtual void pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;

  // The taskbar indicator: a percentage from 0 to 100, or nothing to remove it.
  virtual Result<void> set_progress(std::optional<int> percent) = 0;

  // Starts the same program again and ends this process.
  virtual void restart() = 0;
};

}  // namespace vm
