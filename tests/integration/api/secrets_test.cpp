// Every web API command, failing in each way the service or the network can fail, answers error
// texts and writes error-stream and support-log lines that hold no password, session secret or
// request address.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "support/command_harness.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using nlohmann::json;

constexpr const char* password = "pw-Sweep-31xQ";
const json auth = {{"secret", "sess-secret"}, {"userId", 77}};

class ApiSecretsTest : public testing::ApiFixture {
 protected:
  // Each command of the web API once, with the account's password and session.
  std::vector<std::string> call_every_command(testing::CommandHarness& commands) {
    const std::vector<std::pair<const char*, json>> calls = {
        {"api_login", {{"username", "ada"}, {"password", password}}},
        {"api_login_raw", {{"username", "ada"}, {"password", password}}},
        {"api_resend_otp", {{"auth", auth}, {"authyId", "4242"}}},
        {"api_verify_otp", {{"auth", auth}, {"otp", "123456"}, {"authyId", "4242"}}},
        {"api_get_libs", {{"auth", auth}}},
        {"api_get_update_files", {{"auth", auth}, {"prodNum", 1234}}},
        {"api_get_download_files", {{"auth", auth}, {"downloadCode", "GH 1&2"}, {"preferredServer", "x"}}},
        {"fetch_cover_art", {{"prodNum", 1234}}},
        {"api_is_online", json::object()},
        {"send_log_file", {{"auth", auth}}},
    };
    std::vector<std::string> errors;
    for (const auto& [name, args] : calls) {
      const Reply reply = commands.call(name, args);
      if (reply.kind != Reply::Kind::value) errors.push_back(std::string(name) + ": " + reply.body.dump());
    }
    return errors;
  }

  testing::TempDir data_dir;
};

TEST_F(ApiSecretsTest, NoFailureShowsThePasswordTheSecretOrAnAddress) {
  testing::write_file(data_dir / "vm.log", "1\tinfo\ta line to upload\n");
  std::vector<std::string> errors;
  ::testing::internal::CaptureStderr();
  {
    testing::CommandHarness commands{States{
        .db = {}, .credentials = {}, .api = api, .download = {}, .queue = {}, .data_dir = {data_dir.path()}}};
    // Every endpoint refused with a server error, then answered with a body that is no JSON.
    for (const int status : {503, 200}) {
      for (const char* path : {"login.php", "resendotp.php", "verifyauthycode.php", "libs.php", "update.php",
                               "service.php", "cover.php", "logfile.php", "/"})
        service.override_endpoint(path, status, "<html>not json</html>", "text/html");
      for (auto& e : call_every_command(commands)) errors.push_back(std::move(e));
    }
  }
  {
    // A service that has gone away: the connection is refused.
    const ApiState gone{"http://127.0.0.1:1/fernhub/api/1.0/", "http://127.0.0.1:1/", api.http_client};
    testing::CommandHarness commands{States{.db = {},
                                            .credentials = {},
                                            .api = gone,
                                            .download = {},
                                            .queue = {},
                                            .data_dir = {data_dir.path()}}};
    for (auto& e : call_every_command(commands)) errors.push_back(std::move(e));
  }
  const std::string error_stream = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(errors.size(), 20u) << "the failures did not reach the commands";

  testing::SecretScan scan;
  scan.add(password);
  scan.add("sess-secret");
  scan.add("http://127.0.0.1:1/");
  for (const auto& r : service.requests()) {
    const std::string address = service.site_root() + r["path"].get<std::string>().substr(1);
    scan.add(address);
    if (!r["query"].get<std::string>().empty()) scan.add(address + "?" + r["query"].get<std::string>());
  }
  for (const auto& e : errors) scan.scan("error text", e);
  scan.scan("error stream", error_stream);
  scan.scan("support log", testing::read_file(data_dir / "vm.log"));
  for (const auto& leak : scan.leaks()) ADD_FAILURE() << leak;
}

}  // namespace
}  // namespace vm
