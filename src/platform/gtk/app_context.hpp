// The compiled-in configuration of the desktop window: product identity, window "main", the
// self-update settings and the embedded page files, assembled once before the loop starts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "base/result.hpp"
#include "platform/embedded_files.hpp"

namespace vm::gtk {

struct WindowConfig {
  std::string label = "main";
  std::string start_page = "index.html";
  std::string title;
  int width = 755;  // inner size, logical pixels
  int height = 755;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool decorations = false;
  bool centred = false;
  bool file_drops = true;
  bool zoom_hot_keys = false;
  bool scripts = true;
};

struct UpdaterSettings {
  std::vector<std::string> manifest_addresses;
  std::string public_key;
  std::string windows_install_mode = "passive";
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string application_identifier;
  WindowConfig window;
  UpdaterSettings updater;
  std::span<const EmbeddedFile> page_files;
};

// Assembles the context from the compiled-in values; fails only if one of them is malformed.
Result<AppContext> build_context(std::span<const EmbeddedFile> page_files, const Settings& settings);

}  // namespace vm::gtk
