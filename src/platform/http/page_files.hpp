// Where the browser mode gets the page's own files: by default the build of the web interface
// compiled into the program; tests put a table of their own in its place.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/embedded_files.hpp"

namespace vm {

struct PageFile {
  std::string_view content_type;
  std::string_view bytes;
};

// Takes the request path ("/" for the start page, "/assets/app.js"); nothing for an unknown one.
using PageFiles = std::function<std::optional<PageFile>(std::string_view path)>;

inline std::optional<PageFile> embedded_page_file(std::string_view path) {
  const EmbeddedFile* file = find_embedded_file(path);
  if (!file) return std::nullopt;
  return PageFile{file->content_type, file->bytes};
}

}  // namespace vm
