// The system commands. On Linux both the browser and the file manager are reached through
// `xdg-open`, started directly with the address or folder as its one argument. Without a desktop
// it knows, xdg-open runs the browser in its own place and ends only when that does.

#include "system/system_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "system/launcher.hpp"
#include "system/support_log.hpp"

namespace vm {
namespace {

constexpr const char* desktop_opener = "xdg-open";

// stat() that treats a name the system cannot hold (an embedded zero byte) as absent.
bool stat_path(const std::string& path, struct stat& info) {
  if (path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &info) == 0;
}

// `argument` is what the opener gets; the texts name `target` as the page gave it, trimmed.
Result<void> hand_to_desktop(const std::string& target, const std::string& argument, std::string_view what) {
  auto status = run_and_wait(desktop_opener, {argument});
  if (!status) return fail("cannot open {}: {}", target, status.error());
  if (!status->success())
    return fail("cannot open {}: the {} command exited with {}", target, what, describe_exit_status(*status));
  return {};
}

}  // namespace

Result<void> log_message(const DataDirState& data_dir, std::optional<std::string> level,
                         std::string message) {
  return append_support_log(data_dir.dir / support_log_name, level.value_or("info"), message);
}

Result<void> set_progress(Shell& shell, std::optional<double> progress) {
  std::optional<int> percent;
  if (progress) {
    // JSON cannot carry NaN, but a NaN must not reach the cast below.
    const double fraction = std::isnan(*progress) ? 0.0 : std::clamp(*progress, 0.0, 1.0);
    percent = static_cast<int>(std::round(fraction * 100.0));  // halves away from zero
  }
  auto updated = shell.set_progress(percent);
  if (!updated) return fail("cannot update the progress bar: {}", updated.error());
  return {};
}

Result<std::string> userdata_dir(const DataDirState& data_dir) { return path_text(data_dir.dir); }

Result<bool> path_exists(std::string path) {
  const std::string trimmed(trim_unicode_space(path));
  if (trimmed.empty()) return false;
  struct stat info {};
  return stat_path(trimmed, info);
}

Result<void> open_url(std::string url) {
  const std::string trimmed(trim_unicode_space(url));
  if (!starts_with_ignoring_case(trimmed, "http://") && !starts_with_ignoring_case(trimmed, "https://"))
    return fail("refusing to open {}: only http and https urls are opened", trimmed);
  return hand_to_desktop(trimmed, trimmed, "browser");
}

Result<void> open_path(std::string path) {
  const std::string trimmed(trim_unicode_space(path));
  struct stat info {};
  if (trimmed.empty() || !stat_path(trimmed, info) || !S_ISDIR(info.st_mode))
    return fail("refusing to open {}: not an existing directory", trimmed);
  // xdg-open reads a leading "-" as an option; "./" keeps a relative folder of such a name the same.
  return hand_to_desktop(trimmed, trimmed.front() == '-' ? "./" + trimmed : trimmed, "file manager");
}

}  // namespace vm
