// The vocabulary of one library's run: its stage machine, its in-memory progress, the texts shown
// for it, the `download://library-status` payload and the outcome `download_library` answers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host/shell.hpp"
#include "store/db_state.hpp"

namespace vm {

inline constexpr std::string_view library_status_event = "download://library-status";

enum class LibraryStage { None, Downloading, Verifying, Extracting, Installed, Failed };

// The word stored in the library row and sent as `status`; empty for None.
std::string_view stage_word(LibraryStage stage);
// The default `displayMessage` of the stage.
std::string_view stage_display_text(LibraryStage stage);
bool is_stage_move_allowed(LibraryStage from, LibraryStage to);

// Why a run was started; absent for a fresh download.
enum class ResumeKind { ResumeDownload, ResumeExtraction };

// The stage against which the next requested move is tested; a new one per run.
struct StageHistory {
  LibraryStage current = LibraryStage::None;
};

struct LibraryCounters {
  uint64_t downloaded = 0;
  uint64_t size = 0;
  uint64_t extracted_size = 0;
  uint64_t uncompressed_size = 0;

  bool operator==(const LibraryCounters&) const = default;
};

// The state of one run, owned and touched by the run's task alone.
struct LibraryProgress {
  std::optional<std::string> error;
  Shell* shell = nullptr;  // through which the events go out
  int64_t prod_num = 0;
  LibraryCounters counters;
  std::optional<ResumeKind> resume_kind;
  LibraryStage stage = LibraryStage::None;
};

struct LibraryStatus {
  int64_t prod_num = 0;
  std::string status;
  std::string display_message;
  LibraryCounters counters;
};

struct DownloadOutcome {
  int64_t prod_num = 0;
  std::string status;
  std::string display_message;
  bool paused = false;
  bool installed = false;
  std::optional<std::string> install_location;
  LibraryCounters counters;
};

void to_json(nlohmann::ordered_json& out, const LibraryCounters& counters);
void to_json(nlohmann::ordered_json& out, const LibraryStatus& status);
void to_json(nlohmann::ordered_json& out, const DownloadOutcome& outcome);

std::string status_display_text(const LibraryProgress& progress);

// Checks the move, stores the new word in the library row, then tells the page, so that a page
// reading the row after the event always sees the new word. A refused move changes nothing; a
// failed store leaves the progress (not the history) at its old stage and emits nothing.
Result<void> transition_stage(StageHistory& history, LibraryProgress& progress, const DbState& db,
                              int64_t prod_num, LibraryStage requested);

void emit_progress(const LibraryProgress& progress);
void emit_library_status(Shell& shell, const LibraryStatus& status);
LibraryStatus queued_library_status(int64_t prod_num);

DownloadOutcome stopped_outcome(const LibraryProgress& progress);
DownloadOutcome finished_outcome(const LibraryProgress& progress,
                                 std::optional<std::string> install_location);
// What `download_library` answers when its own library left no outcome: the queued status.
DownloadOutcome default_outcome(int64_t prod_num);

// What one archive's percentage reports need besides the percentage. `last_overall` is shared
// with the run for the whole extraction stage.
struct ExtractionGate {
  LibraryProgress& progress;
  uint64_t base = 0;          // extracted bytes before this archive
  uint64_t archive_size = 0;  // this archive's unpacked size
  std::optional<uint64_t>& last_overall;
  uint64_t uncompressed_size = 0;
};

// Counts the archive's share for `percent` (0 to 255) and emits at most once per whole overall
// percent gained, so an extraction never floods the page.
void report_extraction_percent(const ExtractionGate& gate, unsigned percent);

// extracted × 100 ÷ total, saturating; 0 for a total of 0.
uint64_t overall_percent(uint64_t extracted, uint64_t total);
// Byte counts stop at the largest value instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b);

}  // namespace vm
