// check_for_update and download_update through the command table against the stand-in service,
// with events recorded by the test shell. Every download here stops before installing, so the
// running test program stays as it is; the installation itself is tested on a copy of the program.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "release_fixture.hpp"
#include "support/command_harness.hpp"
#include "system/executable_path.hpp"

namespace vm {
namespace {

using nlohmann::json;
using testing::expect_progress;
using testing::MinisignKey;
using testing::release_comment;
using testing::ReleaseFixture;
using testing::this_target;
using testing::whole_file;

// A loopback port with nothing listening on it.
int closed_port() {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  return ntohs(address.sin_port);
}

std::string update_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(release.ready());
    settings.update_manifest = release.manifest_url();
    settings.update_public_key = release.key().public_key_setting();
  }

  Reply call(std::string_view name) { return commands.call(name, json::object()); }

  void expect_error(std::string_view command, const std::string& text) {
    const Reply r = call(command);
    EXPECT_EQ(r.kind, Reply::Kind::handler_error) << command << ": " << r.body.dump();
    EXPECT_EQ(r.body, text) << command;
  }

  std::vector<json> progress_events() const {
    std::vector<json> payloads;
    for (const auto& e : shell.events()) {
      EXPECT_EQ(e.name, "update://progress");
      payloads.push_back(json::parse(e.payload.dump()));
    }
    return payloads;
  }

  ReleaseFixture release;
  testing::CommandHarness commands;
  Settings& settings = commands.settings;
  const TestShell& shell = commands.shell;
};

// Each case rewrites the manifest and checks the whole answer; the 2.0.0 case matches the running
// version and answers upToDate, while the older v1.9.0 is still reported as available, with its
// version text kept as written and empty notes because the manifest has none.
TEST_F(UpdateCommandsTest, CheckAnswersTheStateOfTheAnnouncedRelease) {
  const std::string signature = release.publish("vm-2.0.1", update_bytes(1000), release.key(), "2.0.1");
  struct Case {
    const char* what;
    json manifest;
    // An ordered_json keeps the keys in the order written here, which the text comparison below
    // relies on.
    nlohmann::ordered_json answer;
  };
  const Case cases[] = {
      {"the running version",
       release.manifest_for("2.0.0", "vm-2.0.1", signature),
       {{"state", {{"state", "upToDate"}}},
        {"message", "You are running the latest version of the Valdrin Manager."},
        {"offersRestart", false}}},
      {"a newer version with notes",
       release.manifest_for("2.0.1", "vm-2.0.1", signature),
       {{"state", {{"state", "available"}, {"version", "2.0.1"}, {"notes", "Faster downloads."}}},
        {"message", "Version 2.0.1 is available."},
        {"offersRestart", false}}},
      {"an older version, written with a v and no notes",
       {{"version", "v1.9.0"}, {"platforms", {{this_target(), {{"signature", signature}, {"url", "u"}}}}}},
       {{"state", {{"state", "available"}, {"version", "v1.9.0"}, {"notes", ""}}},
        {"message", "Version v1.9.0 is available."},
        {"offersRestart", false}}},
  };
  // The "u" addresses are never fetched, because check_for_update only reads the manifest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release.write_manifest(c.manifest);
    const Reply r = call("check_for_update");
    ASSERT_EQ(r.kind, Reply::Kind::value) << r.body.dump();
    // Compared as text, so the key order counts too.
    EXPECT_EQ(r.body.dump(), c.answer.dump());
  }
  // Every request the service saw is a manifest fetch asking for JSON, so checking never touches
  // the update file.
  for (const auto& request : release.service().requests()) {
    EXPECT_EQ(request["path"], "/downloads/latest.json");
    EXPECT_EQ(request["headers"]["Accept"], "application/json");
  }
  EXPECT_TRUE(shell.events().empty());
}

// A case with an empty download_error skips download_update, because download_update would get
// past the manifest and go on; the other cases expect both commands to fail the same way.
TEST_F(UpdateCommandsTest, CheckRefusesManifestsWithoutAUsableRelease) {
  const std::string target = this_target();
  struct Case {
    const char* what;
    std::optional<json> manifest;  // none: no manifest at all
    std::string check_error;
    std::string download_error;  // empty: download_update finds the release and goes on
  };
  const Case cases[] = {
      {"only a top-level release", json{{"version", "2.0.1"}, {"url", "u"}, {"signature", "s"}},
       "the update manifest announces 2.0.1 but lists no release for " + target, ""},
      {"releases for other targets only",
       json{{"version", "2.0.1"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}},
       "cannot check for an update: the update manifest lists no release for " + target,
       "cannot check for an update: the update manifest lists no release for " + target},
      {"null notes",
       json{{"version", "2.0.1"},
            {"notes", nullptr},
            {"platforms", {{target, {{"url", "u"}, {"signature", "s"}}}}}},
       "cannot parse the update manifest: invalid type: null, expected a string", ""},
      {"no version", json{{"platforms", json::object()}},
       "cannot check for an update: the update manifest has no \"version\" text",
       "cannot check for an update: the update manifest has no \"version\" text"},
      {"a version that is not semantic", json{{"version", "2.0"}, {"url", "u"}, {"signature", "s"}},
       "cannot check for an update: the update manifest's version: 2.0 is not a semantic version: it needs "
       "three numbers separated by dots",
       "cannot check for an update: the update manifest's version: 2.0 is not a semantic version: it needs "
       "three numbers separated by dots"},
      {"no manifest on the server", std::nullopt,
       "cannot check for an update: the update manifest request failed with status: 404",
       "cannot check for an update: the update manifest request failed with status: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the manifest first means the nullopt case finds nothing on the server and gets the
    // 404, and no case sees the manifest of the one before it.
    std::filesystem::remove(release.file("latest.json"));
    if (c.manifest) release.write_manifest(*c.manifest);
    expect_error("check_for_update", c.check_error);
    if (!c.download_error.empty()) expect_error("download_update", c.download_error);
  }
  EXPECT_TRUE(shell.events().empty());
}

// The HTML body is served as the manifest, so both commands fail with the same "not JSON" prefix;
// the parser's own detail after it is not compared.
TEST_F(UpdateCommandsTest, AManifestThatIsNotJsonOrUnreachableCannotBeChecked) {
  testing::write_file(release.file("latest.json"), "<html>maintenance</html>");
  for (const char* command : {"check_for_update", "download_update"}) {
    const Reply r = call(command);
    EXPECT_EQ(r.kind, Reply::Kind::handler_error);
    EXPECT_TRUE(r.body.get<std::string>().starts_with(
        "cannot check for an update: the update manifest is not JSON: "))
        << r.body.dump();
  }

  // Nothing listens on this port, so the connection fails; the error must keep its prefix and must
  // not repeat the configured address.
  settings.update_manifest = "http://127.0.0.1:" + std::to_string(closed_port()) + "/downloads/latest.json";
  for (const char* command : {"check_for_update", "download_update"}) {
    const Reply r = call(command);
    EXPECT_EQ(r.kind, Reply::Kind::handler_error);
    const std::string text = r.body.get<std::string>();
    EXPECT_TRUE(text.starts_with("cannot check for an update: ")) << text;
    EXPECT_EQ(text.find(settings.update_manifest), std::string::npos)
        << "no address in an error text: " << text;
  }

  // With an empty address the updater cannot be built, and each command reports that before any
  // request is made.
  settings.update_manifest.clear();
  for (const char* command : {"check_for_update", "download_update"})
    expect_error(command, "cannot build the updater: no update manifest address is configured");
}

// The manifest announces "v2.0.0", and with the v it still counts as the running 2.0.0, so nothing
// is downloaded, no progress is sent and only the manifest is requested.
TEST_F(UpdateCommandsTest, DownloadOfTheRunningVersionDownloadsNothing) {
  const std::string signature = release.publish("vm-2.0.1", update_bytes(1000), release.key(), "2.0.1");
  release.write_manifest(release.manifest_for("v2.0.0", "vm-2.0.1", signature));
  const Reply r = call("download_update");
  ASSERT_EQ(r.kind, Reply::Kind::value) << r.body.dump();
  EXPECT_EQ(r.body["state"]["state"], "upToDate");
  EXPECT_EQ(r.body["offersRestart"], false);
  EXPECT_TRUE(shell.events().empty());
  for (const auto& request : release.service().requests())
    EXPECT_EQ(request["path"], "/downloads/latest.json");
}

// The manifest names a file the service does not have, so the second request, for the file itself,
// gets a 404 before any body and no progress event is sent.
TEST_F(UpdateCommandsTest, ARefusedDownloadFailsWithItsStatusAndNoProgress) {
  release.write_manifest(release.manifest_for("2.0.1", "missing-file", "c2ln"));
  expect_error("download_update", "cannot download the update: Download request failed with status: 404");
  EXPECT_TRUE(shell.events().empty());
  const auto requests = release.service().requests();
  // Request 0 is the manifest fetch and request 1 is the file fetch, which asks for octet-stream.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/downloads/missing-file");
  EXPECT_EQ(requests[1]["headers"]["Accept"], "application/octet-stream");
}

// The executable's bytes and the number of entries beside it are recorded first, so the end of the
// test can show that no case installed anything.
TEST_F(UpdateCommandsTest, AFileNotSignedForThisReleaseIsReportedAfterAllItsProgress) {
  const std::string executable_before = whole_file(executable_path());
  const auto folder_before =
      std::distance(std::filesystem::directory_iterator(executable_path().parent_path()), {});
  const MinisignKey stranger;
  ASSERT_TRUE(stranger.made());
  const std::string bytes = update_bytes(300 * 1024);
  const std::string good = release.publish("vm-2.0.1", bytes, release.key(), "2.0.1");
  const std::string other_target = this_target() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";

  struct Case {
    const char* what;
    std::string signature;
    std::optional<std::string> served;  // other bytes served under the same name
    bool chunked;
    std::string error;
  };
  // Every signature is made here, before the loop rewrites the served file, so each one covers the
  // published bytes; every changed file keeps their size (one byte replaced at the end, the start
  // or index 1000), so progress always runs to bytes.size().
  const Case cases[] = {
      {"a changed file", good, bytes.substr(0, bytes.size() - 1) + "!", false,
       "cannot download the update: the update file does not match its signature"},
      {"a changed file sent without a length", good, "?" + bytes.substr(1), true,
       "cannot download the update: the update file does not match its signature"},
      {"a legacy signature of a changed file", release.key().sign(release.file("vm-2.0.1"), true),
       bytes.substr(0, 1000) + "#" + bytes.substr(1001), false,
       "cannot download the update: the update file does not match its signature"},
      {"a signature by another key", stranger.sign(release.file("vm-2.0.1")), std::nullopt, false,
       "cannot download the update: the update is signed with the key " + stranger.key_id() +
           ", not with the key " + release.key().key_id() + " that the program trusts"},
      // Files the key really signed, but for another release than the one announced.
      {"the file of another version",
       release.key().sign(release.file("vm-2.0.1"), false, release_comment("1.0.0")), std::nullopt, false,
       "cannot download the update: the update file is signed as \"" + release_comment("1.0.0") +
           "\", not as \"" + release_comment("2.0.1") + "\""},
      {"the file of another target, signed the legacy way",
       release.key().sign(release.file("vm-2.0.1"), true, release_comment("2.0.1", other_target)),
       std::nullopt, true,
       "cannot download the update: the update file is signed as \"" +
           release_comment("2.0.1", other_target) + "\", not as \"" + release_comment("2.0.1") + "\""},
      {"a file signed without a release comment", release.key().sign(release.file("vm-2.0.1")), std::nullopt,
       false,
       "cannot download the update: the update file is signed as \"test release\", not as \"" +
           release_comment("2.0.1") + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Serves this case's bytes, or the published ones when it has none, under the name the
    // manifest points to.
    testing::write_file(release.file("vm-2.0.1"), c.served.value_or(bytes));
    release.service().reset();
    // The chunked fault sends the file without a Content-Length, which is why expect_progress
    // below is told that no total is known.
    if (c.chunked) release.set_faults("vm-2.0.1", {{"chunked", true}});
    release.write_manifest(release.manifest_for("2.0.1", "vm-2.0.1", c.signature));
    // The shell keeps events from earlier cases, so their count is noted here and removed after
    // the call, leaving only this case's progress.
    const size_t events_before = shell.events().size();
    expect_error("download_update", c.error);
    auto events = progress_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events_before));
    // Each case still gets its full progress, so the signature is checked only after the whole
    // file has been read.
    expect_progress(events, bytes.size(), !c.chunked);
  }
  // After every rejected case, the running executable and the number of files in its folder are
  // the same as before.
  EXPECT_EQ(whole_file(executable_path()), executable_before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(executable_path().parent_path()), {}),
            folder_before);
}

}  // namespace
}  // namespace vm
