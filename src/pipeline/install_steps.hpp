// Installing a library: the two commands on version files (`read_version_file`, and
// `mark_installed` for a library the user points at), the notification, the archive clean-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "host/shell.hpp"
#include "pipeline/version_file.hpp"
#include "store/db_state.hpp"
#include "store/pipeline_statements.hpp"

namespace vm {

// The version file of the folder as given (not trimmed), or null when it has none.
Result<std::optional<VersionFile>> read_version_file(std::string location);

// Completes or creates the version file of the trimmed location from the library's row, then
// records the installation; answers the record in force.
Result<VersionFile> mark_installed(const DbState& db, int64_t prod_num, std::string location);

// "Successfully Installed" with the library name; a failure is only written to standard error.
void show_install_notification(Shell& shell, std::string_view library_name);

// When the preference "should_delete_rar" is set, deletes `archives`: the local paths of the
// library's downloaded files that are not pdf files, in file order. The file a library is
// installed as (a first volume that was no RAR archive) is kept, as are missing files; other
// failures are only written to standard error.
void delete_archives_after_install(const DbState& db, const std::vector<std::filesystem::path>& archives,
                                   const std::filesystem::path& install_location);

// The same for a library's file rows, as the library worker holds them: each row's file in the
// download folder, pdf files and rows without a local name left out.
void delete_archives_after_install(const DbState& db, const std::filesystem::path& download_folder,
                                   std::string_view library_name, const std::vector<FileRow>& rows,
                                   const std::filesystem::path& install_location);

}  // namespace vm
