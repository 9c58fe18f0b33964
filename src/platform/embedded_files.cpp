// Lookup in the generated table of page files. The table is small (a handful of files), so a
// straight scan by exact key is all the index it needs.

#include "platform/embedded_files.hpp"

namespace vm {

std::span<const EmbeddedFile> embedded_files() {
  return {detail::embedded_file_table, detail::embedded_file_count};
}

const EmbeddedFile* find_embedded_file(std::string_view key) {
  return find_embedded_file(embedded_files(), key);
}

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view key) {
  if (key == "/") key = start_page_key;
  for (const EmbeddedFile& file : files)
    if (file.key == key) return &file;
  return nullptr;
}

}  // namespace vm
