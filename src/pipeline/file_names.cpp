// File names from download addresses and file rows.

#include "pipeline/file_names.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace vm {

std::optional<std::string> file_name_from_url(std::string_view url) {
  // A signed link's query may hold slashes of its own; only the path names the file.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The system would end the name at a zero byte and so write another file than the one named.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool is_pdf_file(const FileRow& row) {
  if (row.type && equals_ignoring_case(*row.type, "pdf")) return true;
  return row.download_url && row.download_url->find("downloadpdf.php") != std::string::npos;
}

std::optional<std::string> local_file_name(std::string_view library_name, const FileRow& row) {
  if (is_pdf_file(row)) {
    const std::string_view trimmed = trim_unicode_space(library_name);
    if (!trimmed.empty()) {
      std::string extension = row.type ? *row.type : "pdf";
      std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
      // Both parts come from the service: a "/" in either would place the manual in another
      // folder, and a zero byte would end its name early.
      std::string name = std::string(trimmed) + "." + extension;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; }, '_');
      // A library called "." with an empty type would name the folder above.
      if (name == "..") return std::nullopt;
      return name;
    }
  }
  if (!row.download_url) return std::nullopt;
  return file_name_from_url(*row.download_url);
}

Result<std::filesystem::path> file_target_path(const std::filesystem::path& folder,
                                               std::string_view library_name, const FileRow& row) {
  if (!row.download_url) return fail("file {} has no download_url", row.file_id);
  const auto name = local_file_name(library_name, row);
  if (!name) return fail("cannot derive a file name from {}", *row.download_url);
  return folder / *name;
}

std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(partial_suffix));
}

}  // namespace vm
