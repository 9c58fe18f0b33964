// The program's entry: read the settings, choose the shell, take the data folder's lock, and run.
// The desktop window runs when there is a display and --browser is not given.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/instance_lock.hpp"
#include "app/open_file_limit.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "config/deployment.hpp"
#include "host/settings.hpp"
#include "host/start_failure.hpp"
#include "platform/embedded_files.hpp"
#include "platform/gtk/context_thread.hpp"
#include "platform/gtk/desktop_shell.hpp"
#include "platform/gtk/single_window.hpp"
#include "platform/http/browser_shell.hpp"
#include "system/system_credential_store.hpp"

namespace {

enum class ShellKind { browser, desktop };

bool has_display() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

ShellKind choose_shell(const vm::Settings& settings) {
  if (settings.browser_mode || !has_display()) return ShellKind::browser;
  return ShellKind::desktop;
}

// Setup reports a folder that cannot be resolved; until then the shells serve no local files.
std::filesystem::path data_dir_or_none(const vm::Settings& settings) {
  auto dir = vm::resolve_data_dir(settings);
  return dir ? *dir : std::filesystem::path();
}

[[noreturn]] void run_in_browser(const vm::Settings& settings, std::vector<std::string> arguments,
                                 std::shared_ptr<vm::CredentialStore> credentials) {
  // Only browser mode holds thousands of connections. The window leaves the limit as it found it:
  // every program the core starts (the RAR tool, the opener, the browser it opens) inherits it,
  // and some size their tables by it or close every descriptor up to it.
  vm::raise_open_file_limit(vm::BrowserShell::wanted_open_files);
  // The page files default to the embedded build of the web interface.
  vm::BrowserShellOptions options;
  options.port = settings.port;
  options.arguments = std::move(arguments);
  options.data_dir = data_dir_or_none(settings);
  vm::BrowserShell shell(std::move(options));
  vm::run(shell, shell, settings, std::move(credentials));
}

[[noreturn]] void run_in_window(const vm::Settings& settings, std::vector<std::string> arguments,
                                std::shared_ptr<vm::CredentialStore> credentials) {
  auto context = vm::gtk::build_context_on_own_thread(vm::embedded_files(), settings);
  if (!context) vm::cannot_start(context.error());
  vm::gtk::DesktopShell shell(std::move(arguments), std::move(*context), data_dir_or_none(settings));
  vm::run(shell, shell, settings, std::move(credentials));
}

// Another program runs on the folder: a start with a window brings that program's window to the
// front instead; one in browser mode, or one whose window cannot be shown, says why it ends.
// Without unwinding, as run() ends: the bus connection is GLib's to keep.
[[noreturn]] void second_start(ShellKind kind, const vm::Settings& settings,
                               const std::filesystem::path& data_dir) {
  int code = 0;
  if (kind == ShellKind::browser) {
    fmt::print(stderr, "Valdrin Manager is already running\n");
    code = 1;
  } else if (auto shown = vm::gtk::show_running_window(
                 vm::gtk::single_window_id(settings.application_identifier, data_dir));
             !shown) {
    fmt::print(stderr, "Valdrin Manager is already running\ncannot bring its window to the front: {}\n",
               shown.error());
    code = 1;
  }
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = vm::load_settings(std::vector<std::string>(argv + 1, argv + argc));
  if (!settings) {
    fmt::print(stderr, "valdrin-manager: {}\n", settings.error());
    return 2;
  }
  const ShellKind kind = choose_shell(*settings);
  // Two programs on one folder would share its database and download into the same files. A
  // folder that cannot be resolved or made is setup's to report.
  std::optional<vm::InstanceLock> lock;
  if (const auto data_dir = vm::resolve_data_dir(*settings)) {
    lock.emplace(*data_dir);
    if (lock->state() == vm::InstanceLock::State::held_elsewhere) second_start(kind, *settings, *data_dir);
    if (!lock->problem().empty())
      fmt::print(stderr, "{}; a second start on the folder is not kept out\n", lock->problem());
  }
  auto credentials = std::make_shared<vm::SystemCredentialStore>(std::string(vm::config::product_name));
  switch (kind) {
    case ShellKind::browser:
      run_in_browser(*settings, std::vector<std::string>(argv, argv + argc), std::move(credentials));
    case ShellKind::desktop:
      run_in_window(*settings, std::vector<std::string>(argv, argv + argc), std::move(credentials));
  }
  return 1;
}
