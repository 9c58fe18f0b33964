// The file transfer against the stand-in download server: fresh and resumed downloads with both
// digests, the answers that restart, refuse or interrupt it, retries and the ways it is stopped.
#include "pipeline/transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "download_server.hpp"
#include "pipeline/block_ring.hpp"
#include "pipeline/file_names.hpp"

namespace vm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// One recorded progress call: the bytes written so far and the total, which is empty when the size
// is not known; the defaulted == lets EXPECT_EQ compare whole records.
struct ProgressCall {
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
  bool operator==(const ProgressCall&) const = default;
};

// Each test gets a fresh DownloadState, a temporary destination, an unset cancel flag and an empty
// progress log; tests that call run twice see the calls of both runs in progress_, while stderr_
// holds only the last run's text.
class TransferTest : public DownloadServerTest {
 protected:
  TransferTest() {
    // The stall test swaps in a 300 ms client; with 60 s, the stalled body in
    // FileFlagEndsABodyThatHasStoppedFlowing can only end through the cancel flag and not through
    // a timeout.
    state_.http_client =
        std::make_shared<HttpClient>(HttpClientOptions{.read_timeout = 60s, .extra_ca_file = {}});
    // Two waits allow at most two retries, so three attempts in all; the retry lines print them as
    // "retry 1/2" and "retry 2/2" with these waits, which is why tests expect 20ms and 40ms in the
    // text.
    state_.retry_waits = {20ms, 40ms};
  }

  // The baseline transfer for file id 4711 has no expected size, name or digest; dest_/library is
  // not created here, so tests that plant a partial create it first, and a fresh download must
  // create it itself.
  FileTransfer request(const std::string& name) const {
    return FileTransfer{.expected_size = std::nullopt,
                        .file_id = "4711",
                        .url = file_url(name),
                        .destination = dest_ / "library",
                        .file_name = std::nullopt,
                        .expected_md5 = std::nullopt,
                        .expected_sha256 = std::nullopt};
  }
  // Where the transfer keeps unfinished bytes; tests plant content here to make the transfer
  // resume, restart or refuse.
  std::filesystem::path partial(const std::string& name) const {
    return partial_path(dest_ / "library", name);
  }
  // Where a finished download lands, named after the address unless file_name is set.
  std::filesystem::path final_file(const std::string& name) const { return dest_ / "library" / name; }

  // Runs the transfer with the retry line captured and every progress call recorded.
  RetriedDownload run(
      const FileTransfer& transfer, StopTest stop = [] { return false; }) {
    ::testing::internal::CaptureStderr();
    // The progress lambda first records the call and then runs on_progress_, so a test can set the
    // cancel flag from inside the transfer, after a given byte count.
    auto outcome = download_with_retries(state_, transfer, stop, flag_, [&](std::uint64_t d, auto total) {
      progress_.push_back({d, total});
      if (on_progress_) on_progress_(d);
    });
    // GetCapturedStderr ends the capture, so each run reads only its own retry lines.
    stderr_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // Holds the HTTP client and the retry waits; tests change them before calling run.
  DownloadState state_;
  TempDir dest_;
  // A shared pointer, so the progress hook can set the flag while the transfer reads it.
  CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  // Every progress call of every run in the test, in order; it is never cleared.
  std::vector<ProgressCall> progress_;
  // Empty by default, so run skips it.
  std::function<void(std::uint64_t)> on_progress_;
  // The error stream of the last run, replaced on each call to run.
  std::string stderr_;
};

// No partial exists, so the one request carries no Range header, shown as "" in ranges_asked; the
// digests are checked against the system's md5sum and sha256sum.
TEST_F(TransferTest, FreshDownloadMatchesTheSystemDigestTools) {
  auto transfer = request(kSample);
  // Only the SHA-256 is expected, yet both digests must be reported.
  transfer.expected_sha256 = tool_digest("sha256sum", served(kSample));
  const auto outcome = run(transfer);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  const DownloadedFile& file = outcome.result.value();
  EXPECT_EQ(outcome.retries, 0u);
  EXPECT_EQ(file.file_id, "4711");
  EXPECT_EQ(file.file_name, kSample);
  EXPECT_EQ(file.path, final_file(kSample).string());
  EXPECT_EQ(file.downloaded, kSampleSize);
  EXPECT_EQ(file.total, kSampleSize);  // from Content-Length
  EXPECT_EQ(file.md5, tool_digest("md5sum", served(kSample)));
  EXPECT_EQ(file.sha256, tool_digest("sha256sum", served(kSample)));
  // Verified because the given SHA-256 matched; without any expected digest the status is
  // DOWNLOADED-UNVERIFIED.
  EXPECT_EQ(file.status, "DOWNLOADED-VERIFIED");
  EXPECT_TRUE(file.verified);
  EXPECT_EQ(read_file(final_file(kSample)), served_bytes(kSample));
  EXPECT_FALSE(std::filesystem::exists(partial(kSample)));
  EXPECT_EQ(ranges_asked(kSample), std::vector<std::string>{""});

  // One call before the body, then one per block of at least 256 KiB, the last one shorter.
  ASSERT_EQ(progress_.size(), 6u);
  // The first call comes before any body byte, with downloaded 0 and the total already taken from
  // the response.
  EXPECT_EQ(progress_.front(), (ProgressCall{0, kSampleSize}));
  // Call i must report min(i * block_size, kSampleSize): calls 1 to 4 land on block boundaries and
  // call 5 is clamped to the file size, so six calls mean kSampleSize lies above 4 blocks and at
  // most 5.
  for (size_t i = 1; i < progress_.size(); ++i)
    EXPECT_EQ(progress_[i].downloaded, std::min<std::uint64_t>(i * BlockRing::block_size, kSampleSize));

  // ordered_json keeps the order in which the serializer writes the keys, so the check pins both
  // the names and their order.
  const nlohmann::ordered_json answer = file;
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fileId", "fileName", "path", "downloaded", "total", "md5",
                                            "sha256", "status", "verified"}));
}

TEST_F(TransferTest, ResumeAsksForTheRestAndHashesTheWholeFile) {
  const std::string bytes = served_bytes(kSample);
  std::filesystem::create_directories(dest_ / "library");
  // The partial holds the first 300000 correct bytes, so the transfer must ask for "bytes=300000-"
  // and append the rest.
  write_file(partial(kSample), bytes.substr(0, 300000));
  auto transfer = request(kSample);
  transfer.expected_size = kSampleSize;
  // Only the MD5 is expected, but the reported SHA-256 must match the whole file, so the planted
  // 300000 bytes are hashed along with the new ones.
  transfer.expected_md5 = tool_digest("md5sum", served(kSample));
  const auto outcome = run(transfer);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(ranges_asked(kSample), std::vector<std::string>{"bytes=300000-"});
  EXPECT_EQ(read_file(final_file(kSample)), bytes);
  EXPECT_EQ(outcome.result.value().downloaded, kSampleSize);
  EXPECT_EQ(outcome.result.value().status, "DOWNLOADED-VERIFIED");
  EXPECT_EQ(outcome.result.value().sha256, tool_digest("sha256sum", served(kSample)));
  // The first progress call reports the resumed offset 300000, not 0.
  EXPECT_EQ(progress_.front(), (ProgressCall{300000, kSampleSize}));
  EXPECT_EQ(progress_.back(), (ProgressCall{kSampleSize, kSampleSize}));
}

TEST_F(TransferTest, ServerIgnoringTheRangeRestartsTheFile) {
  // ignore_range makes the server send the whole body despite the Range header, so the 1000
  // planted 'x' bytes must be dropped and the file written from byte 0.
  set_faults({{"file", kSample}, {"ignore_range", true}});
  std::filesystem::create_directories(dest_ / "library");
  write_file(partial(kSample), std::string(1000, 'x'));
  const auto outcome = run(request(kSample));
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(ranges_asked(kSample), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(read_file(final_file(kSample)), served_bytes(kSample));
  EXPECT_EQ(outcome.result.value().downloaded, kSampleSize);
  EXPECT_EQ(outcome.result.value().md5, tool_digest("md5sum", served(kSample)));
  // Progress starts at 0 because the transfer saw the full body and restarted.
  EXPECT_EQ(progress_.front(), (ProgressCall{0, kSampleSize}));
}

TEST_F(TransferTest, PartialAsLongAsTheKnownSizeIsNotResumed) {
  std::filesystem::create_directories(dest_ / "library");
  // A 6000-byte partial is not shorter than the known size of 5000, so it cannot be a prefix: no
  // Range is asked and the partial is overwritten.
  write_file(partial(kSmall), std::string(6000, 'x'));
  auto transfer = request(kSmall);
  transfer.expected_size = 5000;
  const auto outcome = run(transfer);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(ranges_asked(kSmall), std::vector<std::string>{""});
  EXPECT_EQ(read_file(final_file(kSmall)), served_bytes(kSmall));
  // No digest was expected, so the download is unverified.
  EXPECT_EQ(outcome.result.value().status, "DOWNLOADED-UNVERIFIED");
  EXPECT_FALSE(outcome.result.value().verified);
}

TEST_F(TransferTest, CompletePartialWithoutKnownSizeIsRefusedAndKept) {
  std::filesystem::create_directories(dest_ / "library");
  // Without a known size, a partial that already holds the whole file leads to a range request
  // past its end, which the server answers with 416.
  write_file(partial(kSmall), served_bytes(kSmall));
  const auto outcome = run(request(kSmall));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, DownloadErrorKind::Refused);
  EXPECT_EQ(outcome.result.error().message,
            "download error: 416 Range Not Satisfiable for 4711 (the link may have expired)");
  // A refused transfer leaves the partial byte for byte as it was.
  EXPECT_EQ(read_file(partial(kSmall)), served_bytes(kSmall));
  EXPECT_FALSE(std::filesystem::exists(final_file(kSmall)));
}

TEST_F(TransferTest, NotFoundEndsAtOnceWithoutRetry) {
  // A 404 is Refused and ends at once: one request, no retry line, and no progress call, since no
  // body was ever read.
  set_faults({{"file", kSmall}, {"not_found", true}});
  const auto outcome = run(request(kSmall));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, DownloadErrorKind::Refused);
  EXPECT_EQ(outcome.result.error().message,
            "download error: 404 Not Found for 4711 (the link may have expired)");
  EXPECT_EQ(outcome.retries, 0u);
  EXPECT_EQ(ranges_asked(kSmall).size(), 1u);
  EXPECT_THAT(stderr_, Not(HasSubstr("download retry")));
  EXPECT_TRUE(progress_.empty());
}

TEST_F(TransferTest, ServerErrorsAreRetriedAfterTheWaitsOfTheirAttempts) {
  // The first two requests get a 503 and the third succeeds; each retry line names the attempt,
  // the error kind and the wait taken from retry_waits in order.
  set_faults({{"file", kSmall}, {"fail_first", 2}});
  const auto outcome = run(request(kSmall));
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.retries, 2u);
  EXPECT_EQ(read_file(final_file(kSmall)), served_bytes(kSmall));
  EXPECT_EQ(
      stderr_,
      "download retry: file 4711 attempt 1 failed (Interrupted): download error: HTTP status server error "
      "(503 Service Unavailable); waiting 20ms before retry 1/2\n"
      "download retry: file 4711 attempt 2 failed (Interrupted): download error: HTTP status server error "
      "(503 Service Unavailable); waiting 40ms before retry 2/2\n");

  // A third failure ends the transfer.
  set_faults({{"file", kSmall}, {"fail_first", 3}, {"status", 500}});
  // With three failures both waits are used up, so the third error is returned as Interrupted
  // while retries stays at 2.
  const auto failed = run(request(kSmall));
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().kind, DownloadErrorKind::Interrupted);
  EXPECT_EQ(failed.result.error().message,
            "download error: HTTP status server error (500 Internal Server Error)");
  EXPECT_EQ(failed.retries, 2u);
}

TEST_F(TransferTest, CutBodyIsResumedByTheNextAttempt) {
  // The server closes the connection after 600000 bytes; the next attempt asks for
  // "bytes=600000-", so the bytes of the cut attempt are kept, and the SHA-256 must still match
  // the whole file.
  set_faults({{"file", kSample}, {"close_after", 600000}});
  auto transfer = request(kSample);
  transfer.expected_sha256 = tool_digest("sha256sum", served(kSample));
  const auto outcome = run(transfer);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.retries, 1u);
  EXPECT_EQ(ranges_asked(kSample), (std::vector<std::string>{"", "bytes=600000-"}));
  EXPECT_EQ(read_file(final_file(kSample)), served_bytes(kSample));
  EXPECT_TRUE(outcome.result.value().verified);
  EXPECT_THAT(stderr_,
              HasSubstr("download retry: file 4711 attempt 1 failed (Interrupted): download error: "));
}

TEST_F(TransferTest, StalledBodyTimesOutAndIsResumed) {
  state_.http_client =
      std::make_shared<HttpClient>(HttpClientOptions{.read_timeout = 300ms, .extra_ca_file = {}});
  // Only the first response stalls after 400000 bytes; the 300 ms read timeout turns the stall
  // into Interrupted, and the retry resumes from 400000.
  set_faults({{"file", kSample}, {"stall_after", 400000}, {"times", 1}});
  const auto outcome = run(request(kSample));
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(ranges_asked(kSample), (std::vector<std::string>{"", "bytes=400000-"}));
  EXPECT_EQ(read_file(final_file(kSample)), served_bytes(kSample));
  EXPECT_THAT(stderr_, HasSubstr("failed (Interrupted): download error: operation timed out"));
}

TEST_F(TransferTest, ChecksumMismatchDeletesThePartialAndTriesAgainAtOnce) {
  // With times 1, only the first body has a flipped byte; the mismatch deletes the partial, so the
  // retry asks again from the start ("" twice) and waits 0ns instead of 20ms.
  set_faults({{"file", kSample}, {"flip_byte_at", 5}, {"times", 1}});
  auto transfer = request(kSample);
  transfer.expected_sha256 = tool_digest("sha256sum", served(kSample));
  const auto outcome = run(transfer);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.retries, 1u);
  EXPECT_EQ(stderr_,
            "download retry: file 4711 attempt 1 failed (ChecksumMismatch): checksum mismatch for 4711; "
            "waiting 0ns before retry 1/2\n");
  EXPECT_EQ(ranges_asked(kSample), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(read_file(final_file(kSample)), served_bytes(kSample));

  // Without times, every body is flipped, so all three attempts fail with ChecksumMismatch and
  // neither a partial nor a final file is left.
  set_faults({{"file", kSmall}, {"flip_byte_at", 5}});
  auto always_wrong = request(kSmall);
  always_wrong.expected_md5 = tool_digest("md5sum", served(kSmall));
  const auto failed = run(always_wrong);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().kind, DownloadErrorKind::ChecksumMismatch);
  EXPECT_EQ(failed.result.error().message, "checksum mismatch for 4711");
  EXPECT_EQ(failed.retries, 2u);
  EXPECT_FALSE(std::filesystem::exists(partial(kSmall)));
  EXPECT_FALSE(std::filesystem::exists(final_file(kSmall)));
}

TEST_F(TransferTest, ExpectedChecksumsAreTrimmedAndCaseBlind) {
  const std::string md5 = tool_digest("md5sum", served(kSmall));
  const std::string sha = tool_digest("sha256sum", served(kSmall));
  std::string upper_sha = sha;
  // The cast to unsigned char keeps std::toupper defined for every byte value.
  for (auto& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong_sha(64, '0');
  struct Case {
    std::optional<std::string> md5, sha256;
    std::optional<std::string> status;  // none: a mismatch
  };
  // A digest that is empty or only white space counts as not given; case and surrounding white
  // space are ignored; a wrong SHA-256 fails even when the MD5 matches; a SHA-256 one character
  // short is a mismatch, not ignored.
  const Case cases[] = {
      {std::nullopt, upper_sha, "DOWNLOADED-VERIFIED"},
      {std::nullopt, " " + sha + "\t", "DOWNLOADED-VERIFIED"},
      {md5, "   ", "DOWNLOADED-VERIFIED"},
      {"", "  ", "DOWNLOADED-UNVERIFIED"},
      {md5, wrong_sha, std::nullopt},  // the SHA-256 decides even when the MD5 would match
      {std::nullopt, sha.substr(1), std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace names the SHA-256 of the case, so a failure shows which row broke.
    SCOPED_TRACE(c.sha256.value_or("(none)"));
    auto transfer = request(kSmall);
    transfer.expected_md5 = c.md5;
    transfer.expected_sha256 = c.sha256;
    const auto outcome = run(transfer);
    if (c.status) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().message;
      EXPECT_EQ(outcome.result.value().status, *c.status);
      EXPECT_EQ(outcome.result.value().verified, *c.status == "DOWNLOADED-VERIFIED");
    } else {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().kind, DownloadErrorKind::ChecksumMismatch);
    }
  }
}

TEST_F(TransferTest, FileFlagStopsAtTheNextChunkAndKeepsThePartial) {
  on_progress_ = [&](std::uint64_t downloaded) {
    // The flag is set at the first call with bytes, after the first block; the transfer notices it
    // before the next chunk, so the partial holds exactly one block and the cancel is not retried.
    if (downloaded > 0) flag_->store(true);
  };
  const auto outcome = run(request(kSample));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, DownloadErrorKind::Cancelled);
  EXPECT_EQ(outcome.result.error().message, "download cancelled: 4711");
  EXPECT_EQ(outcome.retries, 0u);
  EXPECT_EQ(read_file(partial(kSample)), served_bytes(kSample).substr(0, BlockRing::block_size));
  EXPECT_FALSE(std::filesystem::exists(final_file(kSample)));
}

TEST_F(TransferTest, FileFlagEndsABodyThatHasStoppedFlowing) {
  // Without times, the body stops for good after 300000 bytes; once the flag is set after the
  // first block, the transfer must end without waiting for more data, keeping the one block
  // written.
  set_faults({{"file", kSample}, {"stall_after", 300000}});
  on_progress_ = [&](std::uint64_t downloaded) {
    if (downloaded > 0) flag_->store(true);
  };
  const auto outcome = run(request(kSample));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "download cancelled: 4711");
  EXPECT_EQ(std::filesystem::file_size(partial(kSample)), BlockRing::block_size);
}

TEST_F(TransferTest, StopTestIsAskedBeforeEveryAttemptAndWaitSlice) {
  set_faults({{"file", kSmall}, {"fail_first", 1}});
  state_.retry_waits = {250ms, 250ms};
  int asked = 0;
  // The comma expression counts the call and still answers false.
  const auto outcome = run(request(kSmall), [&] { return ++asked, false; });
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  // Before attempt 1, three slices of 100, 100 and 50 ms, before attempt 2.
  EXPECT_EQ(asked, 5);

  // A stop during a long wait ends the transfer there; the failure that caused the wait is dropped.
  set_faults({{"file", kSmall}, {"fail_first", 1}});
  // With 60 s waits, the third ask falls in the second slice of the first wait, so the test ends
  // after about 200 ms and retries stays 0 because the retry never began.
  state_.retry_waits = {60s, 60s};
  asked = 0;
  // The server's request log keeps the first half's requests, so only the new ones are counted.
  const size_t requests_before = ranges_asked(kSmall).size();
  const auto stopped = run(request(kSmall), [&] { return ++asked == 3; });
  ASSERT_FALSE(stopped.result);
  EXPECT_EQ(stopped.result.error().kind, DownloadErrorKind::Cancelled);
  EXPECT_EQ(stopped.result.error().message, "download cancelled: 4711");
  EXPECT_EQ(stopped.retries, 0u);
  EXPECT_EQ(ranges_asked(kSmall).size(), requests_before + 1);
}

TEST_F(TransferTest, AddressWithoutNameFailsBeforeAnyRequest) {
  auto transfer = request(kSmall);
  // The path ends in "/", so its last segment is empty; the slash in the query must not supply a
  // name, and the transfer fails as Local before sending anything.
  transfer.url = file_url("") + "?sig=a/b";
  const auto outcome = run(transfer);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, DownloadErrorKind::Local);
  EXPECT_EQ(outcome.result.error().message, "cannot derive a file name from " + transfer.url);
  EXPECT_EQ(outcome.retries, 0u);
  EXPECT_TRUE(ranges_asked("").empty());

  // A caller-given name wins over the address's.
  auto named = request(kSmall);
  // With file_name set, the file is saved under that name even though the address names kSmall.
  named.file_name = "Manual.pdf";
  ASSERT_TRUE(run(named).result);
  EXPECT_EQ(read_file(dest_ / "library" / "Manual.pdf"), served_bytes(kSmall));
}

TEST_F(TransferTest, UnwritableFolderIsALocalFailure) {
  // A plain file where the destination folder should be makes creating the folder fail: a Local
  // error with no retry.
  write_file(dest_ / "library", "a file where the folder should be");
  const auto outcome = run(request(kSmall));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, DownloadErrorKind::Local);
  EXPECT_THAT(outcome.result.error().message, HasSubstr("download error: "));
  EXPECT_EQ(outcome.retries, 0u);
}

TEST_F(TransferTest, FailedWriteIsALocalFailureAndNotRetried) {
  // The partial file leads to a device that refuses every write, as a full disk does.
  std::filesystem::create_directories(dest_ / "library");
  // The partial path points at /dev/full, so every write fails with the system's "No space left on
  // device", and a Local error is not retried.
  std::filesystem::create_symlink("/dev/full", partial(kSample));
  const auto outcome = run(request(kSample));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, DownloadErrorKind::Local);
  EXPECT_EQ(outcome.result.error().message, "download error: No space left on device");
  EXPECT_EQ(outcome.retries, 0u);
  EXPECT_FALSE(std::filesystem::exists(final_file(kSample)));
}

}  // namespace
}  // namespace vm::testing
