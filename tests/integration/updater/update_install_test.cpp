// The whole self-update on a copy of the program, started from a folder of its own in the
// loopback browser mode: check, download with progress events on the page's event stream,
// installation over the copy, and the restart that starts the new file by its path.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "release_fixture.hpp"
#include "support/browser_mode_address.hpp"
#include "support/child_process.hpp"

namespace vm {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::expect_progress;
using testing::ReleaseFixture;
using testing::TempDir;
using testing::wait_for;
using testing::whole_file;
using testing::write_file;

// The page's side of the event stream: every "update://progress" frame, in order.
class EventListener {
 public:
  // The listener thread holds a streaming GET open and passes each chunk to take; attached_ is set
  // only when the stream answers 200, and any other status makes the response handler return
  // false, which stops the request.
  EventListener(int port, const std::string& key) : client_("127.0.0.1", port) {
    thread_ = std::thread([this, key] {
      client_.Get(
          "/__bridge/events", {{"X-Valdrin-Key", key}},
          [this](const httplib::Response& r) { return attached_ = r.status == 200; },
          [this](const char* data, size_t length) {
            take(std::string_view(data, length));
            return true;
          });
    });
  }
  // stop() ends the blocking Get on the listener thread, so that join can return.
  ~EventListener() {
    client_.stop();
    thread_.join();
  }

  bool attached() const { return attached_; }
  // Answers a copy taken under the lock, so the test can read it while frames keep arriving.
  std::vector<json> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  // Frames end at a blank line ("\n\n"); an unfinished frame stays in buffer_ until a later chunk
  // completes it, and frames of any other event are dropped.
  void take(std::string_view text) {
    std::lock_guard lock(mutex_);
    buffer_.append(text);
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      const std::string frame = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (!frame.starts_with("event: update://progress\ndata: ")) continue;
      // The JSON starts 6 characters after "data: ", the length of that prefix.
      progress_.push_back(json::parse(frame.substr(frame.find("data: ") + 6)));
    }
  }

  httplib::Client client_;
  std::thread thread_;
  // Atomic because the listener thread writes it and the test thread reads it.
  std::atomic<bool> attached_{false};
  // Guards buffer_ and progress_, which take fills on the listener thread and progress reads from
  // the test.
  std::mutex mutex_;
  std::string buffer_;
  std::vector<json> progress_;
};

class UpdateInstallTest : public ::testing::Test {
 protected:
  // The built program is copied into a folder of its own so the update can replace the copy; its
  // permission bits are recorded to show later that installing keeps them.
  void SetUp() override {
    ASSERT_TRUE(release.ready());
    std::filesystem::create_directory(app / "bin");
    std::filesystem::copy_file(VM_PROGRAM_PATH, program());
    original_mode = mode_of(program());
  }

  std::filesystem::path program() const { return app / "bin" / "valdrin-manager"; }

  // Keeps the low 12 mode bits (permissions plus the setuid, setgid and sticky bits), and answers
  // 0 when stat fails.
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
  }

  // HOME and XDG_DATA_HOME point into the temporary folder, and the update variables point at the
  // fixture; port 0 lets the program choose its port, which it reports in its first line together
  // with the key.
  void start() {
    child.emplace(std::vector<std::string>{program().string(), "--browser", "--port", "0"},
                  ChildProcess::Environment{{"XDG_DATA_HOME", (app / "data").string()},
                                            {"HOME", app.path().string()},
                                            {"VLDX_SITE_ROOT", release.service().site_root()},
                                            {"VLDX_UPDATE_MANIFEST", release.manifest_url()},
                                            {"VLDX_UPDATE_PUBKEY", release.key().public_key_setting()}});
    ASSERT_TRUE(child->started());
    const std::string line = child->read_line();
    const auto address = testing::read_browser_mode_address(line);
    ASSERT_TRUE(address) << line;
    port = address->port;
    key = address->key;
    client.emplace("127.0.0.1", port);
    // A command's reply comes only when it has finished, and a download with its install can take
    // a while.
    client->set_read_timeout(std::chrono::seconds(60));
  }

  httplib::Result invoke(const std::string& name) {
    return client->Post(("/__bridge/invoke/" + name).c_str(), {{"X-Valdrin-Key", key}}, "{}",
                        "application/json");
  }

  ReleaseFixture release;
  TempDir app;
  mode_t original_mode = 0;
  std::optional<ChildProcess> child;
  int port = 0;
  std::string key;
  std::optional<httplib::Client> client;
};

TEST_F(UpdateInstallTest, ASignedUpdateReplacesTheProgramWhichThenRestartsIntoIt) {
  // The new "program" reports how it was started; after the script, bytes that keep the file big
  // enough for several progress events.
  const auto marker = app / "started-as";
  // The script writes its $0 and its arguments to the marker file, one per line, and then exits
  // with 0; the padding below it grows the file to at least 300 * 1024 = 307200 bytes.
  std::string update = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.string() + "'\nexit 0\n";
  for (int line = 0; update.size() < 300 * 1024; ++line)
    update += "# padding line " + std::to_string(line) + "\n";
  const std::string signature = release.publish("valdrin-manager-2.0.1", update, release.key(), "2.0.1");
  release.write_manifest(release.manifest_for("2.0.1", "valdrin-manager-2.0.1", signature));

  start();
  EventListener events(port, key);
  // The listener must be attached before the download starts, or early progress frames would be
  // missed.
  ASSERT_TRUE(wait_for([&] { return events.attached(); }));

  const auto checked = invoke("check_for_update");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  EXPECT_EQ(json::parse(checked->body)["state"]["state"], "available") << checked->body;

  const auto downloaded = invoke("download_update");
  ASSERT_TRUE(downloaded);
  ASSERT_EQ(downloaded->status, 200) << downloaded->body;
  EXPECT_EQ(
      downloaded->body,
      R"({"state":{"state":"readyToRestart"},"message":"The update is installed. Restart the Valdrin Manager to finish.","offersRestart":true})");

  // Progress frames can arrive after the HTTP reply, so the test waits until the last frame
  // reports the whole file before checking the sequence.
  ASSERT_TRUE(wait_for([&] {
    const auto seen = events.progress();
    return !seen.empty() && seen.back()["state"]["downloaded"] == update.size();
  })) << events.progress().size()
      << " progress events";
  expect_progress(events.progress(), update.size(), true);

  // The copy now holds the new bytes with the same mode as before, and the install leaves no other
  // file in bin.
  EXPECT_EQ(whole_file(program()), update);
  EXPECT_EQ(mode_of(program()), original_mode);
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(app / "bin"))
    beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"valdrin-manager"});

  // The restart ends the process without an answer; what starts is the new file, by its path,
  // with the same arguments.
  invoke("restart_app");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(30)));
  EXPECT_EQ(child->wait(std::chrono::seconds(30)), 0);
  // $0 is the program path and then each argument follows on its own line, so the restart started
  // the new file by its path with the original arguments.
  EXPECT_EQ(whole_file(marker), program().string() + "\n--browser\n--port\n0\n");
}

TEST_F(UpdateInstallTest, AFailedUpdateLeavesTheProgramAsItWas) {
  // The signature covers the published bytes; the served file is then replaced with one of the
  // same 200 KiB size but shifted content, so verification fails only after the whole download.
  const std::string update(200 * 1024, 'u');
  const std::string signature = release.publish("valdrin-manager-2.0.1", update, release.key(), "2.0.1");
  write_file(release.file("valdrin-manager-2.0.1"), update.substr(1) + "v");
  release.write_manifest(release.manifest_for("2.0.1", "valdrin-manager-2.0.1", signature));
  const std::string before = whole_file(program());

  start();
  const auto downloaded = invoke("download_update");
  ASSERT_TRUE(downloaded);
  // A failed signature check comes back as 422, with the error text as a JSON string body.
  EXPECT_EQ(downloaded->status, 422);
  EXPECT_EQ(json::parse(downloaded->body),
            "cannot download the update: the update file does not match its signature");
  EXPECT_EQ(whole_file(program()), before);
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(app / "bin"))
    beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"valdrin-manager"});
  // The program still answers.
  const auto checked = invoke("check_for_update");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
}

}  // namespace
}  // namespace vm
