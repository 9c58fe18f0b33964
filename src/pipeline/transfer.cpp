// One attempt of a file transfer: the request (with a range when a partial file exists), the
// answer's status, the body written in blocks and hashed beside the writing, and the final name.

#include "pipeline/transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "http/request.hpp"
#include "pipeline/block_ring.hpp"
#include "pipeline/file_names.hpp"

namespace vm {
namespace {

DownloadError local_error(std::string_view what) {
  return {fmt::format("download error: {}", what), DownloadErrorKind::Local};
}
DownloadError system_error(int error) {
  return local_error(std::error_code(error, std::system_category()).message());
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::error_code(errno, std::system_category()).message()};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the blocks of the ring to the partial file on its own thread. After a failure it only
// lets blocks pass, so the ring keeps moving until the producer sees the failure.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}

  void operator()(std::string_view block) {
    if (failed_.load(std::memory_order_relaxed)) return;
    if (auto written = write_all(fd_, block); !written) {
      error_ = written.error();
      failed_.store(true, std::memory_order_release);
    }
  }
  // The first write's failure, if any; read after the ring has handed the block back.
  std::optional<std::string> error() const {
    return failed_.load(std::memory_order_acquire) ? std::optional(error_) : std::nullopt;
  }

 private:
  const int fd_;
  std::atomic<bool> failed_{false};
  std::string error_;
};

// What the callbacks of one exchange share: the open partial file, the digests and the counts.
class Receiver {
 public:
  Receiver(const FileTransfer& transfer, std::filesystem::path partial, std::uint64_t offset,
           const CancelFlag& file_flag, const TransferProgress& progress)
      : transfer_(transfer),
        partial_(std::move(partial)),
        offset_(offset),
        flag_(file_flag),
        progress_(progress) {}

  // The head has arrived: refuse it, or open the partial file and get ready for the body.
  bool accept(const HttpHead& head) {
    if (head.status >= 400 && head.status <= 499) {
      failure_ = DownloadError{fmt::format("download error: {} for {} (the link may have expired)",
                                           status_text(head.status), transfer_.file_id),
                               DownloadErrorKind::Refused};
      return false;
    }
    if (head.status >= 500 && head.status <= 599) {
      failure_ = DownloadError{fmt::format("download error: {}", describe_status(head.status)),
                               DownloadErrorKind::Interrupted};
      return false;
    }
    // A server that ignores the range sends the whole file again, from byte 0.
    const bool append = offset_ > 0 && head.status == 206;
    const std::uint64_t start = append ? offset_ : 0;
    if (transfer_.expected_size) {
      total_ = transfer_.expected_size;
    } else if (const auto length = head.content_length()) {
      total_ = start + *length;
    }
    const int flags = append ? O_WRONLY | O_APPEND | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    file_ = std::make_unique<UniqueFd>(::open(partial_.c_str(), flags, 0644));
    if (file_->get() < 0) {
      failure_ = system_error(errno);
      return false;
    }
    if (append) {
      if (auto seeded = hash_partial_file(partial_, digests_)) {
        failure_ = std::move(*seeded);
        return false;
      }
    }
    writer_.emplace(file_->get());
    ring_.emplace(std::vector<BlockRing::Consumer>{
        [this](std::string_view block) { (*writer_)(block); },
        [this](std::string_view block) { digests_.md5.update(block); },
        [this](std::string_view block) { digests_.sha256.update(block); },
    });
    downloaded_ = start;
    progress_(downloaded_, total_);
    return true;
  }

  // Collects the client's small reads into blocks; each full block is one chunk.
  bool receive(std::string_view bytes) {
    if (!ring_) return false;
    while (!bytes.empty()) {
      const std::span<char> space = ring_->space();
      const std::size_t n = std::min(space.size(), bytes.size());
      std::memcpy(space.data(), bytes.data(), n);
      ring_->commit(n);
      bytes.remove_prefix(n);
      if (ring_->block_full() && !hand_over_chunk()) return false;
    }
    return true;
  }

  // What an exchange that did not end well comes to.
  DownloadError failed(const std::string& client_error) {
    if (failure_) return std::move(*failure_);
    if (flag_->load()) return stopped(cancelled());
    // The bytes that did arrive are sound: keeping them lets the next attempt resume after them.
    if (ring_) ring_->submit();
    return stopped({fmt::format("download error: {}", client_error), DownloadErrorKind::Interrupted});
  }

  // The body has ended: the last chunk, then every block on disk and hashed.
  std::optional<DownloadError> finish() {
    if (failure_) return std::move(*failure_);
    if (!hand_over_chunk()) return std::move(*failure_);
    ring_->drain();
    if (const auto error = writer_->error()) return local_error(*error);
    if (::close(file_->release()) != 0) return system_error(errno);
    return std::nullopt;
  }

  FileDigests& digests() { return digests_; }
  std::uint64_t downloaded() const { return downloaded_; }
  const std::optional<std::uint64_t>& total() const { return total_; }

 private:
  // The chunk being collected: stopped by the file flag, else handed to the writer and the
  // digests, and reported.
  bool hand_over_chunk() {
    const std::size_t length = ring_->pending().size();
    if (length == 0) return true;
    if (flag_->load()) {
      failure_ = stopped(cancelled());
      return false;
    }
    if (const auto error = writer_->error()) {
      failure_ = local_error(*error);
      return false;
    }
    ring_->submit();
    downloaded_ += length;
    progress_(downloaded_, total_);
    return true;
  }

  // Ends the attempt with `error` once the chunks handed over are on disk; a write that failed
  // on the way is the failure then.
  DownloadError stopped(DownloadError error) {
    if (!ring_) return error;
    ring_->drain();
    if (const auto write_error = writer_->error()) return local_error(*write_error);
    return error;
  }

  DownloadError cancelled() const {
    return {fmt::format("download cancelled: {}", transfer_.file_id), DownloadErrorKind::Cancelled};
  }

  const FileTransfer& transfer_;
  const std::filesystem::path partial_;
  const std::uint64_t offset_;
  const CancelFlag& flag_;
  const TransferProgress& progress_;

  std::unique_ptr<UniqueFd> file_;
  FileDigests digests_;
  std::optional<FileWriter> writer_;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
  std::optional<DownloadError> failure_;
  // Last, so its threads end before what they write to and hash into goes away.
  std::optional<BlockRing> ring_;
};

}  // namespace

std::string_view kind_name(DownloadErrorKind kind) {
  switch (kind) {
    case DownloadErrorKind::Interrupted:
      return "Interrupted";
    case DownloadErrorKind::ChecksumMismatch:
      return "ChecksumMismatch";
    case DownloadErrorKind::Refused:
      return "Refused";
    case DownloadErrorKind::Cancelled:
      return "Cancelled";
    case DownloadErrorKind::Local:
      return "Local";
  }
  return "Local";
}

void to_json(nlohmann::ordered_json& json, const DownloadedFile& file) {
  json = nlohmann::ordered_json{
      {"fileId", file.file_id},
      {"fileName", file.file_name},
      {"path", file.path},
      {"downloaded", file.downloaded},
      {"total", file.total ? nlohmann::ordered_json(*file.total) : nlohmann::ordered_json(nullptr)},
      {"md5", file.md5},
      {"sha256", file.sha256},
      {"status", file.status},
      {"verified", file.verified},
  };
}

std::optional<DownloadError> hash_partial_file(const std::filesystem::path& path, FileDigests& digests) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return system_error(errno);
  BlockRing ring({[&](std::string_view block) { digests.md5.update(block); },
                  [&](std::string_view block) { digests.sha256.update(block); }});
  for (;;) {
    const std::span<char> space = ring.space();
    const ssize_t n = ::read(file.get(), space.data(), space.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    ring.commit(static_cast<std::size_t>(n));
    if (ring.block_full()) ring.submit();
  }
  ring.submit();
  ring.drain();
  return std::nullopt;
}

DownloadResult download_attempt(const HttpClient& client, const FileTransfer& transfer,
                                const CancelFlag& file_flag, const TransferProgress& progress) {
  const auto name = transfer.file_name ? transfer.file_name : file_name_from_url(transfer.url);
  if (!name)
    return DownloadError{fmt::format("cannot derive a file name from {}", transfer.url),
                         DownloadErrorKind::Local};

  std::error_code ec;
  std::filesystem::create_directories(transfer.destination, ec);
  if (ec) return local_error(ec.message());
  const auto partial = partial_path(transfer.destination, *name);
  const auto final_path = transfer.destination / *name;

  std::uint64_t offset = std::filesystem::file_size(partial, ec);
  if (ec) offset = 0;
  if (transfer.expected_size && offset >= *transfer.expected_size) offset = 0;

  Receiver receiver(transfer, partial, offset, file_flag, progress);
  HttpRequest request;
  request.url = transfer.url;
  if (offset > 0) request.headers.push_back(fmt::format("Range: bytes={}-", offset));
  request.want_body = [&](const HttpHead& head) { return receiver.accept(head); };
  request.on_body = [&](std::string_view bytes) { return receiver.receive(bytes); };
  // A cancel also ends a body that has stopped flowing, without waiting for its next chunk.
  request.cancelled = [&] { return file_flag->load(); };

  const auto response = send_request(client, request);
  if (!response) return receiver.failed(response.error());
  if (!response->body_read) return receiver.failed("the body was not read");
  if (auto error = receiver.finish()) return std::move(*error);
  const std::string md5 = receiver.digests().md5.hex();
  const std::string sha256 = receiver.digests().sha256.hex();

  ChecksumMatch match = compare_checksum(transfer.expected_sha256, sha256);
  if (match == ChecksumMatch::nothing_expected) match = compare_checksum(transfer.expected_md5, md5);
  if (match == ChecksumMatch::mismatch) {
    std::filesystem::remove(partial, ec);
    return DownloadError{fmt::format("checksum mismatch for {}", transfer.file_id),
                         DownloadErrorKind::ChecksumMismatch};
  }
  std::filesystem::rename(partial, final_path, ec);
  if (ec) return local_error(ec.message());
  const bool verified = match == ChecksumMatch::match;
  return DownloadedFile{
      .file_id = transfer.file_id,
      .file_name = *name,
      .path = path_text(final_path),
      .downloaded = receiver.downloaded(),
      .total = receiver.total(),
      .md5 = md5,
      .sha256 = sha256,
      .status = verified ? "DOWNLOADED-VERIFIED" : "DOWNLOADED-UNVERIFIED",
      .verified = verified,
  };
}

}  // namespace vm
