// The retry loop around single attempts, its line on the error stream, and the registry of the
// transfers in progress.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "pipeline/transfer.hpp"

namespace vm {
namespace {

// Counts attempts, not retries: one first try plus at most two retries, which is why the retry
// line prints its retry number over `max_attempts - 1`.
constexpr unsigned max_attempts = 3;
constexpr std::chrono::milliseconds wait_slice(100);

// The same text and kind that a transfer's own cancel produces, so a stop seen between attempts
// reads like one seen mid-body.
DownloadError cancelled(const FileTransfer& transfer) {
  return {fmt::format("download cancelled: {}", transfer.file_id), DownloadErrorKind::Cancelled};
}

// Sleeps in slices that each ask `stop` first; answers false when it was told to stop.
bool wait_unless_stopped(std::chrono::milliseconds wait, const StopTest& stop) {
  // A 250 ms wait sleeps 100, 100, then 50, asking `stop` before each slice; a zero wait returns
  // true without asking at all.
  while (wait.count() > 0) {
    if (stop()) return false;
    const auto slice = std::min(wait, wait_slice);
    std::this_thread::sleep_for(slice);
    wait -= slice;
  }
  return true;
}

}  // namespace

// Shortest readable duration: 999 gives "999ms", 2000 gives "2s", 1500 gives "500", then trailing
// zeros are stripped to "5", giving "1.5s"; 1250 gives "1.25s".
std::string format_wait(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string fraction = fmt::format("{:03}", ms % 1000);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

std::string format_retry_message(const FileTransfer& transfer, unsigned attempt, const DownloadError& error,
                                 std::chrono::milliseconds wait, unsigned retry) {
  return fmt::format("download retry: file {} attempt {} failed ({}): {}; waiting {} before retry {}/{}",
                     transfer.file_id, attempt, kind_name(error.kind), error.message, format_wait(wait),
                     retry, max_attempts - 1);
}

// Answers the last attempt's result with the number of retries made. `stop` is asked before every
// attempt and during every wait. Only Interrupted and ChecksumMismatch are tried again; any other
// kind, and the third failure, return at once.
RetriedDownload download_with_retries(const DownloadState& state, const FileTransfer& transfer,
                                      const StopTest& stop, const CancelFlag& file_flag,
                                      const TransferProgress& progress) {
  unsigned attempt = 0;
  // Attempts minus one, and zero when stopped before the first attempt.
  const auto retries = [&] { return attempt > 0 ? attempt - 1 : 0; };
  for (;;) {
    if (stop()) return {cancelled(transfer), retries()};
    ++attempt;
    DownloadResult result = download_attempt(*state.http_client, transfer, file_flag, progress);
    if (result.ok()) return {std::move(result), retries()};
    const DownloadError& error = result.error();
    const bool retried =
        error.kind == DownloadErrorKind::Interrupted || error.kind == DownloadErrorKind::ChecksumMismatch;
    if (!retried || attempt == max_attempts) return {std::move(result), retries()};
    // The wait follows the attempt number, whatever failed before.
    const std::chrono::milliseconds wait = error.kind == DownloadErrorKind::Interrupted
                                               ? state.retry_waits[attempt - 1]
                                               : std::chrono::milliseconds(0);
    // The retry about to run is the attempt-th, so the attempt number doubles as the retry number:
    // attempt 1 failing announces retry 1/2.
    std::fprintf(stderr, "%s\n", format_retry_message(transfer, attempt, error, wait, attempt).c_str());
    // A stop during the wait ends the loop as a cancel, with the retries already made.
    if (!wait_unless_stopped(wait, stop)) return {cancelled(transfer), retries()};
  }
}

// `insert_or_assign` makes a second registration of the same id replace the first flag, so the
// registry then reaches only the newest one.
CancelFlag register_file_download(DownloadState::Registry& registry, const std::string& file_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  registry.with([&](auto& map) { map.insert_or_assign(file_id, flag); });
  return flag;
}

// Erasing an id that is not present does nothing.
void unregister_file_download(DownloadState::Registry& registry, const std::string& file_id) {
  registry.with([&](auto& map) { map.erase(file_id); });
}

}  // namespace vm
