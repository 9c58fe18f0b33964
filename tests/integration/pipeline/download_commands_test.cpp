// start_download and cancel_download through the real command table: the file row's statuses,
// the download://progress events, the answers, and cancelling a running or waiting transfer.
#include <gtest/gtest.h>

#include <future>

#include "download_server.hpp"
#include "pipeline/block_ring.hpp"
#include "pipeline/file_names.hpp"
#include "store/database.hpp"
#include "store/statement.hpp"
#include "support/command_harness.hpp"

namespace vm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the download commands against the test download server. Each test gets its own database in
// `data_` and its own destination folder in `dest_`.
class DownloadCommandsTest : public DownloadServerTest {
 protected:
  // The state is set before SetUp so that the first open in SetUp uses this path. The 20 ms retry
  // waits keep retried requests quick.
  DownloadCommandsTest() {
    harness_.states.db.db_path = data_ / "vldx.db";
    harness_.states.download.http_client =
        std::make_shared<HttpClient>(HttpClientOptions{.read_timeout = 60s, .extra_ca_file = {}});
    harness_.states.download.retry_waits = {20ms, 20ms};
  }

  void SetUp() override {
    DownloadServerTest::SetUp();
    // Fails the test right away when the harness's database cannot be opened, before any row is
    // added.
    ASSERT_TRUE(open_database(harness_.states.db.db_path));
  }

  // Inserts a QUEUED file row. An absent size or checksum leaves that column empty, which is how
  // the unchecked downloads below are set up.
  void add_file(const std::string& id, std::optional<int64_t> size, std::optional<std::string> md5,
                std::optional<std::string> sha256) {
    auto connection = open_database(harness_.states.db.db_path);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(execute(connection->get(),
                        "INSERT INTO files (file_id, file_size, md5_checksum, sha256_checksum, status) "
                        "VALUES (?, ?, ?, ?, 'QUEUED')",
                        {id, size, md5, sha256}));
  }

  std::string status_of(const std::string& id) {
    auto connection = open_database(harness_.states.db.db_path);
    auto status = query_first<std::optional<std::string>>(
        connection->get(), "SELECT status FROM files WHERE file_id = ?", {id},
        [](sqlite3_stmt* row) { return column_optional_text(row, 0); });
    // The query's answer is unwrapped three times. An empty layer at any level gives "(none)"
    // rather than throwing.
    return status && *status && **status ? ***status : "(none)";
  }

  // Runtime commands are started here and answered later, so a test can act while they run.
  std::future<Reply> call(std::string_view name, const json& args) {
    // The promise is shared because the callback is copied into the dispatcher and may answer
    // later from another thread.
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    harness_.dispatcher.dispatch(name, args, [answer](Reply r) { answer->set_value(std::move(r)); });
    return future;
  }
  // Waits for the answer; a transfer that does not end in a while is a failure, not a hang.
  Reply answer_of(std::future<Reply> future) {
    // 30 seconds bounds a stalled transfer. Without it, `future.get` could block the suite
    // forever.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      // An error reply is returned so the caller's own expectations also fail, with a readable
      // body.
      return Reply::error(Reply::Kind::handler_error, "no answer");
    }
    return future.get();
  }

  json start(const std::string& id, const std::string& name) {
    return {{"fileId", id}, {"url", file_url(name)}, {"destDir", dest_.path().string()}};
  }
  // Payloads keep the key order they were sent with.
  std::vector<nlohmann::ordered_json> progress_events() const {
    std::vector<nlohmann::ordered_json> out;
    // Every event the shell recorded must be a progress event. Any other event is reported but
    // still collected.
    for (const auto& e : harness_.shell.events()) {
      EXPECT_EQ(e.name, "download://progress");
      out.push_back(e.payload);
    }
    return out;
  }

  TempDir data_;
  TempDir dest_;
  CommandHarness harness_;
};

TEST_F(DownloadCommandsTest, VerifiedDownloadAnswersTheFileAndReportsEveryChunk) {
  // The known size and a sha256 taken with the system tool over the served bytes let the download
  // verify.
  add_file("f1", kSampleSize, std::nullopt, tool_digest("sha256sum", served(kSample)));
  const Reply reply = answer_of(call("start_download", start("f1", kSample)));
  ASSERT_EQ(reply.kind, Reply::Kind::value) << reply.body;
  const auto final_path = dest_ / kSample;
  // The reply is compared against ordered_json, so both the values and the key order are fixed. An
  // md5 is reported even though the row had only a sha256.
  EXPECT_EQ(reply.body.dump(), nlohmann::ordered_json({{"fileId", "f1"},
                                                       {"fileName", kSample},
                                                       {"path", final_path.string()},
                                                       {"downloaded", kSampleSize},
                                                       {"total", kSampleSize},
                                                       {"md5", tool_digest("md5sum", served(kSample))},
                                                       {"sha256", tool_digest("sha256sum", served(kSample))},
                                                       {"status", "DOWNLOADED-VERIFIED"},
                                                       {"verified", true}})
                                   .dump());
  EXPECT_EQ(read_file(final_path), served_bytes(kSample));
  EXPECT_EQ(status_of("f1"), "DOWNLOADED-VERIFIED");

  const auto events = progress_events();
  // There are six progress events, starting at 0 and ending at the full size.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.front().dump(),
            R"({"fileId":"f1","downloaded":0,"total":)" + std::to_string(kSampleSize) + "}");
  EXPECT_EQ(events.back()["downloaded"], kSampleSize);
  // The transfer has left the registry.
  EXPECT_EQ(harness_.call("cancel_download", json{{"fileId", "f1"}}).body, false);
}

TEST_F(DownloadCommandsTest, ResumedUncheckedDownloadStartsItsEventsAtTheResumedCount) {
  add_file("f2", std::nullopt, std::nullopt, std::nullopt);
  // A 300000-byte partial file stands as the earlier, interrupted transfer.
  write_file(partial_path(dest_.path(), kSample), served_bytes(kSample).substr(0, 300000));
  const Reply reply = answer_of(call("start_download", start("f2", kSample)));
  ASSERT_EQ(reply.kind, Reply::Kind::value) << reply.body;
  EXPECT_EQ(reply.body["status"], "DOWNLOADED-UNVERIFIED");
  EXPECT_EQ(reply.body["verified"], false);
  // The md5 covers the whole file, not only the bytes fetched after resuming.
  EXPECT_EQ(reply.body["md5"], tool_digest("md5sum", served(kSample)));
  EXPECT_EQ(status_of("f2"), "DOWNLOADED-UNVERIFIED");
  const auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().dump(),
            R"({"fileId":"f2","downloaded":300000,"total":)" + std::to_string(kSampleSize) + "}");
  // Exactly one request was made, and it asked only for the rest of the file.
  EXPECT_EQ(ranges_asked(kSample), std::vector<std::string>{"bytes=300000-"});
}

TEST_F(DownloadCommandsTest, FailedDownloadMarksTheRowFailed) {
  // The md5 "0123" can never match. Once the 404 is lifted, the same row fails on its checksum
  // instead.
  add_file("f3", 5000, "0123", std::nullopt);
  set_faults({{"file", kSmall}, {"not_found", true}});
  const Reply refused = answer_of(call("start_download", start("f3", kSmall)));
  EXPECT_EQ(refused.kind, Reply::Kind::handler_error);
  EXPECT_EQ(refused.body, "download error: 404 Not Found for f3 (the link may have expired)");
  EXPECT_EQ(status_of("f3"), "DOWNLOAD-FAILED");

  set_faults({{"file", kSmall}, {"not_found", false}});
  const Reply mismatch = answer_of(call("start_download", start("f3", kSmall)));
  EXPECT_EQ(mismatch.body, "checksum mismatch for f3");
  EXPECT_EQ(status_of("f3"), "DOWNLOAD-FAILED");
}

TEST_F(DownloadCommandsTest, UnknownFileFailsBeforeAnyRequest) {
  add_file("known", 5000, std::nullopt, std::nullopt);
  // The file id does not match the row, so nothing is requested and no event is sent. The known
  // row keeps its status.
  const Reply reply = answer_of(call("start_download", start("nope", kSmall)));
  EXPECT_EQ(reply.kind, Reply::Kind::handler_error);
  EXPECT_EQ(reply.body, "unknown file_id: nope");
  EXPECT_EQ(status_of("known"), "QUEUED");
  EXPECT_TRUE(ranges_asked(kSmall).empty());
  EXPECT_TRUE(harness_.shell.events().empty());

  // A database path inside a missing folder makes the open fail. This is still answered before any
  // request.
  harness_.states.db.db_path = data_ / "missing" / "vldx.db";
  const Reply no_database = answer_of(call("start_download", start("known", kSmall)));
  EXPECT_EQ(no_database.body, "database error: unable to open database file");
  EXPECT_TRUE(ranges_asked(kSmall).empty());
}

TEST_F(DownloadCommandsTest, CancelStopsARunningOrWaitingTransferAndKeepsItsRow) {
  // With nothing running under that id, cancelling answers false.
  EXPECT_EQ(harness_.call("cancel_download", json{{"fileId", "f4"}}).body, false);

  // Running: the body has stopped flowing after the first chunk.
  add_file("f4", std::nullopt, std::nullopt, std::nullopt);
  // The server stops sending after 300000 bytes, so the transfer hangs mid-body.
  set_faults({{"file", kSample}, {"stall_after", 300000}});
  auto running = call("start_download", start("f4", kSample));
  // Two events mean the 0 event and one after the first chunk, so the transfer is running.
  ASSERT_TRUE(wait_for([&] { return harness_.shell.events().size() >= 2; }));
  EXPECT_EQ(harness_.call("cancel_download", json{{"fileId", "f4"}}).body, true);
  const Reply cancelled = answer_of(std::move(running));
  EXPECT_EQ(cancelled.body, "download cancelled: f4");
  // A cancelled transfer keeps its row as DOWNLOADING, not failed, so it can resume. The partial
  // file holds exactly one BlockRing block.
  EXPECT_EQ(status_of("f4"), "DOWNLOADING");
  EXPECT_EQ(std::filesystem::file_size(partial_path(dest_.path(), kSample)), BlockRing::block_size);
  // Once answered, the transfer is gone from the registry, so a second cancel answers false.
  EXPECT_EQ(harness_.call("cancel_download", json{{"fileId", "f4"}}).body, false);

  // Waiting a minute before its second attempt.
  harness_.states.download.retry_waits = {60s, 60s};
  add_file("f5", std::nullopt, std::nullopt, std::nullopt);
  // The first request fails. With 60-second waits, the transfer then sits waiting before its
  // second attempt.
  set_faults({{"file", kSmall}, {"fail_first", 1}});
  auto waiting = call("start_download", start("f5", kSmall));
  ASSERT_TRUE(wait_for([&] { return ranges_asked(kSmall).size() == 1; }));
  // Cancelling during the wait must end the transfer at once. Waiting out the minute would exceed
  // answer_of's 30 seconds.
  EXPECT_EQ(harness_.call("cancel_download", json{{"fileId", "f5"}}).body, true);
  EXPECT_EQ(answer_of(std::move(waiting)).body, "download cancelled: f5");
  EXPECT_EQ(status_of("f5"), "DOWNLOADING");
}

}  // namespace
}  // namespace vm::testing
