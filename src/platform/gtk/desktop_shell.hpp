// The desktop shell: GTK's main loop, window "main" with the page, the page bridge, and the
// services the core asks of it (folder picker, notifications, taskbar progress, restart). A second
// start on the same data folder brings the window to the front.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/command_host.hpp"
#include "host/shell.hpp"
#include "platform/gtk/app_context.hpp"
#include "platform/gtk/bridge_handler.hpp"
#include "platform/gtk/page_scheme.hpp"
#include "platform/gtk/script_pump.hpp"

namespace vm::gtk {

class GlibThreadFailureEndsStart;
class MainWindow;
class SingleWindow;

#ifdef VM_TEST_PAGE_FOLDER
// A folder whose files the window serves instead of the embedded page; only test builds read it.
inline constexpr const char* test_page_dir_variable = "VLDX_TEST_PAGE_DIR";
#endif

class DesktopShell : public Shell, public CommandHost {
 public:
  // `arguments` is the whole command line, kept for restart. `data_dir` is the application-data
  // folder whose files the asset scheme serves; setup creates it after the window exists.
  DesktopShell(std::vector<std::string> arguments, AppContext context, std::filesystem::path data_dir);
  ~DesktopShell() override;

  int run(std::function<void()> ready) override;
  void quit() override;
  void post(std::function<void()> work) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<void> set_progress(std::optional<int> percent) override;
  void restart() override;

  void serve(const Dispatcher& dispatcher) override;

 private:
  std::vector<std::string> arguments_;
  AppContext context_;
  PageSource page_source_;
  ScriptPump scripts_;
  BridgeHandler bridge_;
  std::unique_ptr<GlibThreadFailureEndsStart> starting_;  // from the loop's start until the window is up
  // Members go in the reverse order: single_window_ first, as its callback presents window_; then
  // window_, before the members its callbacks reach, declared above it.
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SingleWindow> single_window_;
};

}  // namespace vm::gtk
