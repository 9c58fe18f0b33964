// The desktop shell's loop and services. Work from other threads reaches the main thread through
// g_idle_add, which is safe from any thread and keeps the order of posting; scripts for the page
// go through the script pump, which joins them.

#include "platform/gtk/desktop_shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "platform/gtk/folder_picker.hpp"
#include "platform/gtk/glib_thread_failure.hpp"
#include "platform/gtk/notifications.hpp"
#include "platform/gtk/single_window.hpp"
#include "platform/gtk/taskbar_progress.hpp"
#include "platform/gtk/window.hpp"
#include "system/self_restart.hpp"

namespace vm::gtk {
namespace {

using Work = std::function<void()>;

// Returning G_SOURCE_REMOVE runs each posted piece of work once; GLib then calls `drop_work`,
// which frees it.
gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

// Takes back the ownership that `post` released and deletes the work.
void drop_work(gpointer data) { std::unique_ptr<Work>(static_cast<Work*>(data)); }

PageSource page_source(std::span<const EmbeddedFile> files, std::filesystem::path data_dir) {
  PageSource source;
  source.files = files;
  source.data_dir = std::move(data_dir);
#ifdef VM_TEST_PAGE_FOLDER
  // An unset or empty variable keeps the embedded table.
  if (const char* dir = std::getenv(test_page_dir_variable); dir && *dir) source.test_page_dir = dir;
#endif
  return source;
}

// A missing key, a non-object or a non-number gives `fallback`; a number is read as double and
// truncated toward zero, so 12.7 becomes 12.
int number_or(const nlohmann::json& args, const char* key, int fallback) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return fallback;
  return static_cast<int>(args[key].get<double>());
}

#ifdef VM_BENCH_HOOKS
// Bench builds only: a tick every 5 ms on the main loop; each gap of more than 20 ms between two
// ticks is appended to the file named by VLDX_BENCH_STALL_LOG as "<ms since 1970> <gap in ms>".
void start_stall_meter() {
  const char* path = std::getenv("VLDX_BENCH_STALL_LOG");
  if (!path || !*path) return;
  // Static so the captureless lambda below, turned into a plain function pointer by `+`, can reach
  // the file and the last tick.
  static FILE* log = std::fopen(path, "a");
  if (!log) return;
  static gint64 last = g_get_monotonic_time();
  g_timeout_add(
      5,
      +[](gpointer) -> gboolean {
        const gint64 now = g_get_monotonic_time();
        // Times are in microseconds: ticks at 1,000,000 and 1,035,000 differ by 35,000 > 20,000,
        // so the line ends in "35".
        if (now - last > 20'000) {
          std::fprintf(log, "%lld %lld\n", static_cast<long long>(g_get_real_time() / 1000),
                       static_cast<long long>((now - last) / 1000));
          std::fflush(log);
        }
        last = now;
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}
#endif

}  // namespace

// `page_source_` reads `context_.page_files`, which is safe only because `context_` is declared,
// and so initialised, before it.
DesktopShell::DesktopShell(std::vector<std::string> arguments, AppContext context,
                           std::filesystem::path data_dir)
    : arguments_(std::move(arguments)),
      context_(std::move(context)),
      page_source_(page_source(context_.page_files, std::move(data_dir))),
      scripts_(ScriptPump::Hooks{
          .evaluate =
              [this](const std::string& script, std::function<void()> done) {
                // Before the window exists the script is dropped, but `done` still runs so the
                // pump moves on to the next one.
                if (window_)
                  window_->run_script(script, std::move(done));
                else
                  done();
              },
          .post = [this](std::function<void()> work) { post(std::move(work)); },
      }),
      bridge_(BridgeHandler::Hooks{
          .run_script = [this](const std::string& script) { scripts_.send(script); },
          .minimize =
              [this] {
                if (window_) window_->minimize();
              },
          .close =
              [this] {
                if (window_) window_->close();
              },
          .start_drag =
              [this](const nlohmann::json& args) {
                // A missing coordinate or button becomes 0.
                if (window_)
                  window_->start_drag(number_or(args, "x", 0), number_or(args, "y", 0),
                                      number_or(args, "button", 0));
              },
      }) {}

// Defined here, where the forward-declared classes held by unique_ptr are complete.
DesktopShell::~DesktopShell() = default;

int DesktopShell::run(std::function<void()> ready) {
  // GLib starts threads of its own from here on (the worker context, the bus connection); one
  // that cannot start ends the start-up as ours do. Once the window is up it is GLib's again.
  starting_ = std::make_unique<GlibThreadFailureEndsStart>();
  // The guard is left in place on this path; it goes with the shell.
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "error while running the application: cannot open the display\n");
    return 1;
  }
#ifdef VM_BENCH_HOOKS
  start_stall_meter();
#endif
  // Without a data folder there is no single-window id, so a second start is not redirected; a
  // failed offer is only printed and start-up goes on.
  if (!page_source_.data_dir.empty()) {
    single_window_ = std::make_unique<SingleWindow>(
        single_window_id(context_.application_identifier, page_source_.data_dir), [this] {
          if (window_) gtk_window_present(window_->gtk_window());
        });
    if (auto offered = single_window_->offer(); !offered) fmt::print(stderr, "{}\n", offered.error());
  }
  // Posted so the window is built from inside the running loop; the guard is dropped only after
  // `ready`, so GLib thread failures during `ready` still end the start.
  post([this, ready = std::move(ready)] {
    window_ = std::make_unique<MainWindow>(
        context_, page_source_,
        MainWindow::Callbacks{
            .message = [this](std::string message) { bridge_.receive(message); },
            .focus = [this](bool focused) { scripts_.send(BridgeHandler::focus_script(focused)); },
            .destroyed = [] { gtk_main_quit(); },
        });
    ready();
    starting_.reset();
  });
  // Blocks until `gtk_main_quit`; every exit after the display opened reports 0.
  gtk_main();
  return 0;
}

void DesktopShell::quit() {
  // Posted rather than called so it works from any thread and runs after work posted earlier.
  post([] { gtk_main_quit(); });
}

void DesktopShell::post(std::function<void()> work) {
  // GLib owns the heap copy from here; `drop_work` frees it after `run_work` or when the source is
  // removed without running.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_work, std::make_unique<Work>(std::move(work)).release(),
                  &drop_work);
}

void DesktopShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The pump receives, besides the script, the key `merge_key` derives from the event and payload.
  scripts_.send(BridgeHandler::emit_script(event, payload), merge_key(event, payload));
}

void DesktopShell::pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start,
                               std::function<void(std::optional<std::filesystem::path>)> done) {
  // Without a window the picker opens with no parent.
  show_folder_picker(window_ ? window_->gtk_window() : nullptr, title, start, std::move(done));
}

Result<void> DesktopShell::notify(const std::string& title, const std::string& body) {
  return show_notification(context_.product_name, title, body);
}

Result<void> DesktopShell::set_progress(std::optional<int> percent) {
  return send_launcher_progress(percent);
}

void DesktopShell::restart() {
  const std::string reason = restart_self(arguments_);
  // Reached only when `restart_self` returns, with its text as the reason.
  fmt::print(stderr, "cannot restart the application: {}\n", reason);
}

void DesktopShell::serve(const Dispatcher& dispatcher) { bridge_.serve(dispatcher); }

}  // namespace vm::gtk
