// The web page's files, compiled into the program at build time, and the lookup by exact key.
// A key is the file's path from the site root with a leading "/"; nothing here reads the disk.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/content_type.hpp"

namespace vm {

struct EmbeddedFile {
  std::string_view key;
  std::string_view content_type;
  std::string_view bytes;
};

// Every embedded file, in key order.
std::span<const EmbeddedFile> embedded_files();

// The file with exactly this key, or null. "/" means the start page.
const EmbeddedFile* find_embedded_file(std::string_view key);
// The same look-up in `files`, which a test may fill with a table of its own.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view key);

inline constexpr std::string_view start_page_key = "/index.html";

namespace detail {
extern const EmbeddedFile embedded_file_table[];
extern const size_t embedded_file_count;
}  // namespace detail

}  // namespace vm
