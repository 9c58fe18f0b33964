// The page commands that download one file on its own and stop it, and the event that reports
// its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "host/shell.hpp"
#include "pipeline/download_state.hpp"
#include "pipeline/transfer.hpp"
#include "store/db_state.hpp"

namespace vm {

inline constexpr std::string_view file_progress_event = "download://progress";

struct FileProgress {
  std::string file_id;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// {"fileId", "downloaded", "total"}
void to_json(nlohmann::ordered_json& json, const FileProgress& progress);

void emit_file_progress(Shell& shell, const FileProgress& progress);

// Downloads the file of a `files` row into `dest_dir`, writing its status before and after.
Result<DownloadedFile> start_download(const DbState& db, const DownloadState& download, Shell& shell,
                                      std::string file_id, std::string url, std::string dest_dir);

// Sets the flag of a running transfer of that file; false when none is running.
Result<bool> cancel_download(const DownloadState& download, std::string file_id);

}  // namespace vm
