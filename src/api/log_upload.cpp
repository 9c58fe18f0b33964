// Frames are cut before the line that would take them past the limit; the form is written by
// hand because libcurl's would give the part a content type of its own.

#include "api/log_upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "api/api_request.hpp"
#include "api/api_url.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "http/request.hpp"
#include "system/support_log.hpp"

namespace vm {
namespace {

// Plain reads: a stream would throw on a read error (a folder opens like a file) and lose errno.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Reads errno at the moment it is called, so each call must come straight after the failing
  // system call.
  const auto failed = [&path] {
    return fail("cannot read the support log {}: {}", path_text(path), std::strerror(errno));
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed();
  std::string bytes;
  char buffer[65536];
  while (true) {
    // Reads in 64 KiB chunks until read answers 0 at end of file; an interrupted read is retried,
    // and any other error fails.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::string random_boundary() {
  uint64_t words[4];
  // Takes 256 random bits from OpenSSL; if that fails, std::random_device fills each word from two
  // draws, high half first.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof words) != 1) {
    std::random_device device;
    for (auto& w : words) w = (static_cast<uint64_t>(device()) << 32) | device();
  }
  // Four 16-digit hex groups joined by hyphens, 67 characters in all.
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", words[0], words[1], words[2], words[3]);
}

}  // namespace

std::vector<std::string_view> cut_log_frames(std::string_view log) {
  std::vector<std::string_view> frames;
  size_t frame_start = 0;
  size_t line_start = 0;
  while (line_start < log.size()) {
    const size_t feed = log.find('\n', line_start);
    const size_t line_end = feed == std::string_view::npos ? log.size() : feed + 1;
    // A frame is closed before the current line when that line would push it past the limit and
    // the frame already holds a line. With lines of 4000 and 4000 bytes, the second ends at 8000 >
    // 7000, so the frames are [0,4000) and [4000,8000). A single 9000-byte line is never cut.
    if (line_end - frame_start > log_frame_limit && line_start > frame_start) {
      frames.push_back(log.substr(frame_start, line_start - frame_start));
      frame_start = line_start;
    }
    line_start = line_end;
  }
  // frame_start is always the start of some line, so a non-empty log always leaves a tail here; an
  // empty log never enters the loop and yields one empty frame.
  if (frame_start < log.size() || frames.empty()) frames.push_back(log.substr(frame_start));
  return frames;
}

std::string log_upload_form(std::string_view frame, std::string_view boundary) {
  std::string form;
  // The 128 spare bytes cover the fixed header and closing text around the two boundaries.
  form.reserve(frame.size() + 2 * boundary.size() + 128);
  form += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"vm.log\"\r\n\r\n",
                      boundary);
  form += frame;
  form += fmt::format("\r\n--{}--\r\n", boundary);
  return form;
}

Result<void> send_log_file(const ApiState& api, const DataDirState& data_dir, ApiAuth auth) {
  const auto log = read_whole_file(data_dir.dir / support_log_name);
  if (!log) return Error{log.error()};
  const auto url = api_url(api.base_url, "logfile.php", {});
  if (!url) return Error{url.error()};
  // One address, session pairs included, serves every frame.
  const std::string address = add_auth_pairs(*url, auth);

  const auto frames = cut_log_frames(*log);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string boundary = random_boundary();
    // A boundary must not occur in the content; a fresh one is all but certain not to.
    while (frames[i].find(boundary) != std::string_view::npos) boundary = random_boundary();

    HttpRequest request;
    request.method = "POST";
    request.url = address;
    request.headers.push_back(fmt::format("Content-Type: multipart/form-data; boundary={}", boundary));
    request.body = log_upload_form(frames[i], boundary);
    // Only the status matters, so no reply body is read.
    request.want_body = [](const HttpHead&) { return false; };
    const auto response = send_request(*api.http_client, request);
    // Frames already posted stay posted; the message numbers the failing frame from 1, as in frame
    // 2 of 3.
    if (!response)
      return fail("cannot send frame {} of {}: fernhub api error: {}", i + 1, frames.size(),
                  response.error());
    if (is_refused_status(response->head.status))
      return fail("cannot send frame {} of {}: fernhub api error: {}", i + 1, frames.size(),
                  describe_status(response->head.status));
  }
  return {};
}

}  // namespace vm
