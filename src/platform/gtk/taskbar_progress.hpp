// The taskbar progress of the window, sent as the Unity launcher-entry signal that docks and
// task bars on Linux follow (com.canonical.Unity.LauncherEntry.Update on the session bus).
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace vm::gtk {

inline constexpr std::string_view launcher_app_uri = "application://valdrin-manager.desktop";
inline constexpr std::string_view launcher_object_path = "/com/canonical/unity/launcherentry/valdrin_manager";

// A percentage from 0 to 100 shows the indicator; nothing hides it.
Result<void> send_launcher_progress(std::optional<int> percent);

}  // namespace vm::gtk
