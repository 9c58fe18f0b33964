// The stage machine of a library run, its display texts, status events and outcomes, and the
// gate that keeps extraction progress to one event per overall percent.

#include "pipeline/stages.hpp"

#include <limits>
#include <utility>

#include "store/pipeline_statements.hpp"

namespace vm {
namespace {

constexpr uint64_t max_u64 = std::numeric_limits<uint64_t>::max();

// Products past 64 bits become the largest value, so a huge byte count cannot wrap into a small
// percentage.
uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? max_u64 : product;
}

// Builds the event payload from the run's state, so the status word and the text always come from
// the same stage.
LibraryStatus status_of(const LibraryProgress& progress) {
  return {progress.prod_num, std::string(stage_word(progress.stage)), status_display_text(progress),
          progress.counters};
}

}  // namespace

std::string_view stage_word(LibraryStage stage) {
  switch (stage) {
    case LibraryStage::None:
      return "";
    case LibraryStage::Downloading:
      return "DOWNLOADING";
    case LibraryStage::Verifying:
      return "VERIFYING";
    case LibraryStage::Extracting:
      return "EXTRACTING";
    case LibraryStage::Installed:
      return "INSTALLED";
    case LibraryStage::Failed:
      return "FAILED";
  }
  // Reached only for a value outside the enum's named stages.
  return "";
}

std::string_view stage_display_text(LibraryStage stage) {
  switch (stage) {
    case LibraryStage::None:
      return "";
    case LibraryStage::Downloading:
      return "downloading...";
    case LibraryStage::Verifying:
      return "verifying...";
    case LibraryStage::Extracting:
      return "extracting...";
    case LibraryStage::Installed:
      return "installed";
    case LibraryStage::Failed:
      return "failed";
  }
  return "";
}

// Staying put is always allowed. Otherwise stages run only forward, None, Downloading, Verifying,
// Extracting, Installed, and any unfinished stage may drop to Failed. Installed and Failed restart
// only at Downloading, so Installed to Failed is refused.
bool is_stage_move_allowed(LibraryStage from, LibraryStage to) {
  using enum LibraryStage;
  if (from == to) return true;
  switch (from) {
    case None:
      return to == Downloading || to == Failed;
    case Downloading:
      return to == Verifying || to == Failed;
    case Verifying:
      return to == Extracting || to == Failed;
    case Extracting:
      return to == Installed || to == Failed;
    case Installed:
    case Failed:
      return to == Downloading;
  }
  return false;
}

void to_json(nlohmann::ordered_json& out, const LibraryCounters& counters) {
  out = nlohmann::ordered_json{{"downloaded", counters.downloaded},
                               {"size", counters.size},
                               {"extractedSize", counters.extracted_size},
                               {"uncompressedSize", counters.uncompressed_size}};
}

void to_json(nlohmann::ordered_json& out, const LibraryStatus& status) {
  out = nlohmann::ordered_json{{"prodNum", status.prod_num},
                               {"status", status.status},
                               {"displayMessage", status.display_message},
                               {"counters", status.counters}};
}

void to_json(nlohmann::ordered_json& out, const DownloadOutcome& outcome) {
  out = nlohmann::ordered_json{{"prodNum", outcome.prod_num},
                               {"status", outcome.status},
                               {"displayMessage", outcome.display_message},
                               {"paused", outcome.paused},
                               {"installed", outcome.installed},
                               {"installLocation", nullptr},
                               {"counters", outcome.counters}};
  if (outcome.install_location) out["installLocation"] = *outcome.install_location;
}

// The first rule that fits wins: a Failed run with an error shows the error, then the resume
// texts. A resumed extraction shows "resuming extraction..." even while Downloading; only with no
// rule does the stage's own text show.
std::string status_display_text(const LibraryProgress& progress) {
  using enum LibraryStage;
  if (progress.stage == Failed && progress.error) return *progress.error;
  if (progress.resume_kind == ResumeKind::ResumeDownload && progress.stage == Downloading)
    return "resuming download...";
  if (progress.resume_kind == ResumeKind::ResumeExtraction &&
      (progress.stage == Downloading || progress.stage == Extracting))
    return "resuming extraction...";
  return std::string(stage_display_text(progress.stage));
}

Result<void> transition_stage(StageHistory& history, LibraryProgress& progress, const DbState& db,
                              int64_t prod_num, LibraryStage requested) {
  if (!is_stage_move_allowed(history.current, requested))
    return fail("illegal download transition: {} -> {}", stage_word(history.current), stage_word(requested));
  // The history moves before the store, so after a failed store, asking for the same stage again
  // passes as a move to itself.
  history.current = requested;
  if (auto stored = save_download_state(db, prod_num, stage_word(requested)); !stored) return stored;
  progress.stage = requested;
  emit_progress(progress);
  return {};
}

void emit_progress(const LibraryProgress& progress) {
  // Without a shell nothing goes out, so a run may be driven with no page attached.
  if (progress.shell) emit_library_status(*progress.shell, status_of(progress));
}

void emit_library_status(Shell& shell, const LibraryStatus& status) {
  shell.emit(library_status_event, nlohmann::ordered_json(status));
}

LibraryStatus queued_library_status(int64_t prod_num) { return {prod_num, "", "", {}}; }

// Paused is set and installed is not, whatever stage the stop happened in.
DownloadOutcome stopped_outcome(const LibraryProgress& progress) {
  const LibraryStatus status = status_of(progress);
  return {status.prod_num, status.status, status.display_message, true, false, std::nullopt, status.counters};
}

DownloadOutcome finished_outcome(const LibraryProgress& progress,
                                 std::optional<std::string> install_location) {
  const LibraryStatus status = status_of(progress);
  return {status.prod_num,
          status.status,
          status.display_message,
          false,
          progress.stage == LibraryStage::Installed,
          std::move(install_location),
          status.counters};
}

DownloadOutcome default_outcome(int64_t prod_num) {
  const LibraryStatus status = queued_library_status(prod_num);
  return {status.prod_num, status.status, status.display_message, false,
          false,           std::nullopt,  status.counters};
}

// Stops at the largest value: a = max − 1 plus b = 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }

uint64_t overall_percent(uint64_t extracted, uint64_t total) {
  // For 50 extracted of 200, 5000 / 200 gives 25; the result truncates.
  return total == 0 ? 0 : saturating_multiply(extracted, 100) / total;
}

void report_extraction_percent(const ExtractionGate& gate, unsigned percent) {
  uint64_t part = 0;
  // The share is `archive_size / 100 * percent`, capped at the archive's size: with 1000 bytes, 50
  // gives 500, and 120 gives 1200, which is capped to 1000.
  if (__builtin_mul_overflow(gate.archive_size / 100, uint64_t{percent}, &part) || part >= gate.archive_size)
    part = gate.archive_size;
  gate.progress.counters.extracted_size = saturating_add(gate.base, part);
  const uint64_t overall = overall_percent(gate.progress.counters.extracted_size, gate.uncompressed_size);
  // The first report always emits; later ones emit only when the overall percent rises, so a
  // repeated 25 after 25 is dropped.
  if (gate.last_overall && overall <= *gate.last_overall) return;
  gate.last_overall = overall;
  emit_progress(gate.progress);
}

}  // namespace vm
