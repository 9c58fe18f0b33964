// The promise users care about most: the real program in browser mode, killed with SIGKILL in
// the middle of a download and in the middle of an extraction, started again on the same data
// folder, finishes the library by itself, byte for byte, with no partial file left over.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/demo_service/demo_service_fixture.hpp"
#include "support/child_process.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t organ_user = 1003;  // owns Stone Organ in the demo data
constexpr const char* organ_session = "vl=demo-secret-1003&user=1003";
constexpr int64_t demo_user = 1001;

// One start of the program on the test's data folder.
class Program {
 public:
  Program(const fs::path& home, const fs::path& hold) {
    ChildProcess::Environment env{
        {"XDG_DATA_HOME", (home / "data").string()},
        {"HOME", home.string()},
        {"VLDX_UNRAR_PATH", VM_SOURCE_DIR "/tests/integration/pipeline/holding-unrar"},
        {"VLDX_TEST_HOLD", hold.string()},
        {"VLDX_RETRY_WAITS_MS", "50,50"}};
    child_.emplace(std::vector<std::string>{VM_PROGRAM_PATH, "--browser", "--port", "0"}, env);
    const std::string line = child_->read_line();
    std::smatch m;
    if (!std::regex_match(
            line, m,
            std::regex("Valdrin Manager is listening on http://127\\.0\\.0\\.1:(\\d+)/#([0-9a-f]{64})")))
      return;
    port_ = std::stoi(m[1]);
    key_ = m[2];
  }

  bool up() const { return port_ > 0; }

  // Calls a command and answers its JSON reply; the status must be 200.
  json invoke(const std::string& name, const json& args) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(120));
    const auto r = client.Post(("/__bridge/invoke/" + name).c_str(), {{"X-Valdrin-Key", key_}}, args.dump(),
                               "application/json");
    if (!r) {
      ADD_FAILURE() << name << ": no answer";
      return nullptr;
    }
    EXPECT_EQ(r->status, 200) << name << ": " << r->body;
    return json::parse(r->body);
  }

  // Calls a command without waiting for its answer (the program may die first).
  std::future<void> invoke_later(const std::string& name, const json& args) const {
    return std::async(std::launch::async, [port = port_, key = key_, name, args] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(120));
      client.Post(("/__bridge/invoke/" + name).c_str(), {{"X-Valdrin-Key", key}}, args.dump(),
                  "application/json");
    });
  }

  // Follows the page's event stream until a quiet second after `stop`; answers what came.
  std::future<std::string> follow_events(const std::atomic<bool>& stop) const {
    return std::async(std::launch::async, [port = port_, key = key_, &stop] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(1));
      std::string text;
      while (!stop)
        client.Get("/__bridge/events", {{"X-Valdrin-Key", key}}, [&](const char* data, size_t length) {
          text.append(data, length);
          return true;
        });
      return text;
    });
  }

  void kill_hard() {
    kill(child_->pid(), SIGKILL);
    EXPECT_EQ(child_->wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }

 private:
  std::optional<ChildProcess> child_;
  int port_ = 0;
  std::string key_;
};

class CrashRestartTest : public DemoServiceTest {
 protected:
  void SetUp() override {
    DemoServiceTest::SetUp();
    fs::create_directories(hold);
  }

  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(home.path(), hold);
    EXPECT_TRUE(program->up()) << "cannot start " << VM_PROGRAM_PATH;
    return program;
  }

  // The library and its files stored as the page stores them, and the download folder set.
  void add_library(const Program& program, int64_t user, int64_t prod_num, const std::string& code,
                   const std::string& session) {
    const auto catalogue = json::parse(read_file(data_->path() / "catalogue.json"));
    json record;
    for (const auto& library : catalogue["libraries"])
      if (library["prod_num"] == prod_num) record = library;
    record.erase("files");
    record.erase("updates");
    program.invoke("db_upsert_libraries", {{"userId", user}, {"libs", json::array({record})}});
    const json files =
        get_json(api("service.php?d=" + code + "&f=json&renew=1&s=&" + session))["file_locations"];
    program.invoke("db_upsert_files", {{"userId", user}, {"files", files}, {"libStatus", "DOWNLOADING"}});
    program.invoke("db_set_meta", {{"metaKey", "download_location"}, {"metaValue", downloads.string()}});
  }

  json library(const Program& program, int64_t user, int64_t prod_num) {
    for (const auto& row : program.invoke("db_get_libraries", {{"userId", user}}))
      if (row["prod_num"] == prod_num) return row;
    return nullptr;
  }

  void expect_unpacked_as_source(const std::string& archive) {
    const fs::path reference = home / ("reference-" + archive);
    fs::create_directories(reference);
    const std::string command = "unrar x -idq -o+ -- '" + (data_->path() / "files" / archive).string() +
                                "' '" + reference.string() + "/' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(reference)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), reference);
      EXPECT_EQ(read_file(downloads / relative), read_file(entry.path())) << relative;
      ++compared;
    }
    EXPECT_GT(compared, 0u);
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
    EXPECT_EQ(library(*program, organ_user, 104)["download_state"], "EXTRACTING");
    program->kill_hard();
  }
  // The orphaned tool ends by itself (its output pipe is gone); let it finish writing first.
  ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "finished"); }));

  // Third start: nothing held; the library is found and finished while the page follows it.
  std::ofstream(hold / "release").close();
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
  const json row = library(*program, organ_user, 104);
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

    // The update is cut off mid-file and the program killed.
    const json updates = get_json(api("update.php?p=102&f=json&" + std::string(kDemoSession)))["updates"];
    program->invoke("db_upsert_files",
                    {{"userId", demo_user}, {"files", updates}, {"libStatus", "UPDATING"}});
    set_faults({{"file", "IronChoir-Update-1.1.rar"}, {"stall_after", 6000}});
    auto answer = program->invoke_later("download_library", {{"prodNum", 102}});
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(downloads / "updates" / "IronChoir-Update-1.1.rar.vllib"); }));
    program->kill_hard();
  }
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);

  // The update resumes; a pause while its archive unpacks stops the run right after the
  // archive is marked unpacked, and the program is killed there.
  for (const char* marker : {"release", "extracting", "finished"}) fs::remove(hold / marker);
  {
    auto program = start();
    auto answer = program->invoke_later("resume_pending_downloads", {{"userId", demo_user}});
    ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "extracting"); }, std::chrono::seconds(60)));
    EXPECT_EQ(program->invoke("pause_downloads", json::object()), true);
    std::ofstream(hold / "release").close();
    ASSERT_TRUE(wait_for([&] {
      return program->invoke("downloads_in_progress", json::object()) == true &&
             library(*program, demo_user, 102)["download_state"] == "EXTRACTING" &&
             program->invoke("is_downloading", {{"prodNum", 102}}) == false;
    }));
    program->kill_hard();
  }

  auto program = start();
  EXPECT_EQ(program->invoke("resume_pending_downloads", {{"userId", demo_user}}), json::array({102}));
  const json row = library(*program, demo_user, 102);
  EXPECT_EQ(row["download_state"], "INSTALLED");
  EXPECT_EQ(row["install_location"], (downloads / "Iron Choir").string());
  expect_unpacked_as_source("IronChoir.part1.rar");
  expect_unpacked_as_source("IronChoir-Update-1.1.rar");
  expect_no_partial_files();
}

}  // namespace
}  // namespace vm::testing
