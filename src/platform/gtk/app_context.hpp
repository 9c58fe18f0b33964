// The compiled-in configuration of the desktop window: product identity, window "main" and the
// embedded page files, assembled once before the loop starts.
#pragma once

#include <span>
#include <string>

#include "base/result.hpp"
#include "host/settings.hpp"
#include "platform/embedded_files.hpp"

namespace vm::gtk {

struct WindowConfig {
  std::string label = "main";
  std::string start_page = "index.html";
  std::string title;
  int width = 755;  // inner size, logical pixels
  int height = 755;
  bool resizable = false;
  bool closable = true;
  bool decorations = false;
  bool centred = false;
  bool scripts = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string application_identifier;
  WindowConfig window;
  std::span<const EmbeddedFile> page_files;
};

// Assembles the context from the compiled-in values; fails only if one of them is malformed.
Result<AppContext> build_context(std::span<const EmbeddedFile> page_files, const Settings& settings);

}  // namespace vm::gtk
