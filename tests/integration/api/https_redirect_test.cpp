// Requests that start on https follow redirects, but never down to plain http: each kind of
// request fails with its own error text, and the plain server never hears from the program.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "api/account_commands.hpp"
#include "api/log_upload.hpp"
#include "canned_server.hpp"
#include "demo_service.hpp"
#include "http/request.hpp"
#include "pipeline/transfer.hpp"
#include "support/command_harness.hpp"
#include "support/test_certificates.hpp"
#include "updater/updater.hpp"

namespace vm {
namespace {

using nlohmann::json;

// Fixture whose members initialise in declaration order: `dir` must come before `certificates`,
// which is made inside it, and `certificates` before `service` and `client`, which read it, so
// reordering these fields breaks construction.
class HttpsRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three checks guard the premise: without certificates or a started service nothing below
    // runs, and a site root that is not https would make every redirect below a same-scheme hop,
    // proving nothing about a downgrade.
    ASSERT_TRUE(certificates);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.site_root().starts_with("https://")) << service.site_root();
  }

  // Every path below is sent to the same place on the plain server, with `status`.
  void redirect(const std::string& path, int status) {
    // Every redirected path points at the same `taken` address on `plain`, so one connection count
    // at the end covers all request kinds.
    service.redirect_endpoint(path, status, plain.url() + "taken");
  }

  testing::TempDir dir;
  // Empty when the certificates cannot be made; the ternaries below fall back instead of
  // dereferencing, and SetUp's first assertion then stops the test.
  const std::optional<testing::TestCertificates> certificates =
      testing::make_test_certificates(dir.path(), "tls");
  // One account whose `secret` "s" and `user_id` 7 match the `ApiAuth{"s", 7}` the first test
  // sends, so an upload would be accepted if its redirect were followed.
  testing::DemoService service{
      {{"accounts", {{{"username", "ada"}, {"password", "pw"}, {"user_id", 7}, {"secret", "s"}}}}},
      {.tls = certificates ? std::optional(
                                 testing::DemoServiceTls{certificates->server_cert, certificates->server_key})
                           : std::nullopt,
       .control_client = {.read_timeout = std::nullopt,
                          .extra_ca_file = certificates ? certificates->ca.string() : ""}}};
  // What a followed redirect would find: a plain answer that every request kind would take.
  testing::CannedServer plain{testing::canned_reply(200, "application/json", R"({"version": "9.9.9"})")};
  // Shared by `ApiState` and `download_attempt`; it trusts the test CA through `extra_ca_file`, so
  // only the scheme change, not the certificate, can refuse a hop.
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(HttpClientOptions{
      .read_timeout = std::nullopt, .extra_ca_file = certificates ? certificates->ca.string() : ""});
};

// curl's own words for a redirect to a scheme it may not follow.
const std::string refused_redirect = "Protocol \"http\" not supported or disabled in libcurl";

// Five request kinds (login, log upload, update check, update download, file transfer), each tried
// with both a 302 and a 307, must all refuse the hop to http.
TEST_F(HttpsRedirect, NoRequestFollowsARedirectDownToPlainHttp) {
  const ApiState api{service.api_base(), service.site_root(), client};
  // A single short line cuts to one frame, which is why the upload error below reads "frame 1 of
  // 1".
  testing::write_file(dir / "vm.log", "1\t1970-01-01T00:00:00Z\tinfo\ta line of the log\n");
  testing::CommandHarness commands;
  commands.settings.extra_ca_file = certificates->ca.string();
  // The update commands read their manifest from the https service, so the redirect set on that
  // path is what they meet.
  commands.settings.update_manifest = service.site_root() + "downloads/latest.json";

  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    // Redirects are set just before each request, for the status this pass of the loop is testing.
    redirect("login.php", status);
    const auto login = api_login(api, "ada", "pw");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "fernhub api error: " + refused_redirect);

    redirect("logfile.php", status);
    const auto upload = send_log_file(api, DataDirState{dir.path()}, ApiAuth{"s", 7});
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error(), "cannot send frame 1 of 1: fernhub api error: " + refused_redirect);

    redirect("/downloads/latest.json", status);
    const Reply check = commands.call("check_for_update", json::object());
    // The check failure arrives as the reply body, not as a failed expected value as with login
    // and upload.
    EXPECT_EQ(check.body, "cannot check for an update: " + refused_redirect);

    // A manifest served where it should be, naming an update file that is sent elsewhere.
    service.override_endpoint(
        "/downloads/latest.json", 200,
        json{
            {"version", "2.0.1"},
            {"url", service.site_root() + "downloads/update"},
            {"signature", "c2ln"},
            {"platforms",
             {{update_target(), {{"url", service.site_root() + "downloads/update"}, {"signature", "c2ln"}}}}}}
            .dump());
    // The manifest above is now served directly, so `check_for_update` would pass; only the update
    // file itself is redirected, and the failure must come from the download step.
    redirect("/downloads/update", status);
    const Reply download = commands.call("download_update", json::object());
    EXPECT_EQ(download.body, "cannot download the update: " + refused_redirect);

    redirect("/files/downloads/Library.part1.rar", status);
    // No size, name or digests are expected, so the redirect refusal is the only thing that can
    // fail this transfer.
    const FileTransfer transfer{.expected_size = std::nullopt,
                                .file_id = "f1",
                                .url = service.site_root() + "files/downloads/Library.part1.rar",
                                .destination = dir / "library",
                                .file_name = std::nullopt,
                                .expected_md5 = std::nullopt,
                                .expected_sha256 = std::nullopt};
    // The cancel flag stays false and the progress callback ignores its counts; neither can end
    // the attempt early.
    const auto file = download_attempt(*client, transfer, std::make_shared<std::atomic<bool>>(false),
                                       [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "download error: " + refused_redirect);
    // The refusal comes before the destination file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "library" / "Library.part1.rar"));
  }
  // Across both statuses and all ten requests the plain server was never contacted: the downgrade
  // is refused before any connection is made.
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_TRUE(commands.shell.events().empty());
}

// Counterpart: a hop from https to https is followed.
TEST_F(HttpsRedirect, RedirectsThatStayOnHttpsAreFollowed) {
  // The target carries the login pair in its query, so a 200 with `loggedin` true proves the
  // request reached `login.php` after the hop.
  service.redirect_endpoint("/moved", 302, service.api_base() + "login.php?u=ada&p=pw");
  const auto response = send_request(*client, {.url = service.site_root() + "moved"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(json::parse(response->body)["result"]["loggedin"], true);
}

}  // namespace
}  // namespace vm
