// The last steps of an installation and the commands on version files. Nothing here takes a
// lock; the notification and the clean-up never fail their caller.

#include "pipeline/install_steps.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/utf8.hpp"
#include "pipeline/file_names.hpp"
#include "store/meta.hpp"
#include "store/pipeline_statements.hpp"

namespace vm {

// Commands on a library's version file and the steps after an installation. read_version_file
// passes the location on untrimmed, while mark_installed trims it, loads the library row, writes a
// version file only when the folder has none or one lacking a version, and then records the
// installation with the record's versions. The notification and the archive deletion never fail
// their caller: problems go to standard error. The row-based delete_archives_after_install turns
// file rows into local paths and delegates to the path-based one.
Result<std::optional<VersionFile>> read_version_file(std::string location) {
  return load_version_file(std::filesystem::path(location));
}

Result<VersionFile> mark_installed(const DbState& db, int64_t prod_num, std::string location) {
  const std::string trimmed(trim_unicode_space(location));
  if (trimmed.empty()) return fail("no install location was given");

  auto row = load_library_row(db, prod_num);
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return fail("unknown prod_num {}", prod_num);
  const LibraryRow& library = **row;
  const std::string version = library.version_latest.value_or("");
  const std::string display_version = library.display_version_latest.value_or("");

  const std::filesystem::path folder(trimmed);
  auto existing = load_version_file(folder);
  if (!existing) return std::move(existing).take_error();

  VersionFile record;
  if (!existing->has_value()) {
    record = VersionFile{prod_num, library.prod_name, version, display_version};
    if (auto written = write_version_file(folder, record); !written) return std::move(written).take_error();
  } else {
    // Complete means both version fields are non-empty; a complete file is left as it is on disk.
    const bool complete = !(*existing)->version.empty() && !(*existing)->display_version.empty();
    record = fill_version_defaults(**existing, library.prod_name, version, display_version);
    if (!complete) {
      if (auto written = write_version_file(folder, record); !written) return std::move(written).take_error();
    }
  }

  // The versions stored in the database come from the record, not from the row read above.
  if (auto marked = mark_library_installed(db, prod_num, trimmed, record.version, record.display_version);
      !marked)
    return std::move(marked).take_error();
  return record;
}

void show_install_notification(Shell& shell, std::string_view library_name) {
  const std::string name(library_name);
  if (auto shown = shell.notify("Successfully Installed", name); !shown)
    fmt::print(stderr, "could not notify the install of {}: {}\n", name, shown.error());
}

void delete_archives_after_install(const DbState& db, const std::vector<std::filesystem::path>& archives,
                                   const std::filesystem::path& install_location) {
  // Nothing is deleted unless the stored "should_delete_rar" flag is set.
  if (!read_meta_flag(db, "should_delete_rar")) return;
  for (const auto& archive : archives) {
    std::error_code same_error;
    // With an error code, equivalent answers false when either path cannot be inspected, such as a
    // missing archive; the unlink that follows then ignores ENOENT.
    if (std::filesystem::equivalent(archive, install_location, same_error)) continue;
    // unlink, not remove(): a folder standing where an archive should be is not ours to delete.
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT)
      fmt::print(stderr, "could not delete the archive {} after install: {}\n", path_text(archive),
                 std::system_category().message(errno));
  }
}

void delete_archives_after_install(const DbState& db, const std::filesystem::path& download_folder,
                                   std::string_view library_name, const std::vector<FileRow>& rows,
                                   const std::filesystem::path& install_location) {
  std::vector<std::filesystem::path> archives;
  for (const FileRow& row : rows) {
    if (is_pdf_file(row)) continue;
    // A row whose local path cannot be derived is dropped from the list without any message.
    if (auto path = file_target_path(download_folder, library_name, row))
      archives.push_back(std::move(*path));
  }
  delete_archives_after_install(db, archives, install_location);
}

}  // namespace vm
