// The native folder picker of the desktop window.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vm::gtk {

// Opens a folder chooser over `parent`; `done` runs on the main thread with the folder, or with
// nothing when the user cancels. Main thread only.
void show_folder_picker(GtkWindow* parent, const std::string& title,
                        const std::optional<std::filesystem::path>& start,
                        std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace vm::gtk
