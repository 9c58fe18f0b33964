// The promise users care about most: the real program in browser mode, killed with SIGKILL in
// the middle of a download and in the middle of an extraction, started again on the same data
// folder, finishes the library by itself, byte for byte, with no partial file left over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "browser_program.hpp"
#include "integration/demo_service/demo_service_fixture.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t organ_user = 1003;  // owns Stone Organ in the demo data
constexpr const char* organ_session = "vl=demo-secret-1003&user=1003";
constexpr int64_t demo_user = 1001;

class CrashRestartTest : public DemoServiceTest {
 protected:
  void SetUp() override {
    DemoServiceTest::SetUp();
    fs::create_directories(hold);
  }

  std::unique_ptr<BrowserProgram> start() {
    auto program = std::make_unique<BrowserProgram>(
        home.path(), ChildProcess::Environment{
                         {"VLDX_UNRAR_PATH", VM_SOURCE_DIR "/tests/integration/pipeline/holding-unrar"},
                         {"VLDX_TEST_HOLD", hold.string()}});
    EXPECT_TRUE(program->up()) << "cannot start " << VM_PROGRAM_PATH;
    return program;
  }

  // The library and its files stored as the page stores them, and the download folder set.
  void add_library(const BrowserProgram& program, int64_t user, int64_t prod_num, const std::string& code,
                   const std::string& session) {
    json record = catalogue_record(data_->path() / "catalogue.json", prod_num);
    record.erase("files");
    record.erase("updates");
    program.invoke("db_upsert_libraries", {{"userId", user}, {"libs", json::array({record})}});
    const json files =
        get_json(api("service.php?d=" + code + "&f=json&renew=1&s=&" + session))["file_locations"];
    program.invoke("db_upsert_files", {{"userId", user}, {"files", files}, {"libStatus", "DOWNLOADING"}});
    program.invoke("db_set_meta", {{"metaKey", "download_location"}, {"metaValue", downloads.string()}});
  }

  void expect_unpacked_as_source(const std::string& archive) {
    vm::testing::expect_unpacked_as_source(data_->path() / "files" / archive, home / ("reference-" + archive),
                                           downloads);
  }

  void expect_no_partial_files() {
    for (const auto& entry : fs::recursive_directory_iterator(downloads))
      EXPECT_NE(entry.path().extension(), ".vllib") << entry.path();
  }

  uint64_t partial_size(const std::string& name) {
    std::error_code error;
    const auto size = fs::file_size(downloads / (name + ".vllib"), error);
    return error ? 0 : size;
  }

  TempDir home;
  fs::path hold = home / "hold";
  fs::path downloads = home / "Libraries";
};

TEST_F(CrashRestartTest, AKilledDownloadAndAKilledExtractionStillEndInstalled) {
  // First start: the download is cut off mid-file.
  set_faults({{"file", "StoneOrgan.part1.rar"}, {"stall_after", 700000}});
  {
    auto program = start();
    add_library(*program, organ_user, 104, "SO-104-DEMO", organ_session);
    auto answer = program->invoke_later("download_library", {{"prodNum", 104}});
    ASSERT_TRUE(wait_for([&] { return partial_size("StoneOrgan.part1.rar") > 0; }));
    program->kill_hard();
  }
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  EXPECT_LT(partial_size("StoneOrgan.part1.rar"), file_bytes("StoneOrgan.part1.rar").size());

  // Second start: the download resumes, and the program dies while unrar works.
  {
    auto program = start();
    auto answer = program->invoke_later("resume_pending_downloads", {{"userId", organ_user}});
    ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "extracting"); }, std::chrono::seconds(60)));
    EXPECT_EQ(program->library(organ_user, 104)["download_state"], "EXTRACTING");
    program->kill_hard();
  }
  // The orphaned tool ends by itself (its output pipe is gone); let it finish writing first.
  ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "finished"); }));

  // Third start: nothing held; the library is found and finished while the page follows it.
  std::ofstream(hold / "release").close();
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  auto program = start();
  std::atomic<bool> stop_following = false;
  auto events = program->follow_events(stop_following);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the stream attach first
  EXPECT_EQ(program->invoke("resume_pending_downloads", {{"userId", organ_user}}), json::array({104}));
  stop_following = true;
  const std::string stream = events.get();
  EXPECT_NE(stream.find("event: download://library-status\ndata: {\"prodNum\":104,\"status\":\"INSTALLED\""),
            std::string::npos)
      << stream.substr(0, 2000);
  EXPECT_EQ(fetched_files(), std::vector<std::string>{});
  const json row = program->library(organ_user, 104);
  EXPECT_EQ(row["download_state"], "INSTALLED");
  EXPECT_EQ(row["install_location"], (downloads / "Stone Organ").string());
  expect_unpacked_as_source("StoneOrgan.part1.rar");
  expect_no_partial_files();
  EXPECT_EQ(program->invoke("resume_pending_downloads", {{"userId", organ_user}}), json::array());
}

TEST_F(CrashRestartTest, AnUpdateKilledMidwayAndALibraryKilledAfterItsLastArchiveEndInstalled) {
  std::ofstream(hold / "release").close();
  {
    auto program = start();
    add_library(*program, demo_user, 102, "IC-102-DEMO", kDemoSession);
    const json outcome = program->invoke("download_library", {{"prodNum", 102}});
    ASSERT_EQ(outcome["installed"], true) << outcome.dump();

    // The update is cut off mid-file and the program killed. It asks for its own file only.
    ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
    const json updates = get_json(api("update.php?p=102&f=json&" + std::string(kDemoSession)))["updates"];
    program->invoke("db_upsert_files",
                    {{"userId", demo_user}, {"files", updates}, {"libStatus", "UPDATING"}});
    set_faults({{"file", "IronChoir-Update-1.1.rar"}, {"stall_after", 6000}});
    auto answer = program->invoke_later("download_library", {{"prodNum", 102}});
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(downloads / "updates" / "IronChoir-Update-1.1.rar.vllib"); }));
    program->kill_hard();
  }
  EXPECT_EQ(fetched_files(), std::vector<std::string>{"IronChoir-Update-1.1.rar"});
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);

  // The update resumes, fetching only the rest of its own archive; a pause while that archive
  // unpacks stops the run right after it is marked unpacked, and the program is killed there.
  for (const char* marker : {"release", "extracting", "finished"}) fs::remove(hold / marker);
  {
    auto program = start();
    auto answer = program->invoke_later("resume_pending_downloads", {{"userId", demo_user}});
    ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "extracting"); }, std::chrono::seconds(60)));
    EXPECT_EQ(program->invoke("pause_downloads", json::object()), true);
    std::ofstream(hold / "release").close();
    ASSERT_TRUE(wait_for([&] {
      return program->invoke("downloads_in_progress", json::object()) == true &&
             program->library(demo_user, 102)["download_state"] == "EXTRACTING" &&
             program->invoke("is_downloading", {{"prodNum", 102}}) == false;
    }));
    program->kill_hard();
  }
  EXPECT_EQ(fetched_files(), std::vector<std::string>{"IronChoir-Update-1.1.rar"});
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);

  auto program = start();
  EXPECT_EQ(program->invoke("resume_pending_downloads", {{"userId", demo_user}}), json::array({102}));
  EXPECT_EQ(fetched_files(), std::vector<std::string>{});
  const json row = program->library(demo_user, 102);
  EXPECT_EQ(row["download_state"], "INSTALLED");
  EXPECT_EQ(row["install_location"], (downloads / "Iron Choir").string());
  expect_unpacked_as_source("IronChoir.part1.rar");
  expect_unpacked_as_source("IronChoir-Update-1.1.rar");
  expect_no_partial_files();
}

}  // namespace
}  // namespace vm::testing
