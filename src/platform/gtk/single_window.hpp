// One window per application-data folder, on the session bus: the running program answers an
// activation by bringing its window to the front, and a second start sends it one.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm::gtk {

// The application id of the program on `data_dir`: the application identifier and a digest of
// the folder's path, so that programs on other folders never answer for each other.
std::string single_window_id(std::string_view application_identifier, const std::filesystem::path& data_dir);

// The running program's side: owns the id on the session bus while it lives and calls `present`
// on the main loop at each activation, while GTK holds the startup id the activation brought.
class SingleWindow {
 public:
  SingleWindow(const std::string& id, std::function<void()> present);
  ~SingleWindow();
  SingleWindow(const SingleWindow&) = delete;
  SingleWindow& operator=(const SingleWindow&) = delete;

  // Takes the id, from an earlier image of this process too (a restart), whose connection the
  // bus may not have seen go yet. Fails when no second start can reach this window.
  Result<void> offer();

 private:
  GApplication* application_;
  std::function<void()> present_;
};

// A second start's side: asks the program that owns `id` to bring its window to the front,
// passing on the startup id or activation token this start was given (DESKTOP_STARTUP_ID,
// XDG_ACTIVATION_TOKEN). Fails when none answers: the running program has no window (browser
// mode) or there is no session bus.
Result<void> show_running_window(const std::string& id);

}  // namespace vm::gtk
