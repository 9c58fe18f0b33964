// One library's run against the stand-in service with real RAR volumes and the real unrar: the
// files, statuses, events, version file, install location, notification and clean-up of whole
// runs, updates and single-file libraries, the failures, and stops by pause and removal.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>

#include "base/utf8.hpp"
#include "library_run_fixture.hpp"
#include "pipeline/queue.hpp"
#include "pipeline/queue_control.hpp"
#include "pipeline/rar_tool.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

// Progress arrives per chunk of this size. A file smaller than one chunk therefore gives a fixed
// number of events, which the first test relies on.
constexpr uint64_t chunk_bytes = 256 * 1024;

// Reads one named counter from an event's counters object as an unsigned 64-bit number.
uint64_t u64(const nlohmann::ordered_json& counters, const char* key) {
  return counters[key].get<uint64_t>();
}

// True when any .vllib partial download is left anywhere under the folder. The throwing iterator
// makes a missing folder an exception, not false.
bool has_partial_files(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".vllib") return true;
  return false;
}

// Iron Choir in two volumes runs to INSTALLED and unpacks under downloads/Iron Choir. It writes
// version.lib, notifies once, and keeps the volumes since should_delete_rar is unset. Every status
// event and its counters are checked.
TEST_F(LibraryRunTest, InstallsAMultiVolumeLibraryAndTellsThePageEveryStep) {
  add_library(102);
  const auto files = *load_library_files(db, 102);
  uint64_t size = 0;
  for (const FileRow& f : files) {
    // Keeping every file under one chunk fixes the per-file event count. The sum of the sizes is
    // the expected final downloaded total.
    ASSERT_LT(uint64_t(*f.file_size), chunk_bytes) << "each file is expected to arrive in one chunk";
    size += *f.file_size;
  }

  const auto outcome = run(102);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const fs::path folder = downloads / "Iron Choir";
  EXPECT_TRUE(outcome->installed);
  EXPECT_FALSE(outcome->paused);
  EXPECT_EQ(outcome->status, "INSTALLED");
  EXPECT_EQ(outcome->display_message, "installed");
  EXPECT_EQ(outcome->install_location, path_text(folder));
  // Only the set's first volume is marked UNPACKED; the second stays DOWNLOADED-VERIFIED.
  EXPECT_EQ(file_statuses(102),
            (std::map<std::string, std::string>{{"102-1", "UNPACKED"}, {"102-2", "DOWNLOADED-VERIFIED"}}));
  const LibraryRow row = library_row(102);
  EXPECT_EQ(row.download_state, "INSTALLED");
  EXPECT_EQ(row.install_location, path_text(folder));
  EXPECT_EQ(row.version_installed, "1.1.0");
  expect_unpacked_as_source("IronChoir.part1.rar", downloads);
  EXPECT_EQ(read_file(folder / "version.lib"),
            R"({"prod_num":102,"name":"Iron Choir","version":"1.1.0","display_version":"1.1"})");
  EXPECT_EQ(shell.notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Successfully Installed", "Iron Choir"}}));
  EXPECT_TRUE(fs::exists(downloads / "IronChoir.part1.rar"));  // kept: the preference is not set
  EXPECT_FALSE(has_partial_files(downloads));
  EXPECT_FALSE(is_library_registered(queue, 102));

  // The events: every one after its word was stored, the stages in order, the counters growing.
  const auto statuses = shell.statuses();
  // The recording shell reads the row's download_state as each event is emitted. Equality shows
  // the state is stored before the event goes out.
  for (const auto& s : statuses) EXPECT_EQ(s.stored_word, s.payload["status"]) << s.payload.dump();
  // status_words collapses repeats, so this checks the stage order, not the event count.
  EXPECT_EQ(status_words(),
            (std::vector<std::string>{"DOWNLOADING", "VERIFYING", "EXTRACTING", "INSTALLED"}));
  std::map<std::string, std::vector<nlohmann::ordered_json>> by_stage;
  for (const auto& s : statuses) by_stage[s.payload["status"]].push_back(s.payload["counters"]);

  // The stage move, then per file: the accepted response, its one chunk, the finished file.
  const auto& downloading = by_stage["DOWNLOADING"];
  // One event for the stage move plus three per file; with two files that is 7.
  EXPECT_EQ(downloading.size(), 1 + 3 * files.size());
  for (size_t i = 1; i < downloading.size(); ++i)
    EXPECT_GE(u64(downloading[i], "downloaded"), u64(downloading[i - 1], "downloaded"));
  EXPECT_EQ(u64(downloading.back(), "downloaded"), size);
  for (const auto& counters : downloading) EXPECT_EQ(u64(counters, "size"), size);

  // Two VERIFYING events: the stage move, then one carrying a non-zero uncompressedSize that the
  // extraction checks below use.
  const auto& verifying = by_stage["VERIFYING"];
  ASSERT_EQ(verifying.size(), 2u);
  const uint64_t unpacked = u64(verifying.back(), "uncompressedSize");
  EXPECT_GT(unpacked, 0u);

  // At most one event per overall percent while the archive unpacks, then the finished archive.
  const auto& extracting = by_stage["EXTRACTING"];
  ASSERT_GE(extracting.size(), 2u);
  // From the third event up to the one before last, each whole percent must be above the previous.
  // For example, with 1000 unpacked bytes, 305 then 312 both give 30 and would fail. The first
  // event and the final total are outside the rule.
  for (size_t i = 2; i + 1 < extracting.size(); ++i)
    EXPECT_GT(u64(extracting[i], "extractedSize") * 100 / unpacked,
              u64(extracting[i - 1], "extractedSize") * 100 / unpacked);
  EXPECT_EQ(u64(extracting.back(), "extractedSize"), unpacked);

  const auto& installed = by_stage["INSTALLED"];
  ASSERT_EQ(installed.size(), 2u);
  // The final counters must serialise exactly like LibraryCounters built from the download total
  // and the unpacked size.
  EXPECT_EQ(installed.back().dump(),
            nlohmann::ordered_json(LibraryCounters{size, size, unpacked, unpacked}).dump());
}

TEST_F(LibraryRunTest, CleanUpDeletesTheVolumesAndKeepsTheManualWhenAsked) {
  // With "true", the three Glass Harp volumes are gone after installing, but the manual stays,
  // saved under the library's name.
  ASSERT_TRUE(write_meta_value(db, "should_delete_rar", "true").ok());
  add_library(101);
  const auto outcome = run(101);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  expect_unpacked_as_source("GlassHarp.part1.rar", downloads);
  for (const char* volume : {"GlassHarp.part1.rar", "GlassHarp.part2.rar", "GlassHarp.part3.rar"})
    EXPECT_FALSE(fs::exists(downloads / volume)) << volume;
  // The manual comes last: its size replaces the counters, but the library stays installed at
  // the folder its archive unpacked.
  const fs::path manual = downloads / "Glass Harp.pdf";
  EXPECT_EQ(read_file(manual), file_bytes("GlassHarp-Manual.pdf"));
  EXPECT_EQ(outcome->install_location, path_text(downloads / "Glass Harp"));
  // The manual, downloaded last, leaves both extraction counters equal to its own size.
  EXPECT_EQ(outcome->counters.extracted_size, fs::file_size(manual));
  EXPECT_EQ(outcome->counters.uncompressed_size, fs::file_size(manual));
  EXPECT_TRUE(fs::exists(downloads / "Glass Harp" / "version.lib"));
  EXPECT_EQ(file_statuses(101)["101-manual"], "DOWNLOADED-VERIFIED");
}

constexpr const char* glass_harp_version =
    R"({"prod_num":101,"name":"Glass Harp","version":"1.2.0","display_version":"1.2"})";

// The service lists a manual after the library's volumes. Two such libraries downloaded into one
// folder must each be installed at their own folder, with their own version file beside them.
TEST_F(LibraryRunTest, LibrariesWithTheirManualLastAreInstalledAtTheirOwnFolders) {
  // "1" turns deletion on, which also shows the manuals survive clean-up in a shared folder.
  ASSERT_TRUE(write_meta_value(db, "should_delete_rar", "1").ok());
  add_library(101);
  add_library(102);
  // Iron Choir is given a copy of Glass Harp's manual under its own file id. Both libraries then
  // end with a manual saved in the downloads root.
  json manual = service_files(101).back();
  ASSERT_EQ(manual["type"], "pdf");
  manual["file_id"] = "102-manual";
  manual["product_id"] = 102;
  add_files(json::array({manual}), "DOWNLOADING");

  struct Library {
    int64_t prod_num;
    std::string name;
    std::string version_file;
  };
  const Library libraries[] = {
      {101, "Glass Harp", glass_harp_version},
      {102, "Iron Choir",
       R"({"prod_num":102,"name":"Iron Choir","version":"1.1.0","display_version":"1.1"})"},
  };
  // Each run must store its own unpacked folder, not the downloads root where its manual lands.
  for (const Library& library : libraries) {
    SCOPED_TRACE(library.name);
    const auto outcome = run(library.prod_num);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const std::string folder = path_text(downloads / library.name);
    EXPECT_EQ(outcome->install_location, folder);
    EXPECT_EQ(library_row(library.prod_num).install_location, folder);
  }
  // Read only after both runs, so that the second cannot have replaced the first's record.
  for (const Library& library : libraries) {
    SCOPED_TRACE(library.name);
    EXPECT_EQ(read_file(downloads / library.name / "version.lib"), library.version_file);
    EXPECT_EQ(read_file(downloads / (library.name + ".pdf")), file_bytes("GlassHarp-Manual.pdf"));
    EXPECT_EQ(file_statuses(library.prod_num)[std::to_string(library.prod_num) + "-manual"],
              "DOWNLOADED-VERIFIED");
  }
  // No version.lib in the downloads root: neither manual moved an install location to the root.
  EXPECT_FALSE(fs::exists(downloads / "version.lib"));
}

// Where a library with a manual is installed when nothing follows the manual to replace it.
TEST_F(LibraryRunTest, AManualFirstOrAloneKeepsItsPlace) {
  struct Case {
    const char* what;
    json (*arrange)(json files);  // Glass Harp's files as the service lists them
    const char* installed_at;     // inside the download folder
    const char* version_folder;
  };
  // Rotating moves the manual, listed last, to the front so the archive comes after it. Alone, the
  // manual is itself the install location, and version.lib lands beside it in the download folder.
  const Case cases[] = {
      {"the manual first",
       [](json files) {
         std::rotate(files.begin(), files.end() - 1, files.end());
         return files;
       },
       "Glass Harp", "Glass Harp"},
      {"only the manual", [](json files) { return json::array({files.back()}); }, "Glass Harp.pdf", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case clears both tables and points downloads at a folder named after the case, so one
    // case's files cannot satisfy the other.
    sql("DELETE FROM files; DELETE FROM libraries");
    const fs::path folder = dir / c.what;
    ASSERT_TRUE(write_meta_value(db, "download_location", path_text(folder)).ok());
    add_library_row(101);
    add_files(c.arrange(service_files(101)), "DOWNLOADING");

    const auto outcome = run(101);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const std::string location = path_text(folder / c.installed_at);
    EXPECT_EQ(outcome->install_location, location);
    EXPECT_EQ(library_row(101).install_location, location);
    EXPECT_EQ(read_file(folder / c.version_folder / "version.lib"), glass_harp_version);
    EXPECT_EQ(file_statuses(101)["101-manual"], "DOWNLOADED-VERIFIED");
  }
}

// A run stopped after its archive was unpacked has stored the library's folder; the run that
// takes the library up again passes over the archive, and the manual after it must not replace
// that folder.
TEST_F(LibraryRunTest, AResumedRunKeepsTheFolderOfTheArchiveItPassesOver) {
  // Extraction is held: the test waits for the hold file "extracting", pauses, then creates
  // "release" so the run can go on and stop.
  const fs::path hold = hold_extractions();
  add_library(101);
  auto running = std::async(std::launch::async, [this] { return run(101); });
  ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "extracting"); }));
  EXPECT_TRUE(*pause_downloads(queue, download));
  std::ofstream(hold / "release").close();
  const auto stopped = running.get();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  ASSERT_TRUE(stopped->paused);
  ASSERT_EQ(file_statuses(101)["101-1"], "UNPACKED");
  // The manual follows the archive and was not reached before the pause.
  ASSERT_EQ(file_statuses(101)["101-manual"], "DOWNLOADED-UNVERIFIED");  // not reached yet

  ASSERT_TRUE(*resume_downloads(queue));
  // Resetting the service clears its fetch log, so the empty list below shows the resumed run
  // requested nothing.
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  const auto outcome = run(101, ResumeKind::ResumeExtraction);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(fetched_files(), std::vector<std::string>{});
  const std::string folder = path_text(downloads / "Glass Harp");
  EXPECT_EQ(outcome->install_location, folder);
  EXPECT_EQ(library_row(101).install_location, folder);
  EXPECT_EQ(read_file(downloads / "Glass Harp" / "version.lib"), glass_harp_version);
  // The manual after the passed-over archive did not move the version file to the downloads root.
  EXPECT_FALSE(fs::exists(downloads / "version.lib"));
  EXPECT_EQ(file_statuses(101)["101-manual"], "DOWNLOADED-VERIFIED");
}

// After installing Iron Choir, its update sets the row to UPDATING. The run fetches only the
// update archive into downloads/updates and unpacks it into downloads, over the library's own
// files.
TEST_F(LibraryRunTest, AnUpdateDownloadsBesideTheLibraryAndUnpacksIntoItsParent) {
  add_library(102);
  ASSERT_TRUE(run(102).ok());
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  add_update(102);
  EXPECT_EQ(library_row(102).download_state, "UPDATING");

  const auto outcome = run(102);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(fetched_files(), std::vector<std::string>{"IronChoir-Update-1.1.rar"});
  EXPECT_TRUE(outcome->installed);
  EXPECT_EQ(outcome->install_location, path_text(downloads / "Iron Choir"));
  EXPECT_TRUE(fs::exists(downloads / "updates" / "IronChoir-Update-1.1.rar"));
  expect_unpacked_as_source("IronChoir-Update-1.1.rar", downloads);
  expect_unpacked_as_source("IronChoir.part1.rar", downloads);
  EXPECT_EQ(file_statuses(102)["102-update-1.1"], "UNPACKED");
}

// The service signs its download links, and they expire: an update of a library the program
// installed must fetch only its own files, whatever became of the installed library's volumes
// and manual, which it never reads again.
TEST_F(LibraryRunTest, AnUpdateFetchesOnlyItsOwnFilesOnceTheLibrarysLinksHaveExpired) {
  // The update volumes are made once per suite, so the second loop pass reuses them.
  const std::vector<std::string> update_volumes = make_update_volumes();
  const std::vector<std::string> library_files{"GlassHarp.part1.rar", "GlassHarp.part2.rar",
                                               "GlassHarp.part3.rar", "GlassHarp-Manual.pdf"};
  // Run once with the library's archives kept and once with them deleted after installing.
  for (const bool delete_archives : {false, true}) {
    SCOPED_TRACE(delete_archives ? "archives deleted after installing" : "archives kept");
    sql("DELETE FROM files; DELETE FROM libraries");
    fs::remove_all(downloads);
    ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
    ASSERT_TRUE(write_meta_value(db, "should_delete_rar", delete_archives ? "true" : "false").ok());
    add_library(101);
    const auto installed = run(101);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(fetched_files(), library_files);

    ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
    // Every file of the installed library now fails its first 100 requests with 403, so any
    // request for them would fail the update.
    for (const std::string& file : library_files)
      set_faults({{"file", file}, {"fail_first", 100}, {"status", 403}});
    json records = json::array();
    // The update records point at the made volumes, mark the first as first_file, and carry no
    // checksums.
    for (size_t i = 0; i < update_volumes.size(); ++i)
      records.push_back({{"file_id", fmt::format("101-update-{}", i + 1)},
                         {"filesize", fs::file_size(data_->path() / "files" / update_volumes[i])},
                         {"download_url", file_url(update_volumes[i])},
                         {"first_file", i == 0 ? 1 : 0},
                         {"product_id", 101},
                         {"type", "update"}});
    add_files(records, "UPDATING");

    const auto outcome = run(101);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(fetched_files(), update_volumes);
    EXPECT_TRUE(outcome->installed);
    EXPECT_EQ(outcome->install_location, path_text(downloads / "Glass Harp"));
    expect_unpacked_as_source(update_volumes.front(), downloads);
    expect_unpacked_as_source("GlassHarp.part1.rar", downloads);
    const auto statuses = file_statuses(101);
    EXPECT_EQ(statuses.at("101-update-1"), "UNPACKED");
    // Only the set's first volume becomes UNPACKED. The second stays DOWNLOADED-UNVERIFIED, as its
    // record gives nothing to check it against.
    EXPECT_EQ(statuses.at("101-update-2"), "DOWNLOADED-UNVERIFIED");
    for (const std::string& volume : update_volumes)
      EXPECT_EQ(fs::exists(downloads / "updates" / volume), !delete_archives) << volume;
  }
}

// A PDF-only library is saved under its trimmed name plus ".pdf" and installed as that file. It is
// marked DOWNLOADED-VERIFIED although its md5 does not match, while version.lib keeps the
// untrimmed name.
TEST_F(LibraryRunTest, AManualAloneIsDownloadedUnderTheLibraryNameAndInstalledAsItself) {
  sql("INSERT INTO libraries (prod_num, prod_name) VALUES (201, ' Demo Library ')");
  add_files(json::array({{{"file_id", "201-pdf"},
                          {"download_url", file_url("GlassHarp-Manual.pdf")},
                          {"md5_checksum", "not the manual's"},
                          {"first_file", 1},
                          {"product_id", 201},
                          {"type", "PDF"}}}),
            "DOWNLOADING");
  const auto outcome = run(201);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const fs::path manual = downloads / "Demo Library.pdf";
  EXPECT_EQ(read_file(manual), file_bytes("GlassHarp-Manual.pdf"));
  EXPECT_EQ(outcome->install_location, path_text(manual));
  EXPECT_EQ(file_statuses(201)["201-pdf"], "DOWNLOADED-VERIFIED");
  EXPECT_EQ(read_file(downloads / "version.lib"),
            R"({"prod_num":201,"name":" Demo Library ","version":"","display_version":""})");
}

// A file typed rar whose bytes are a PDF is marked NOT-RAR and is kept under its URL name as the
// install location, even with deletion set to "1".
TEST_F(LibraryRunTest, AFirstVolumeThatIsNoArchiveBecomesTheLibraryAndSurvivesTheCleanUp) {
  ASSERT_TRUE(write_meta_value(db, "should_delete_rar", "1").ok());
  sql("INSERT INTO libraries (prod_num, prod_name) VALUES (202, 'Odd Library')");
  add_files(json::array({{{"file_id", "202-1"},
                          {"download_url", file_url("GlassHarp-Manual.pdf")},
                          {"first_file", 1},
                          {"product_id", 202},
                          {"type", "rar"}}}),
            "DOWNLOADING");
  const auto outcome = run(202);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const fs::path file = downloads / "GlassHarp-Manual.pdf";
  EXPECT_EQ(file_statuses(202)["202-1"], "NOT-RAR");
  EXPECT_EQ(outcome->install_location, path_text(file));
  EXPECT_EQ(read_file(file), file_bytes("GlassHarp-Manual.pdf"));
}

// Files marked UNPACKED with a stored location: resuming extraction fetches nothing and does not
// unpack again, as no Samples folder appears. The counters still report the full size as
// extracted.
TEST_F(LibraryRunTest, AnArchiveAlreadyUnpackedIsNeitherFetchedNorUnpackedAgain) {
  add_library(103);
  fs::create_directories(downloads / "Paper Drums");
  fs::copy_file(data_->path() / "files" / "PaperDrums.rar", downloads / "PaperDrums.rar");
  sql("UPDATE files SET status = 'UNPACKED' WHERE prod_num = 103");
  ASSERT_TRUE(db_set_library_install_location(db, 103, path_text(downloads / "Paper Drums")).ok());

  const auto outcome = run(103, ResumeKind::ResumeExtraction);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->installed);
  EXPECT_FALSE(fs::exists(downloads / "Paper Drums" / "Samples"));
  EXPECT_GT(outcome->counters.extracted_size, 0u);
  EXPECT_EQ(outcome->counters.extracted_size, outcome->counters.uncompressed_size);
  EXPECT_EQ(fetched_files(), std::vector<std::string>{});

  std::map<std::string, std::string> texts;
  // Later events overwrite earlier ones, so each stage maps to its last display text.
  for (const auto& s : shell.statuses()) texts[s.payload["status"]] = s.payload["displayMessage"];
  EXPECT_EQ(texts["DOWNLOADING"], "resuming extraction...");
  EXPECT_EQ(texts["VERIFYING"], "verifying...");
  EXPECT_EQ(texts["EXTRACTING"], "resuming extraction...");
}

TEST_F(LibraryRunTest, FailuresEndAtFailedWithTheirTexts) {
  struct Case {
    const char* what;
    json faults;  // for PaperDrums.rar
    const char* error_part;
    const char* display;
    const char* file_status;
  };
  // The fixture allows two retry waits, so three 503s use them up and end with "gave up after 2
  // retries". The 404 error names the file id and hints at an expired link.
  const Case cases[] = {
      {"three interrupted attempts",
       {{"fail_first", 3}, {"status", 503}},
       "download error: ",
       "gave up after 2 retries",
       "DOWNLOAD-FAILED"},
      {"a refusal",
       {{"not_found", true}},
       "404 Not Found for 103-1 (the link may have expired)",
       "failed",
       "DOWNLOAD-FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case resets the service's faults and log, then re-adds the same library before arming
    // its own fault.
    ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
    json faults = c.faults;
    faults["file"] = "PaperDrums.rar";
    set_faults(faults);
    add_library(103);
    const auto outcome = run(103);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find(c.error_part), std::string::npos) << outcome.error();
    EXPECT_EQ(file_statuses(103)["103-1"], c.file_status);
    EXPECT_EQ(library_row(103).download_state, "FAILED");
    EXPECT_EQ(shell.statuses().back().payload["displayMessage"], c.display);
    EXPECT_FALSE(is_library_registered(queue, 103));
  }
}

TEST_F(LibraryRunTest, ADamagedArchiveIsMarkedUnpackingFailed) {
  add_library(103);
  // Without checksums the damage is found only by the tool.
  sql("UPDATE files SET md5_checksum = NULL, sha256_checksum = NULL");
  set_faults({{"file", "PaperDrums.rar"}, {"flip_byte_at", 20000}});
  const auto outcome = run(103);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("exited with"), std::string::npos) << outcome.error();
  EXPECT_EQ(file_statuses(103)["103-1"], "UNPACKING-FAILED");
  EXPECT_EQ(library_row(103).download_state, "FAILED");
  EXPECT_EQ(shell.statuses().back().payload["displayMessage"], "failed");
}

TEST_F(LibraryRunTest, AMissingArchiveOrToolEndsTheRun) {
  add_library(103);
  // Marking the file verified and copying the archive in lets the run skip downloading.
  sql("UPDATE files SET status = 'DOWNLOADED-VERIFIED'");
  fs::create_directories(downloads);
  fs::copy_file(data_->path() / "files" / "PaperDrums.rar", downloads / "PaperDrums.rar");
  // The archive is there when the downloads are looked over, and gone by the time it is unpacked:
  // the tool deletes it as it lists it.
  const fs::path vanishing = dir / "vanishing-unrar";
  // The wrapper deletes its fifth argument when the first is "lt", then runs the real unrar, so
  // the archive is gone by extraction.
  write_file(vanishing,
             "#!/bin/sh\nif [ \"$1\" = lt ]; then rm -f -- \"$5\"; fi\nexec /usr/bin/unrar \"$@\"\n");
  fs::permissions(vanishing, fs::perms::owner_all);
  setenv("VLDX_UNRAR_PATH", vanishing.c_str(), 1);
  auto outcome = run(103);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "archive " + path_text(downloads / "PaperDrums.rar") + " is missing");
  EXPECT_EQ(shell.statuses().back().payload["displayMessage"], "failed");
  EXPECT_EQ(fetched_files(), std::vector<std::string>{});

  // Without the tool every listing counts 0 and the extraction stage ends at once, also for a
  // library that has nothing to unpack.
  setenv("VLDX_UNRAR_PATH", (dir / "no-unrar").c_str(), 1);
  // find_unrar's error text for a missing tool is the exact error the run reports.
  const std::string missing = find_unrar().error();
  // The wrapper deleted the archive in the first case, so it is copied back.
  fs::copy_file(data_->path() / "files" / "PaperDrums.rar", downloads / "PaperDrums.rar");
  outcome = run(103);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), missing);
  const auto statuses = shell.statuses();
  EXPECT_EQ(statuses.back().payload["status"], "FAILED");
  EXPECT_EQ(statuses.back().payload["displayMessage"], missing);
  EXPECT_EQ(statuses.back().payload["counters"]["uncompressedSize"], 0);
  // The tool's absence does not mark the file as failed to unpack.
  EXPECT_EQ(file_statuses(103)["103-1"], "DOWNLOADED-VERIFIED");
}

// A first run ends when its last volume cannot be fetched (as on a full disk); then a volume it
// saved is deleted by hand, or the download folder is pointed elsewhere, and the library is tried
// again. Every volume that is not where the new run looks is fetched again, and counted once.
TEST_F(LibraryRunTest, AVolumeMarkedDownloadedButNotInTheFolderIsFetchedAgain) {
  struct Case {
    const char* what;
    bool other_folder;  // else the first volume is deleted from the same folder
    std::vector<std::string> fetched_again;
  };
  // With part1 deleted, the part2 still on disk is passed over while part1, part3 and the manual
  // are fetched. With the folder changed, nothing is on disk, so all four are fetched.
  const Case cases[] = {
      {"a volume deleted by hand",
       false,
       {"GlassHarp.part1.rar", "GlassHarp.part3.rar", "GlassHarp-Manual.pdf"}},
      {"the download folder changed",
       true,
       {"GlassHarp.part1.rar", "GlassHarp.part2.rar", "GlassHarp.part3.rar", "GlassHarp-Manual.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM files; DELETE FROM libraries");
    const fs::path first = dir / c.what / "A", second = dir / c.what / "B";
    ASSERT_TRUE(write_meta_value(db, "download_location", path_text(first)).ok());
    add_library(101);
    set_faults({{"file", "GlassHarp.part3.rar"}, {"not_found", true}});
    ASSERT_FALSE(run(101).ok());
    // The first run ends at part3's 404; the manual after it is left DOWNLOADING.
    ASSERT_EQ(file_statuses(101), (std::map<std::string, std::string>{{"101-1", "DOWNLOADED-VERIFIED"},
                                                                      {"101-2", "DOWNLOADED-VERIFIED"},
                                                                      {"101-3", "DOWNLOAD-FAILED"},
                                                                      {"101-manual", "DOWNLOADING"}}));

    ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
    if (c.other_folder)
      ASSERT_TRUE(write_meta_value(db, "download_location", path_text(second)).ok());
    else
      fs::remove(first / "GlassHarp.part1.rar");
    // Events are counted here so only the second run's are checked.
    const size_t earlier_events = shell.statuses().size();
    const auto outcome = run(101);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const fs::path folder = c.other_folder ? second : first;
    EXPECT_TRUE(outcome->installed);
    EXPECT_EQ(outcome->install_location, path_text(folder / "Glass Harp"));
    expect_unpacked_as_source("GlassHarp.part1.rar", folder);

    EXPECT_EQ(fetched_files(), c.fetched_again);

    // Each file's bytes join the downloaded counter once, passed over or fetched.
    const auto statuses = shell.statuses();
    uint64_t downloaded = 0;
    // The counter never drops and ends at the total size. Files passed over add their size as
    // fetched ones do, so no file counts twice or is left out.
    for (size_t i = earlier_events; i < statuses.size(); ++i) {
      const auto& s = statuses[i].payload;
      if (s["status"] != "DOWNLOADING") continue;
      EXPECT_GE(u64(s["counters"], "downloaded"), downloaded);
      downloaded = u64(s["counters"], "downloaded");
    }
    EXPECT_EQ(downloaded, outcome->counters.size);
  }
}

// A library of two archive sets whose second failed to unpack is tried again in another download
// folder: the set still to unpack is fetched whole, the one already unpacked not at all.
TEST_F(LibraryRunTest, ARetryInAnotherFolderFetchesOnlyTheSetsStillToUnpack) {
  const fs::path first = dir / "A", second = dir / "B";
  ASSERT_TRUE(write_meta_value(db, "download_location", path_text(first)).ok());
  // Library 301 joins Glass Harp's volumes, without its manual, and Iron Choir's volumes into two
  // archive sets.
  sql("INSERT INTO libraries (prod_num, prod_name) VALUES (301, 'Two Sets')");
  json records = service_files(101);
  records.erase(records.size() - 1);  // the manual
  for (const auto& volume : service_files(102)) records.push_back(volume);
  for (auto& record : records) record["product_id"] = 301;
  add_files(records, "DOWNLOADING");
  // Without checksums the damage is found only when the second set is unpacked.
  sql("UPDATE files SET md5_checksum = NULL, sha256_checksum = NULL WHERE file_id = '102-1'");
  set_faults({{"file", "IronChoir.part1.rar"}, {"flip_byte_at", 20000}});
  // The first run fails when the damaged Iron Choir set is unpacked, after Glass Harp's set is
  // done.
  ASSERT_FALSE(run(301).ok());
  ASSERT_EQ(file_statuses(301), (std::map<std::string, std::string>{{"101-1", "UNPACKED"},
                                                                    {"101-2", "DOWNLOADED-VERIFIED"},
                                                                    {"101-3", "DOWNLOADED-VERIFIED"},
                                                                    {"102-1", "UNPACKING-FAILED"},
                                                                    {"102-2", "DOWNLOADED-VERIFIED"}}));

  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  ASSERT_TRUE(write_meta_value(db, "download_location", path_text(second)).ok());
  const auto outcome = run(301);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Glass Harp's UNPACKED set is not fetched. Both Iron Choir volumes are fetched, part2 included
  // although it was verified, because neither is in the new folder.
  EXPECT_EQ(fetched_files(), (std::vector<std::string>{"IronChoir.part1.rar", "IronChoir.part2.rar"}));
  EXPECT_EQ(outcome->install_location, path_text(second / "Iron Choir"));
  expect_unpacked_as_source("IronChoir.part1.rar", second);
  // Glass Harp stays unpacked in the first folder.
  expect_unpacked_as_source("GlassHarp.part1.rar", first);
}

TEST_F(LibraryRunTest, TwoCallsAtOnceRunBothLibrariesOneAfterTheOther) {
  add_library(103);
  add_library(102);
  const auto call = [this](int64_t prod_num) {
    return std::async(std::launch::async, [this, prod_num] {
      return download_library(shell, runtime, download, queue, db, prod_num);
    });
  };
  // Paused, so that both calls are surely made before any run starts.
  ASSERT_FALSE(*pause_downloads(queue, download));
  auto first = call(103);
  auto second = call(102);
  // Two statuses mean both calls have announced their library as queued.
  ASSERT_TRUE(wait_for([&] { return shell.statuses().size() == 2; }));
  ASSERT_TRUE(*resume_downloads(queue));
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  // One call was the worker and answers its own outcome; the other answered the queued status.
  EXPECT_NE(a->installed, b->installed);
  EXPECT_EQ((a->installed ? b : a)->status, "");
  EXPECT_EQ(library_row(103).download_state, "INSTALLED");
  EXPECT_EQ(library_row(102).download_state, "INSTALLED");

  // Both were announced as queued, and the runs did not interleave.
  std::vector<int64_t> queued, running;
  // Events with an empty status are queued announcements; the rest are grouped into runs of the
  // same prod_num. Exactly two runs means the libraries did not interleave.
  for (const auto& s : shell.statuses()) {
    const int64_t prod_num = s.payload["prodNum"];
    if (s.payload["status"] == "")
      queued.push_back(prod_num);
    else if (running.empty() || running.back() != prod_num)
      running.push_back(prod_num);
  }
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<int64_t>{102, 103}));
  EXPECT_EQ(running.size(), 2u);
  // Once both runs are done, the queue's worker flag is off.
  EXPECT_FALSE(queue.worker_running->load());
}

class StoppedRunTest : public LibraryRunTest {
 protected:
  // Starts a run of Stone Organ whose first volume stalls a few chunks in, and waits until a
  // chunk is on disk.
  std::future<Result<DownloadOutcome>> start_stalled_run() {
    add_library(104);
    // Stone Organ's first volume stalls after three chunks (768 KiB), and the run is started on
    // its own thread. The wait ends once at least one chunk is counted.
    set_faults({{"file", "StoneOrgan.part1.rar"}, {"stall_after", 3 * chunk_bytes}});
    auto running = std::async(std::launch::async, [this] { return run(104); });
    EXPECT_TRUE(wait_for([&] {
      const auto statuses = shell.statuses();
      return !statuses.empty() && u64(statuses.back().payload["counters"], "downloaded") >= chunk_bytes;
    }));
    return running;
  }
  // Resetting the service clears the stall fault, so the stalled stream can go on.
  void end_stall() { ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200); }
};

TEST_F(StoppedRunTest, PauseStopsAStreamingFileAtItsNextChunkAndKeepsThePartial) {
  auto running = start_stalled_run();
  EXPECT_TRUE(*pause_downloads(queue, download));
  end_stall();
  const auto outcome = running.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->paused);
  EXPECT_FALSE(outcome->installed);
  EXPECT_EQ(outcome->status, "DOWNLOADING");
  const fs::path partial = downloads / "StoneOrgan.part1.rar.vllib";
  ASSERT_TRUE(fs::exists(partial));
  // The partial holds at least one chunk but less than the whole volume, so the pause stopped the
  // stream before it finished.
  EXPECT_GE(fs::file_size(partial), chunk_bytes);
  EXPECT_LT(fs::file_size(partial), file_bytes("StoneOrgan.part1.rar").size());
  EXPECT_EQ(file_statuses(104)["104-1"], "DOWNLOADING");
  EXPECT_EQ(library_row(104).download_state, "DOWNLOADING");
  EXPECT_FALSE(is_library_registered(queue, 104));
  // No download is left in the registry after the paused run returns.
  EXPECT_TRUE(download.registry->with([](auto& r) { return r.empty(); }));
}

TEST_F(StoppedRunTest, RemovalLetsTheStreamingFileFinishThenStops) {
  auto running = start_stalled_run();
  // Removal lets part1 finish in full, starts no part2, and leaves the row CANCELLED.
  EXPECT_EQ(*remove_from_downloads(queue, db, 104), 2);
  end_stall();
  const auto outcome = running.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->paused);
  EXPECT_EQ(read_file(downloads / "StoneOrgan.part1.rar"), file_bytes("StoneOrgan.part1.rar"));
  EXPECT_FALSE(fs::exists(downloads / "StoneOrgan.part2.rar"));
  EXPECT_FALSE(fs::exists(downloads / "StoneOrgan.part2.rar.vllib"));
  EXPECT_EQ(library_row(104).download_state, "CANCELLED");
}

TEST_F(LibraryRunTest, PauseDuringAnExtractionFinishesTheArchiveAndResumeInstalls) {
  const fs::path hold = hold_extractions();
  add_library(102);
  auto running = std::async(std::launch::async, [this] { return run(102); });
  ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "extracting"); }));
  EXPECT_TRUE(*pause_downloads(queue, download));
  std::ofstream(hold / "release").close();
  const auto outcome = running.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->paused);
  // The paused run reports EXTRACTING, and the archive it was unpacking still ends UNPACKED.
  EXPECT_EQ(outcome->status, "EXTRACTING");
  EXPECT_EQ(file_statuses(102)["102-1"], "UNPACKED");
  EXPECT_EQ(library_row(102).download_state, "EXTRACTING");

  // No file row is left to find, yet the library is taken up again and installed.
  ASSERT_TRUE(*resume_downloads(queue));
  // queue_pending_downloads takes up 102 from its EXTRACTING row state and runs it through the
  // given callback with the resume kind it chose.
  const auto taken = queue_pending_downloads(shell, queue, db, user, [this](int64_t prod_num, auto kind) {
    return run_library_download(context, prod_num, kind);
  });
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(*taken, std::vector<int64_t>{102});
  EXPECT_EQ(library_row(102).download_state, "INSTALLED");
  EXPECT_EQ(shell.statuses().back().payload["displayMessage"], "installed");
  expect_unpacked_as_source("IronChoir.part1.rar", downloads);
}

}  // namespace
}  // namespace vm::testing
