// The external RAR tool (`unrar`): finding it, listing an archive, extracting one with its
// percentages, and the blocking tasks through which the rest of the program runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host/runtime.hpp"
#include "pipeline/archive_records.hpp"
#include "pipeline/percent_channel.hpp"
#include "system/launcher.hpp"

namespace vm {

inline constexpr std::string_view unrar_path_variable = "VLDX_UNRAR_PATH";
inline constexpr std::string_view unrar_file_name = "unrar";

// `VLDX_UNRAR_PATH` (the tool, or a folder holding it) when set and not empty, else the tool
// beside the running executable.
Result<std::filesystem::path> find_unrar();
// The same search with the variable's value and the executable's folder given.
Result<std::filesystem::path> find_unrar_in(std::optional<std::string> variable,
                                            const std::optional<std::filesystem::path>& executable_dir);

Result<ArchiveListing> unrar_list(const std::filesystem::path& tool, const std::filesystem::path& archive);

// Called with each block's last percentage while the tool works (0 to 255, as printed).
using ExtractionProgress = std::function<void(uint8_t percent)>;

// Creates `dest_dir` with its parents, extracts with full paths, overwriting, then lists the
// archive again to find the folder the library went into.
Result<ExtractResult> unrar_extract(const std::filesystem::path& tool, const std::filesystem::path& archive,
                                    const std::filesystem::path& dest_dir,
                                    const ExtractionProgress& progress);

// find_unrar, then unrar_list.
Result<ArchiveListing> list_archive_blocking(const std::filesystem::path& archive);

// The worker's progress callback: waits while the channel is full; a value for a receiver that
// is gone is dropped. Never call it on a task thread of the runtime.
void send_extraction_percent(PercentChannel::Sender& sender, uint8_t percent);

// The blocking tasks. Await them with `await_task`, which turns a task that ended abnormally
// into "{what} task failed: {}".
std::future<Result<ArchiveListing>> spawn_listing_task(Runtime& runtime, std::filesystem::path archive);
// The worker's extraction: open a PercentChannel, hand its sender here, take values from the
// receiver until it answers none (the task has ended and closed the channel), then await.
std::future<Result<ExtractResult>> spawn_extraction_task(Runtime& runtime, std::filesystem::path tool,
                                                         std::filesystem::path archive,
                                                         std::filesystem::path dest_dir,
                                                         PercentChannel::Sender sender);
// The extraction of `extract_archive`: finds the tool itself, reports no percentages.
std::future<Result<ExtractResult>> spawn_extract_archive_task(Runtime& runtime, std::filesystem::path archive,
                                                              std::filesystem::path dest_dir);

// "archive listing" or "archive extraction" name the task in its failure text.
template <typename T>
Result<T> await_task(std::future<Result<T>>& task, std::string_view what) {
  try {
    return task.get();
  } catch (const std::exception& e) {
    return fail("{} task failed: {}", what, e.what());
  }
}

// "failed to run {}: {}" with the tool's file name.
std::string format_spawn_error(const std::filesystem::path& tool, std::string_view system_text);
// "{} exited with {}: {}", or "{} exited with {}" when the error output is blank.
std::string format_exit_error(const std::filesystem::path& tool, const ExitStatus& status,
                              std::string_view error_output);

}  // namespace vm
