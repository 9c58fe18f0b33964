// Local names of downloaded files: the name an address gives, the name a library's file row
// gets on disk, and the partial file a transfer writes first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/pipeline_statements.hpp"

namespace vm {

// The suffix of a file still being transferred: "Lib.part1.rar" is written as
// "Lib.part1.rar.vllib" until its digest is checked.
inline constexpr std::string_view partial_suffix = ".vllib";

// The last path segment of the address, before any query or fragment. None when that segment is
// empty, "." or "..": such a name would put the file outside its folder; none also when it holds
// a zero byte. The segment is kept as it stands (not percent-decoded), so it never holds a "/".
std::optional<std::string> file_name_from_url(std::string_view url);

// A manual: a `type` of "pdf" in any case, or an address of the pdf download page.
bool is_pdf_file(const FileRow& row);

// A manual is named after its library and its type ("Demo Library.pdf", a "/" or zero byte of
// either read as "_"; none when that makes ".."); every other file after its address.
std::optional<std::string> local_file_name(std::string_view library_name, const FileRow& row);

// Where the row's file ends up in `folder`: "file {} has no download_url" or "cannot derive a
// file name from {}" when that cannot be told.
Result<std::filesystem::path> file_target_path(const std::filesystem::path& folder,
                                               std::string_view library_name, const FileRow& row);

std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace vm
