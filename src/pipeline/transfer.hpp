// One file from a download address onto the disk: a partial file resumed with a range request,
// both digests computed as the bytes stream, the checksum check, and up to three attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_client.hpp"
#include "pipeline/digests.hpp"
#include "pipeline/download_state.hpp"

namespace vm {

struct FileTransfer {
  std::optional<std::uint64_t> expected_size;  // known only for a stored, non-negative size
  std::string file_id;
  std::string url;
  std::filesystem::path destination;
  std::optional<std::string> file_name;  // none: named after the url
  std::optional<std::string> expected_md5;
  std::optional<std::string> expected_sha256;
};

// In this order; the names appear in the retry line.
enum class DownloadErrorKind { Interrupted, ChecksumMismatch, Refused, Cancelled, Local };

std::string_view kind_name(DownloadErrorKind kind);

struct DownloadError {
  std::string message;  // shown to the user or written to the error stream as it stands
  DownloadErrorKind kind;
};

struct DownloadedFile {
  std::string file_id;
  std::string file_name;
  std::string path;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::string md5;
  std::string sha256;
  std::string status;  // "DOWNLOADED-VERIFIED" or "DOWNLOADED-UNVERIFIED"
  bool verified = false;
};

// {"fileId", "fileName", "path", "downloaded", "total", "md5", "sha256", "status", "verified"}
void to_json(nlohmann::ordered_json& json, const DownloadedFile& file);

// A downloaded file or the failure that ended the transfer.
class DownloadResult {
 public:
  DownloadResult(DownloadedFile file) : v_(std::move(file)) {}
  DownloadResult(DownloadError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const DownloadedFile& value() const { return std::get<0>(v_); }
  DownloadedFile& value() { return std::get<0>(v_); }
  const DownloadError& error() const { return std::get<1>(v_); }

 private:
  std::variant<DownloadedFile, DownloadError> v_;
};

struct RetriedDownload {
  DownloadResult result;
  unsigned retries = 0;  // attempts started after the first
};

// Asked before every attempt and before every slice of a retry wait.
using StopTest = std::function<bool()>;
// Bytes in the file so far (resumed ones included) and the total when known; called once before
// the body and after every chunk written.
using TransferProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Tries up to three times: after an interrupted attempt it waits the state's retry wait of that
// attempt, after a checksum mismatch not at all; a refusal, a stop or a local failure ends it.
// `file_flag` is tested before every chunk of the body and stops the transfer there.
RetriedDownload download_with_retries(const DownloadState& state, const FileTransfer& transfer,
                                      const StopTest& stop, const CancelFlag& file_flag,
                                      const TransferProgress& progress);

// One attempt, with what the partial file already holds resumed.
DownloadResult download_attempt(const HttpClient& client, const FileTransfer& transfer,
                                const CancelFlag& file_flag, const TransferProgress& progress);

// Feeds the partial file's whole content to both digests, so a resumed transfer covers it.
std::optional<DownloadError> hash_partial_file(const std::filesystem::path& path, FileDigests& digests);

// "download retry: file {} attempt {} failed ({}): {}; waiting {} before retry {}/2"
std::string format_retry_message(const FileTransfer& transfer, unsigned attempt, const DownloadError& error,
                                 std::chrono::milliseconds wait, unsigned retry);

// A wait as the retry line writes it: "15s", "200ms", "1.5s", "0ns".
std::string format_wait(std::chrono::milliseconds wait);

// The registry of running transfers. Registering an id again replaces its flag; unregistering
// removes the entry whoever stored it.
CancelFlag register_file_download(DownloadState::Registry& registry, const std::string& file_id);
void unregister_file_download(DownloadState::Registry& registry, const std::string& file_id);

}  // namespace vm
