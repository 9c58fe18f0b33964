// The content type that a file name's extension implies, for the page files and the asset
// addresses alike. Unknown extensions are served as plain bytes.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"

namespace vm {

// Takes the text after the last slash and the last dot in it, and looks that extension up in the
// table below; for example, "img/Photo.JPG" gives "image/jpeg".
constexpr std::string_view content_type_for(std::string_view name) {
  // Extensions are stored lowercase and without the dot.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 21> types{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  }};
  // Only the last path component counts, so a dot in a folder name, as in "v1.2/readme", is not
  // taken for an extension.
  const size_t slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // A name that starts with its only dot, such as ".profile", counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = base.substr(dot + 1);
  // The match ignores case, and the first matching entry wins.
  for (const auto& [ext, type] : types)
    if (equals_ignoring_case(ext, extension)) return type;
  return "application/octet-stream";
}

}  // namespace vm
