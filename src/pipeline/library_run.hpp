// One library's run through the pipeline: its files downloaded, its first volumes listed and
// unpacked, the installation recorded, and every stage and counter told to the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "host/runtime.hpp"
#include "host/shell.hpp"
#include "pipeline/download_queue_state.hpp"
#include "pipeline/download_state.hpp"
#include "pipeline/stages.hpp"
#include "store/db_state.hpp"
#include "store/pipeline_statements.hpp"

namespace vm {

// What a run reaches besides its library: all live as long as the program.
struct LibraryRunContext {
  Shell& shell;
  Runtime& runtime;
  const DownloadState& download;
  const DownloadQueueState& queue;
  const DbState& db;
};

// Answers an outcome when the run installed the library or was stopped by a pause or a removal,
// and an error text otherwise (the library then stands at FAILED where the stages allow it).
Result<DownloadOutcome> run_library_download(const LibraryRunContext& context, int64_t prod_num,
                                             std::optional<ResumeKind> resume_kind);

// The row says so, or one of its files is of type "update".
bool is_update_download(const LibraryRow& library, const std::vector<FileRow>& files);

// An update unpacks beside the installed library: into the parent of its "updates" folder.
std::filesystem::path extraction_base_dir(const std::filesystem::path& download_folder, bool is_update);

}  // namespace vm
