// The whole chain on loopback: the program in browser mode, pointed at the stand-in maker service
// with its demo data, signs a demo account in and reads its libraries through the page bridge.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/browser_mode_address.hpp"
#include "support/child_process.hpp"
#include "support/demo_service_process.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::DemoServiceProcess;
using testing::make_demo_data;
using testing::TempDir;

// Starts the demo service on port 0 with freshly made demo data, then the program in browser mode
// against it, and reads the port and key of its page bridge from the program's first line.
class SignInThroughTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_demo_data(dir / "demo"));
    service.emplace(std::vector<std::string>{"--data", (dir / "demo/catalogue.json").string(), "--files",
                                             (dir / "demo/files").string(), "--port", "0"});
    // An empty URL means the service never reported that it was ready; its ready line is shown to
    // help find out why.
    ASSERT_FALSE(service->url().empty()) << service->ready_line();

    // VLDX_SITE_ROOT points the program at the service; XDG_DATA_HOME and HOME keep its database
    // and support log inside the temporary folder, where TearDown reads them.
    program.emplace(
        std::vector<std::string>{VM_PROGRAM_PATH, "--browser", "--port", "0"},
        std::map<std::string, std::optional<std::string>>{{"VLDX_SITE_ROOT", service->url()},
                                                          {"XDG_DATA_HOME", (dir / "data").string()},
                                                          {"HOME", dir.path().string()}},
        (dir / "stderr.log").string());
    const std::string line = program->read_line();
    const auto address = testing::read_browser_mode_address(line);
    ASSERT_TRUE(address) << line;
    bridge.emplace("127.0.0.1", address->port);
    // Calls that go through the program to the service can take a while, so reads wait up to 30 s.
    bridge->set_read_timeout(std::chrono::seconds(30));
    key = address->key;
  }

  // No error text, error-stream line or support-log line of the run shows the session secret, a
  // password as sent, or a full request address.
  void TearDown() override {
    // If SetUp failed before both processes started, there is nothing to scan.
    if (!program || !service) return;
    // The program is stopped first, so its error stream and support log are read after it has
    // ended.
    program->stop();
    testing::SecretScan scan;
    // The demo session secret, both passwords in the form the login query sends them, and the
    // foreign session the second test uses.
    for (const char* secret : {"demo-secret-1001", "p=demo", "p=wrong", "not-a-session"}) scan.add(secret);
    // The service URL ends in "/", which the client's base address must not include.
    httplib::Client direct(service->url().substr(0, service->url().size() - 1));
    if (const auto r = direct.Get("/__control/requests"); r && r->status == 200) {
      for (const auto& request : json::parse(r->body)) {
        // Every request the service saw becomes a full address, so no full request address may
        // show up in any of the scanned text.
        const std::string address = service->url() + request["path"].get<std::string>().substr(1);
        const std::string query = request["query"];
        scan.add(query.empty() ? address : address + "?" + query);
      }
    }
    for (const auto& e : errors) scan.scan("error text", e);
    scan.scan("error stream", testing::read_file(dir / "stderr.log"));
    scan.scan("support log", testing::read_file(dir / "data/com.valdrinaudio.manager/vm.log"));
    for (const auto& leak : scan.leaks()) ADD_FAILURE() << leak;
  }

  // Invokes a command as the page does; answers the status and the JSON body.
  std::pair<int, json> invoke(const std::string& command, const json& args) {
    // The key from the program's first line goes in X-Valdrin-Key on every bridge call.
    const auto r = bridge->Post(("/__bridge/invoke/" + command).c_str(), {{"X-Valdrin-Key", key}},
                                args.dump(), "application/json");
    // No response at all yields status 0 and a null body.
    if (!r) return {0, nullptr};
    // Bodies of failed calls are kept, so TearDown can scan them for secrets.
    if (r->status != 200) errors.push_back(command + ": " + r->body);
    return {r->status, json::parse(r->body)};
  }

  // Asks the service directly, past the program, for the reply the bridge answer is compared with.
  json service_reply(const std::string& target) {
    httplib::Client direct(service->url().substr(0, service->url().size() - 1));
    const auto r = direct.Get(("/fernhub/api/1.0/" + target).c_str());
    return r ? json::parse(r->body) : json();
  }

  TempDir dir;
  std::optional<DemoServiceProcess> service;
  std::optional<ChildProcess> program;
  std::optional<httplib::Client> bridge;
  std::string key;
  std::vector<std::string> errors;  // every error text the bridge answered
};

TEST_F(SignInThroughTheBridge, LoginAndLibrariesAnswerTheServiceReplies) {
  const auto [status, login] = invoke("api_login", {{"username", "demo@valdrin.test"}, {"password", "demo"}});
  ASSERT_EQ(status, 200) << login;
  // The bridge answer must equal what the service itself returns for the same login, with "@" sent
  // as %40.
  EXPECT_EQ(login, service_reply("login.php?u=demo%40valdrin.test&p=demo"));
  ASSERT_EQ(login["result"]["loggedin"], true);

  const json& user = login["result"]["userinfo"];
  // The service's user_id becomes the userId the next commands take.
  const json auth = {{"secret", user["secret"]}, {"userId", user["user_id"]}};
  const auto [libs_status, libs] = invoke("api_get_libs", {{"auth", auth}});
  ASSERT_EQ(libs_status, 200) << libs;
  EXPECT_EQ(libs["libs"].size(), 3u);

  // The page stores them and reads them back from the program's own database.
  const auto [stored_status, stored] =
      invoke("db_upsert_libraries", {{"userId", auth["userId"]}, {"libs", libs["libs"]}});
  EXPECT_EQ(stored_status, 200) << stored;
  // The upsert answers the number of libraries it stored.
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(invoke("db_get_libraries", {{"userId", auth["userId"]}}).second.size(), 3u);
}

TEST_F(SignInThroughTheBridge, AWrongPasswordIsTheServiceReplyAndAForeignSessionIsRefused) {
  const auto [status, login] =
      invoke("api_login", {{"username", "demo@valdrin.test"}, {"password", "wrong"}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(login["result"]["loggedin"], false);

  const auto [libs_status, libs] =
      invoke("api_get_libs", {{"auth", {{"secret", "not-a-session"}, {"userId", 1001}}}});
  EXPECT_EQ(libs_status, 200);
  EXPECT_EQ(libs, json({{"status", "invalid"}, {"code", "unauthorized"}}));
}

}  // namespace
}  // namespace vm
