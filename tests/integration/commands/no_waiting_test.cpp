// Commands through the real command table while others are blocked: requests that the site never
// answers, a queue worker held by a stalled transfer and an open folder dialog hold up none of
// sign-in, the connectivity check, a main-thread command, another library or another transfer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "commands/dispatcher.hpp"
#include "integration/demo_service/demo_service_fixture.hpp"
#include "integration/pipeline/browser_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"

namespace vm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A folder dialog that stays open until the test closes it.
class OpenDialogShell : public TestShell {
 public:
  void pick_folder(const std::string&, const std::optional<std::filesystem::path>&,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    const std::lock_guard lock(mutex_);
    open_.push_back(std::move(done));
  }
  bool dialog_open() const {
    const std::lock_guard lock(mutex_);
    return !open_.empty();
  }
  // Called on the main thread: the user cancels every open dialog.
  void cancel_dialogs() {
    std::vector<std::function<void(std::optional<std::filesystem::path>)>> open;
    {
      const std::lock_guard lock(mutex_);
      open.swap(open_);
    }
    for (auto& done : open) done(std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void(std::optional<std::filesystem::path>)>> open_;
};

// Polls `done` for up to 30 s: what is checked is that it happens, not how soon.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// A call in flight; counts its answers, which must come exactly once.
struct Call {
  std::promise<Reply> reply;
  std::future<Reply> answer = reply.get_future();
  std::atomic<int> answers{0};

  bool answered_within(std::chrono::seconds limit) {
    return answer.wait_for(limit) == std::future_status::ready;
  }
};

class NoWaitingTest : public DemoServiceTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  NoWaitingTest() {
    states.api = {api(""), url(""), std::make_shared<HttpClient>(HttpClientOptions{})};
    states.download.http_client = std::make_shared<HttpClient>(HttpClientOptions{60s, ""});
    states.download.retry_waits = {20ms, 20ms};
    states.data_dir.dir = dir.path();
    main_loop = std::thread([this] { shell.run([] {}); });
  }
  // Whatever a failed test left held is let go, so that the runtime can end its tasks.
  void TearDown() override {
    post_json(url("__control/reset"), "{}");
    shell.cancel_dialogs();
  }
  ~NoWaitingTest() override {
    runtime.join();
    shell.quit();
    main_loop.join();
  }

  std::shared_ptr<Call> start(std::string_view name, json args) {
    auto call = std::make_shared<Call>();
    dispatcher.dispatch(name, std::move(args), [call](Reply r) {
      if (call->answers++ == 0) call->reply.set_value(std::move(r));
    });
    return call;
  }
  // A call that must answer; a hang is a failure, not a stuck test.
  Reply answer(std::string_view name, json args) {
    auto call = start(name, std::move(args));
    if (!call->answered_within(30s)) {
      ADD_FAILURE() << name << " gave no answer";
      return Reply::error(Reply::Kind::handler_error, "no answer");
    }
    return call->answer.get();
  }
  json value(std::string_view name, json args) {
    const Reply reply = answer(name, std::move(args));
    EXPECT_EQ(reply.kind, Reply::Kind::value) << name << ": " << reply.body.dump();
    return reply.body;
  }

  // The library row and its files, stored as the page stores them.
  void add_library(int64_t prod_num) {
    const json record = catalogue_record(data_->path() / "catalogue.json", prod_num);
    value("db_upsert_libraries", {{"userId", 1001}, {"libs", json::array({record})}});
    const json files =
        value("api_get_download_files", {{"auth", auth}, {"downloadCode", record["download_code"]}});
    value("db_upsert_files",
          {{"userId", 1001}, {"files", files.at("file_locations")}, {"libStatus", "DOWNLOADING"}});
  }

  bool status_seen(int64_t prod_num, const std::function<bool(const json&)>& matches) const {
    const auto events = shell.events();
    return std::any_of(events.begin(), events.end(), [&](const TestShell::Event& e) {
      return e.name == "download://library-status" && e.payload["prodNum"] == prod_num &&
             matches(json::parse(e.payload.dump()));
    });
  }

  size_t requests_to(const std::string& path) const {
    const json log = get_json(url("__control/requests"));
    return std::count_if(log.begin(), log.end(), [&](const json& r) { return r.value("path", "") == path; });
  }

  const json auth = {{"secret", "demo-secret-1001"}, {"userId", 1001}};
  TempDir dir;
  ScopedEnv unrar{"VLDX_UNRAR_PATH", "/usr/bin/unrar"};
  States states{
      .db = {dir / "vldx.db"}, .credentials = {}, .api = {}, .download = {}, .queue = {}, .data_dir = {}};
  Settings settings;
  OpenDialogShell shell;
  Runtime runtime{RuntimeLimits{.processors = GetParam(), .linger = 50ms}};
  Dispatcher dispatcher{Context{states, settings, shell, runtime}, command_table()};
  std::thread main_loop;
};

TEST_P(NoWaitingTest, StalledRequestsAHeldWorkerAndAnOpenDialogHoldUpNoOtherCommand) {
  const unsigned processors = GetParam();
  value("db_set_meta", {{"metaKey", "download_location"}, {"metaValue", path_text(dir / "Libraries")}});

  // The queue worker's transfer stalls a little way into the first volume.
  add_library(102);
  add_library(103);
  add_library(101);  // its manual is fetched on its own below
  set_faults({{"file", "IronChoir.part1.rar"}, {"stall_after", 1000}});
  const auto worker = start("download_library", {{"prodNum", 102}});
  ASSERT_TRUE(eventually([&] {
    return requests_to("/files/reg-eu-ireland/IronChoir.part1.rar") == 1 &&
           status_seen(102, [](const json& p) { return p["counters"]["size"] > 0; });
  }));

  // Three times as many requests as the runtime has processors, all held by the site. (The
  // stand-in serves 64 at once; past that the site itself would be the bottleneck.)
  ASSERT_EQ(post_json(url("__control/never_answer"), R"({"path": "libs.php"})").status, 200);
  const unsigned stalled_count = std::min(3 * processors, 48u);
  std::vector<std::shared_ptr<Call>> stalled;
  for (unsigned i = 0; i < stalled_count; ++i) stalled.push_back(start("api_get_libs", {{"auth", auth}}));
  ASSERT_TRUE(eventually([&] { return requests_to("/fernhub/api/1.0/libs.php") == stalled_count; }));

  const auto dialog = start("show_directory_dialog", json::object());
  ASSERT_TRUE(eventually([&] { return shell.dialog_open(); }));

  // Everything else answers as if nothing were blocked.
  EXPECT_EQ(value("api_is_online", json::object()), true);
  EXPECT_EQ(answer("api_login", {{"username", "demo@valdrin.test"}, {"password", "demo"}}).kind,
            Reply::Kind::value);
  bool main_thread_answered = false;
  dispatcher.dispatch("db_get_meta", {{"metaKey", "download_location"}},
                      [&](const Reply& r) { main_thread_answered = r.kind == Reply::Kind::value; });
  EXPECT_TRUE(main_thread_answered);
  // Another library is queued behind the worker's, and another transfer runs beside it.
  value("download_library", {{"prodNum", 103}});
  EXPECT_TRUE(status_seen(103, [](const json& p) { return p["status"] == ""; }));
  const json manual = value("start_download", {{"fileId", "101-manual"},
                                               {"url", url("files/reg-eu-ireland/GlassHarp-Manual.pdf")},
                                               {"destDir", path_text(dir / "single")}});
  EXPECT_EQ(manual["downloaded"], file_bytes("GlassHarp-Manual.pdf").size()) << manual.dump();
  EXPECT_FALSE(worker->answered_within(0s));
  for (const auto& call : stalled) EXPECT_FALSE(call->answered_within(0s));

  // Once the site answers and the dialog closes, every held call answers, and the worker drains
  // both libraries.
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  shell.post([this] { shell.cancel_dialogs(); });
  for (const auto& call : stalled) {
    ASSERT_TRUE(call->answered_within(30s));
    EXPECT_EQ(call->answer.get().kind, Reply::Kind::value);
  }
  ASSERT_TRUE(dialog->answered_within(30s));
  EXPECT_EQ(dialog->answer.get().body, nullptr);
  ASSERT_TRUE(worker->answered_within(60s));
  EXPECT_EQ(worker->answer.get().kind, Reply::Kind::value);
  EXPECT_TRUE(status_seen(102, [](const json& p) { return p["status"] == "INSTALLED"; }));
  EXPECT_TRUE(status_seen(103, [](const json& p) { return p["status"] == "INSTALLED"; }));

  // The burst over, the pool is back at its resting size; and no call was answered twice.
  EXPECT_TRUE(eventually([&] { return runtime.task_threads() == processors; })) << runtime.task_threads();
  runtime.join();
  for (const auto& call : stalled) EXPECT_EQ(call->answers.load(), 1);
  EXPECT_EQ(worker->answers.load(), 1);
  EXPECT_EQ(dialog->answers.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Processors, NoWaitingTest,
                         ::testing::Values(1u, std::max(2u, std::thread::hardware_concurrency())));

}  // namespace
}  // namespace vm::testing
