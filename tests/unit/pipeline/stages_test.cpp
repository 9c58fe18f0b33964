// A library run's stage machine (moves, stored word, events), its display texts, the payloads of
// the status event and the outcome, and the gate on extraction progress.

#include "pipeline/stages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <set>
#include <utility>

#include "support/test_shell.hpp"
#include "unit/store/store_fixture.hpp"

namespace vm {
namespace {

using enum LibraryStage;
using nlohmann::ordered_json;

// Lists all six stages so the move test can try every pair.
constexpr std::array all_stages = {None, Downloading, Verifying, Extracting, Installed, Failed};

// Tests that only read texts or payloads pass a null shell.
LibraryProgress progress_of(Shell* shell, int64_t prod_num, LibraryStage stage,
                            std::optional<ResumeKind> kind = std::nullopt,
                            std::optional<std::string> error = std::nullopt) {
  LibraryProgress progress;
  progress.shell = shell;
  progress.prod_num = prod_num;
  progress.stage = stage;
  progress.resume_kind = kind;
  progress.error = std::move(error);
  return progress;
}

class StagesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    create();
    // UPDATING is not one of the stage words, so a refused move shows up as the stored word
    // staying UPDATING.
    sql("INSERT INTO libraries (prod_num, download_state) VALUES (12, 'UPDATING')");
  }

  std::string stored_word() const {
    // A null column reads as "<null>", so it can never equal a stage word, not even None's empty
    // one.
    const auto state = rows("SELECT download_state FROM libraries WHERE prod_num = 12")[0]["download_state"];
    return state.is_null() ? "<null>" : state.get<std::string>();
  }

  TestShell shell;
  LibraryProgress progress = progress_of(&shell, 12, None);
  StageHistory history;
};

// Each pair resets the row and both stage trackers to `from`. Moving to the current stage counts
// as accepted: it stores the word and emits again.
TEST_F(StagesTest, MovesFollowTheTableAndStoreTheWordBeforeTellingThePage) {
  const std::set<std::pair<LibraryStage, LibraryStage>> allowed = {
      {None, Downloading},      {None, Failed},       {Downloading, Verifying}, {Downloading, Failed},
      {Verifying, Extracting},  {Verifying, Failed},  {Extracting, Installed},  {Extracting, Failed},
      {Installed, Downloading}, {Failed, Downloading}};
  for (const LibraryStage from : all_stages) {
    for (const LibraryStage to : all_stages) {
      if (to == None) continue;  // no caller asks for none
      SCOPED_TRACE(fmt::format("{} -> {}", stage_word(from), stage_word(to)));
      sql("UPDATE libraries SET download_state = 'UPDATING'");
      history.current = progress.stage = from;
      const size_t events_before = shell.events().size();

      // On success, both trackers move, the target's word is stored, and exactly one status event
      // carrying that word is emitted. On refusal, nothing changes.
      const Result<void> moved = transition_stage(history, progress, db, 12, to);

      if (from == to || allowed.contains({from, to})) {
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_EQ(history.current, to);
        EXPECT_EQ(progress.stage, to);
        EXPECT_EQ(stored_word(), stage_word(to));
        const auto events = shell.events();
        ASSERT_EQ(events.size(), events_before + 1);
        EXPECT_EQ(events.back().name, "download://library-status");
        EXPECT_EQ(events.back().payload["status"], stage_word(to));
      } else {
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error(),
                  fmt::format("illegal download transition: {} -> {}", stage_word(from), stage_word(to)));
        EXPECT_EQ(history.current, from);
        EXPECT_EQ(progress.stage, from);
        EXPECT_EQ(stored_word(), "UPDATING");
        EXPECT_EQ(shell.events().size(), events_before);
      }
    }
  }
}

TEST_F(StagesTest, RefusedMovesNameBothWordsAndNoneIsEmpty) {
  // Downloading may only move to Verifying or Failed, so Installed is refused.
  history.current = progress.stage = Downloading;
  EXPECT_EQ(transition_stage(history, progress, db, 12, Installed).error(),
            "illegal download transition: DOWNLOADING -> INSTALLED");
  // None's word is empty, which leaves two spaces around the arrow in the message.
  history.current = progress.stage = None;
  EXPECT_EQ(transition_stage(history, progress, db, 12, Verifying).error(),
            "illegal download transition:  -> VERIFYING");
}

TEST_F(StagesTest, AFailedStoreKeepsTheProgressStageAndEmitsNothing) {
  // The database file sits under a folder that does not exist, so storing the word fails.
  const DbState unreachable{dir / "missing-folder" / "vldx.db"};
  const Result<void> moved = transition_stage(history, progress, unreachable, 12, Downloading);
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().starts_with("database error: ")) << moved.error();
  // The history already holds the target while the progress keeps None and no event was sent. The
  // history is set before the store; the progress and event are set only after it succeeds.
  EXPECT_EQ(history.current, Downloading);
  EXPECT_EQ(progress.stage, None);
  EXPECT_TRUE(shell.events().empty());
}

TEST(StageTexts, DisplayTextFollowsErrorThenResumeKindThenStage) {
  const auto text = [](LibraryStage stage, std::optional<ResumeKind> kind, std::optional<std::string> error) {
    // The error text shows only at Failed. Otherwise a resume kind changes only the Downloading
    // text, and the Extracting text for an extraction resume; every other case uses the stage's
    // own text.
    return status_display_text(progress_of(nullptr, 1, stage, kind, std::move(error)));
  };
  constexpr auto download = ResumeKind::ResumeDownload;
  constexpr auto extraction = ResumeKind::ResumeExtraction;
  EXPECT_EQ(text(None, std::nullopt, std::nullopt), "");
  EXPECT_EQ(text(Downloading, std::nullopt, std::nullopt), "downloading...");
  EXPECT_EQ(text(Verifying, std::nullopt, std::nullopt), "verifying...");
  EXPECT_EQ(text(Extracting, std::nullopt, std::nullopt), "extracting...");
  EXPECT_EQ(text(Installed, std::nullopt, std::nullopt), "installed");
  EXPECT_EQ(text(Failed, std::nullopt, std::nullopt), "failed");
  EXPECT_EQ(text(Failed, download, "gave up after 2 retries"), "gave up after 2 retries");
  EXPECT_EQ(text(Downloading, std::nullopt, "an error only counts at FAILED"), "downloading...");
  EXPECT_EQ(text(Downloading, download, std::nullopt), "resuming download...");
  EXPECT_EQ(text(Verifying, download, std::nullopt), "verifying...");
  EXPECT_EQ(text(Extracting, download, std::nullopt), "extracting...");
  EXPECT_EQ(text(Downloading, extraction, std::nullopt), "resuming extraction...");
  EXPECT_EQ(text(Verifying, extraction, std::nullopt), "verifying...");
  EXPECT_EQ(text(Extracting, extraction, std::nullopt), "resuming extraction...");
  EXPECT_EQ(text(Installed, extraction, std::nullopt), "installed");
}

TEST(StagePayloads, KeysComeInTheirRecordOrder) {
  // The expected text is compared whole, so key order is fixed: prodNum, status, displayMessage,
  // then the outcome fields, then counters.
  EXPECT_EQ(ordered_json(queued_library_status(12)).dump(),
            R"({"prodNum":12,"status":"","displayMessage":"","counters":)"
            R"({"downloaded":0,"size":0,"extractedSize":0,"uncompressedSize":0}})");
  EXPECT_EQ(
      ordered_json(default_outcome(12)).dump(),
      R"({"prodNum":12,"status":"","displayMessage":"","paused":false,"installed":false,)"
      R"("installLocation":null,"counters":{"downloaded":0,"size":0,"extractedSize":0,"uncompressedSize":0}})");

  LibraryProgress progress = progress_of(nullptr, 7, Downloading, ResumeKind::ResumeDownload);
  // The four values map in order to downloaded, size, extractedSize and uncompressedSize, as the
  // counters dump below shows.
  progress.counters = {1, 2, 3, 4};
  // A stopped outcome keeps the stage word and display text, and reports paused.
  const ordered_json stopped(stopped_outcome(progress));
  EXPECT_EQ(stopped["status"], "DOWNLOADING");
  EXPECT_EQ(stopped["displayMessage"], "resuming download...");
  EXPECT_EQ(stopped["paused"], true);
  EXPECT_EQ(stopped["installed"], false);
  EXPECT_TRUE(stopped["installLocation"].is_null());
  EXPECT_EQ(stopped["counters"].dump(),
            R"({"downloaded":1,"size":2,"extractedSize":3,"uncompressedSize":4})");

  LibraryProgress done = progress;
  done.stage = Installed;
  const ordered_json finished(finished_outcome(done, "/libs/Glass Harp"));
  EXPECT_EQ(finished["status"], "INSTALLED");
  EXPECT_EQ(finished["paused"], false);
  EXPECT_EQ(finished["installed"], true);
  EXPECT_EQ(finished["installLocation"], "/libs/Glass Harp");
  done.stage = Failed;
  // An outcome counts as installed only when the stage is Installed.
  EXPECT_EQ(ordered_json(finished_outcome(done, std::nullopt))["installed"], false);
}

class ExtractionGateTest : public ::testing::Test {
 protected:
  // Reports `percents` for one archive and answers the extracted counter after each.
  std::vector<uint64_t> report(uint64_t base, uint64_t archive, uint64_t total,
                               std::vector<unsigned> percents) {
    std::vector<uint64_t> extracted;
    // Each report() call builds a new gate. It shares `progress` and `last_overall`, so emission
    // state carries over between calls in a test.
    const ExtractionGate gate{progress, base, archive, last_overall, total};
    for (const unsigned p : percents) {
      report_extraction_percent(gate, p);
      extracted.push_back(progress.counters.extracted_size);
    }
    return extracted;
  }
  size_t events() const { return shell.events().size(); }

  TestShell shell;
  LibraryProgress progress = progress_of(&shell, 3, Extracting);
  std::optional<uint64_t> last_overall;
};

TEST_F(ExtractionGateTest, CountsWholeHundredthsOfTheArchive) {
  // The share is archive / 100 taken whole, times the percent: 1,000,050 / 100 = 10,000, and
  // 10,000 × 50 = 500,000, not 500,025. Likewise 99 / 100 = 0 leaves 40 at any percent, and 1000 /
  // 100 × 101 = 1010 is capped at 1000, giving 10 + 1000.
  EXPECT_EQ(report(0, 1'000'050, 1'000'050, {50}), std::vector<uint64_t>{500'000});
  // An archive under 100 bytes counts nothing until it is finished.
  EXPECT_EQ(report(40, 99, 200, {50, 100, 255}), (std::vector<uint64_t>{40, 40, 40}));
  // Past 100 % the share stops at the archive's size, also where the product overflows.
  EXPECT_EQ(report(10, 1000, 2000, {101, 255}), (std::vector<uint64_t>{1010, 1010}));
  // 10 plus max - 5 exceeds uint64, and the counter stops at the maximum.
  constexpr uint64_t huge = std::numeric_limits<uint64_t>::max() - 5;
  EXPECT_EQ(report(10, huge, huge, {255}), std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()});
}

TEST_F(ExtractionGateTest, EmitsOncePerWholeOverallPercentGained) {
  std::vector<unsigned> every_percent;
  for (unsigned p = 0; p <= 100; ++p) every_percent.push_back(p);
  // This archive is half the library and starts at its first quarter: overall goes 25 .. 75.
  report(1000, 2000, 4000, every_percent);
  // Each percent adds 20 bytes to 1000, and overall = extracted × 100 / 4000 runs from 25 to 75:
  // 51 whole values, one event each.
  EXPECT_EQ(events(), 51u);
  EXPECT_EQ(last_overall, 75u);
  EXPECT_EQ(shell.events().back().payload["counters"]["extractedSize"], 3000);

  // Going back never emits; the next gain does.
  report(1000, 2000, 4000, {10, 99});
  // 10 % gives 1200, which is 30 overall, and 99 % gives 2980, which is 74. Neither passes 75.
  // Then 4000 from the next archive gives 100, which emits.
  EXPECT_EQ(events(), 51u);
  report(3000, 1000, 4000, {100});
  EXPECT_EQ(events(), 52u);
}

TEST_F(ExtractionGateTest, AZeroTotalEmitsOnlyTheFirstReport) {
  // The first report emits and records 0 overall. The later ones do not emit, as last_overall
  // stays 0.
  report(0, 0, 0, {0, 50, 100});
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(last_overall, 0u);
}

}  // namespace
}  // namespace vm
