// A library run's whole surroundings for a test: the stand-in service with its demo libraries, a
// database file, a download folder, the real unrar, and a shell that records every status event
// together with the stage word the library row held when the event went out.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser_program.hpp"
#include "integration/demo_service/demo_service_fixture.hpp"
#include "pipeline/library_run.hpp"
#include "pipeline/stages.hpp"
#include "store/database.hpp"
#include "store/file_input.hpp"
#include "store/library_input.hpp"
#include "store/meta.hpp"
#include "store/pipeline_statements.hpp"
#include "store/upserts.hpp"
#include "support/test_shell.hpp"
#include "system/launcher.hpp"

namespace vm::testing {

namespace fs = std::filesystem;

// Records, with each status event, the word stored in the library row at that moment.
class RecordingShell : public TestShell {
 public:
  explicit RecordingShell(const DbState& db) : db_(db) {}

  struct Status {
    nlohmann::ordered_json payload;
    std::string stored_word;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    TestShell::emit(event, payload);
    if (event != library_status_event) return;
    const auto row = load_library_row(db_, payload["prodNum"].get<int64_t>());
    std::string word = row && row->has_value() ? (*row)->download_state.value_or("") : "<none>";
    std::lock_guard lock(mutex_);
    statuses_.push_back({payload, std::move(word)});
  }

  std::vector<Status> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  const DbState& db_;
  mutable std::mutex mutex_;
  std::vector<Status> statuses_;
};

class LibraryRunTest : public DemoServiceTest {
 protected:
  static constexpr int64_t user = 1001;

  static void SetUpTestSuite() {
    DemoServiceTest::SetUpTestSuite();
    setenv("VLDX_UNRAR_PATH", "/usr/bin/unrar", 1);
  }

  void SetUp() override {
    DemoServiceTest::SetUp();
    ASSERT_TRUE(open_database(db.db_path).ok());
    ASSERT_TRUE(write_meta_value(db, "download_location", path_text(downloads)).ok());
    download.http_client = std::make_shared<HttpClient>(HttpClientOptions{std::chrono::seconds(60), ""});
    download.retry_waits = {std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
  }

  void TearDown() override {
    setenv("VLDX_UNRAR_PATH", "/usr/bin/unrar", 1);
    unsetenv("VLDX_TEST_HOLD");
  }

  // The library row and its files as the page stores them: the catalogue's record, then the
  // service's file list with the given status word.
  void add_library(int64_t prod_num, const std::string& lib_status = "DOWNLOADING") {
    ASSERT_NO_FATAL_FAILURE(add_library_row(prod_num));
    add_files(service_files(prod_num), lib_status);
  }

  void add_library_row(int64_t prod_num) {
    auto libs = read_library_inputs(nlohmann::json::array({catalogue_record(prod_num)}));
    ASSERT_TRUE(libs.ok()) << libs.error();
    ASSERT_TRUE(db_upsert_libraries(db, user, *libs).ok());
  }

  // The library's files in the order in which the service lists them.
  static nlohmann::json service_files(int64_t prod_num) {
    // Stone Organ belongs to an account of its own in the demo data.
    const std::string session = prod_num == 104 ? "vl=demo-secret-1003&user=1003" : kDemoSession;
    const std::string code = catalogue_record(prod_num)["download_code"];
    return get_json(api("service.php?d=" + code + "&f=json&renew=1&s=&" + session)).at("file_locations");
  }

  void add_update(int64_t prod_num) {
    const nlohmann::json reply =
        get_json(api("update.php?p=" + std::to_string(prod_num) + "&f=json&" + kDemoSession));
    add_files(reply.at("updates"), "UPDATING");
  }

  void add_files(const nlohmann::json& records, const std::string& lib_status) {
    auto files = read_file_inputs(records);
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_TRUE(db_upsert_files(db, user, *files, lib_status, std::nullopt).ok());
  }

  static nlohmann::json catalogue_record(int64_t prod_num) {
    const auto record = vm::testing::catalogue_record(data_->path() / "catalogue.json", prod_num);
    if (record.is_null()) ADD_FAILURE() << "no library " << prod_num << " in the demo catalogue";
    return record;
  }

  Result<DownloadOutcome> run(int64_t prod_num, std::optional<ResumeKind> kind = std::nullopt) {
    return run_library_download(context, prod_num, kind);
  }

  void sql(const std::string& text) {
    auto connection = open_database(db.db_path);
    ASSERT_TRUE(connection.ok());
    ASSERT_EQ(sqlite3_exec(connection->get(), text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
  }

  std::map<std::string, std::string> file_statuses(int64_t prod_num) {
    std::map<std::string, std::string> out;
    const auto files = load_library_files(db, prod_num);
    EXPECT_TRUE(files.ok()) << files.error();
    if (files)
      for (const FileRow& f : *files) out[f.file_id] = f.status.value_or("");
    return out;
  }

  LibraryRow library_row(int64_t prod_num) { return **load_library_row(db, prod_num); }

  // An update of Glass Harp in two volumes, made by the real rar among the service's files once
  // per suite; answers the volumes' names in order.
  static std::vector<std::string> make_update_volumes() {
    const fs::path files = data_->path() / "files";
    const std::vector<std::string> names{"GlassHarp-Update-1.3.part1.rar", "GlassHarp-Update-1.3.part2.rar"};
    if (fs::exists(files / names.back())) return names;
    const fs::path source = data_->path() / "update-source" / "Glass Harp";
    fs::create_directories(source / "Samples");
    std::string sample(100 * 1024, '\0');
    uint32_t state = 13;
    for (char& c : sample) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    write_file(source / "Samples" / "glass_e3.wav", sample);
    write_file(source / "Changes.txt", "Glass Harp 1.3: adds the e3 glass.\n");
    // Stored, so that the random sample keeps its size and splits at 64 KiB.
    const auto made = run_and_wait("rar", {"a", "-idq", "-m0", "-ep1", "-r", "-v64k",
                                           (files / "GlassHarp-Update-1.3.rar").string(), source.string()});
    EXPECT_TRUE(made && made->success()) << "rar could not make the update";
    for (const auto& name : names) EXPECT_TRUE(fs::exists(files / name)) << name;
    EXPECT_FALSE(fs::exists(files / "GlassHarp-Update-1.3.part3.rar"));
    return names;
  }

  std::vector<std::string> status_words() const {
    std::vector<std::string> words;
    for (const auto& s : shell.statuses()) {
      const std::string word = s.payload["status"];
      if (words.empty() || words.back() != word) words.push_back(word);
    }
    return words;
  }

  // Unpacks the service's own copy of an archive with unrar and checks that every file in it
  // is also under `installed_parent`, byte for byte.
  void expect_unpacked_as_source(const std::string& archive, const fs::path& installed_parent) {
    vm::testing::expect_unpacked_as_source(data_->path() / "files" / archive, dir / ("reference-" + archive),
                                           installed_parent);
  }

  // unrar held after each extraction (see holding-unrar).
  fs::path hold_extractions() {
    const fs::path hold = dir / "hold";
    fs::create_directories(hold);
    setenv("VLDX_UNRAR_PATH", VM_SOURCE_DIR "/tests/integration/pipeline/holding-unrar", 1);
    setenv("VLDX_TEST_HOLD", hold.c_str(), 1);
    return hold;
  }

  TempDir dir;
  DbState db{dir / "vldx.db"};
  fs::path downloads = dir / "Libraries";
  RecordingShell shell{db};
  Runtime runtime;
  DownloadState download;
  DownloadQueueState queue;
  LibraryRunContext context{shell, runtime, download, queue, db};
};

}  // namespace vm::testing
