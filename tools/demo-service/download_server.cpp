// The download server: whole files, "bytes=N-" ranges answered 206, and per-file faults.
// Bodies stream from the file through a content provider, so a provider that gives up really
// cuts the connection mid-body, as a broken transfer does.
#include "download_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <vector>

namespace vm::demo {
namespace {

// Large pieces from one buffer per body keep loopback transfers near memory speed, so the
// service does not limit the client's measured throughput.
constexpr std::size_t kChunk = 1024 * 1024;

class FileHandle {
 public:
  explicit FileHandle(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  ssize_t read_at(char* buffer, std::size_t length, std::uint64_t offset) const {
    return ::pread(fd_, buffer, length, static_cast<off_t>(offset));
  }

 private:
  int fd_;
};

struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes=N-" or "bytes=N-M"; anything else (suffix ranges, lists) is ignored as if absent.
std::optional<ByteRange> parse_range(std::string_view header) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  const auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
  const auto first = parse_number(header.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  if (dash + 1 < header.size()) {
    range.last = parse_number(header.substr(dash + 1));
    if (!range.last || *range.last < *first) return std::nullopt;
  }
  return range;
}

// One response body in flight: the provider is copied by the server, so its state lives here.
struct Transfer {
  std::shared_ptr<FileHandle> file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  FaultKnobs knobs;
  bool stalled = false;
  std::vector<char> buffer;

  // A position fault hits a request that starts before it (or any request for position 0), so a
  // client that resumes from the position gets through.
  bool hits(const std::optional<std::uint64_t>& at) const { return at && (start < *at || *at == 0); }
};

// Sends the next piece of the body from body offset `offset`, applying the position faults.
bool send_piece(Transfer& t, const ControlState& control, std::size_t offset, std::size_t wanted,
                httplib::DataSink& sink) {
  const std::uint64_t pos = t.start + offset;
  if (t.hits(t.knobs.close_after) && pos >= *t.knobs.close_after) return false;
  if (t.hits(t.knobs.stall_after) && !t.stalled && pos >= *t.knobs.stall_after) {
    t.stalled = true;
    if (!wait_unless_reset(control, t.knobs.stall_seconds)) return false;
  }
  std::uint64_t chunk = std::min<std::uint64_t>({wanted, kChunk, t.end - pos});
  if (t.hits(t.knobs.close_after) && *t.knobs.close_after > pos) {
    chunk = std::min(chunk, *t.knobs.close_after - pos);
  }
  if (t.hits(t.knobs.stall_after) && !t.stalled && *t.knobs.stall_after > pos) {
    chunk = std::min(chunk, *t.knobs.stall_after - pos);
  }
  char* buffer = t.buffer.data();
  if (t.file->read_at(buffer, chunk, pos) != static_cast<ssize_t>(chunk)) return false;
  if (const auto flip = t.knobs.flip_byte_at; flip && *flip >= pos && *flip < pos + chunk) {
    buffer[*flip - pos] = static_cast<char>(~buffer[*flip - pos]);
  }
  return sink.write(buffer, chunk);
}

}  // namespace

void serve_file(const Catalogue& catalogue, ControlState& control, const httplib::Request& req,
                httplib::Response& res, const std::string& region, const std::string& name) {
  // The server would cut ranges out of the body itself; this handler answers ranges its own way
  // (and sometimes ignores them on purpose), so the parsed ranges are dropped before replying.
  const_cast<httplib::Request&>(req).ranges.clear();
  const auto path = catalogue.file_path(name);
  std::error_code ec;
  const bool exists = path && std::filesystem::is_regular_file(*path, ec);
  const auto size = exists ? std::filesystem::file_size(*path, ec) : 0;
  const auto asked = req.has_header("Range") ? parse_range(req.get_header_value("Range")) : std::nullopt;
  const auto decision = control.take_fault(region + "/" + name, name,
                                           RequestShape{asked ? asked->first : 0, size, asked.has_value()});
  if (decision && decision->fail_status) {
    res.status = *decision->fail_status;
    res.set_content("the download server fails on purpose\n", "text/plain");
    return;
  }
  const FaultKnobs knobs = decision && decision->knobs ? *decision->knobs : FaultKnobs{};
  if (knobs.not_found || !exists) {
    res.status = 404;
    res.set_content("no such file\n", "text/plain");
    return;
  }
  auto file = std::make_shared<FileHandle>(*path);
  if (ec || !file->ok()) {
    res.status = 500;
    res.set_content("cannot read the file\n", "text/plain");
    return;
  }

  auto transfer = std::make_shared<Transfer>();
  transfer->file = std::move(file);
  transfer->end = size;
  transfer->knobs = knobs;
  transfer->buffer.resize(std::min<std::uint64_t>(kChunk, size));
  res.status = 200;
  res.set_header("Accept-Ranges", "bytes");
  if (const auto range = knobs.ignore_range ? std::nullopt : asked) {
    if (range->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("range not satisfiable\n", "text/plain");
      return;
    }
    transfer->start = range->first;
    transfer->end = range->last ? std::min(*range->last + 1, size) : size;
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", transfer->start, transfer->end - 1, size));
  }
  const auto length = transfer->end - transfer->start;
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  const std::string content_type = name.ends_with(".json") ? "application/json" : "application/octet-stream";
  if (knobs.chunked) {
    res.set_chunked_content_provider(content_type,
                                     [transfer, &control](std::size_t offset, httplib::DataSink& sink) {
                                       if (transfer->start + offset >= transfer->end) {
                                         sink.done();
                                         return true;
                                       }
                                       return send_piece(*transfer, control, offset, kChunk, sink);
                                     });
    return;
  }
  res.set_content_provider(
      length, content_type,
      [transfer, &control](std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
        return send_piece(*transfer, control, offset, wanted, sink);
      });
}

}  // namespace vm::demo
