// Fetching and storing one cover: written to a part file on the blocking pool, then renamed, so
// a cover that is there is always whole.

#include "api/cover_art.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/api_request.hpp"
#include "api/api_url.hpp"
#include "base/utf8.hpp"
#include "system/support_log.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

// The most a cover is read to. Far above any real one: a cover is a picture for a tile of the
// collection, and even a full-size photograph takes a few MiB; a larger reply is a broken or
// hostile site, and nothing of it is stored.
const BodyLimit cover_limit{16 * 1024 * 1024, "the cover"};

Result<void> write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write {}: {}", path_text(path), std::strerror(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail("cannot write {}: {}", path_text(path), std::strerror(errno));
  return {};
}

Result<void> fetch_and_store(const ApiState& api, Runtime& runtime, const fs::path& covers,
                             const fs::path& target, int64_t prod_num) {
  const auto url = api_url(api.base_url, "cover.php", {{"pn", std::to_string(prod_num)}});
  if (!url) return Error{url.error()};
  auto response = api_send(api, *url, cover_limit);
  if (!response) return std::move(response).take_error();

  std::error_code ec;
  fs::create_directories(covers, ec);
  if (ec) return fail("cannot create {}: {}", path_text(covers), ec.message());

  const fs::path part = covers / fmt::format("{}.png.part", prod_num);
  const Result<void> written = [&]() -> Result<void> {
    try {
      return runtime
          .spawn_blocking([&part, body = std::move(response->body)] { return write_file(part, body); })
          .get();
    } catch (...) {
      return fail("cannot write {}: background task failed", path_text(part));
    }
  }();
  if (!written) return written;

  fs::rename(part, target, ec);
  if (ec) return fail("cannot rename into {}: {}", path_text(target), ec.message());
  return {};
}

}  // namespace

Result<void> fetch_cover_art(const ApiState& api, const DataDirState& data_dir, Runtime& runtime,
                             int64_t prod_num) {
  const fs::path covers = data_dir.dir / "covers";
  const fs::path target = covers / fmt::format("{}.png", prod_num);
  std::error_code ec;
  if (const auto status = fs::status(target, ec); !ec && fs::exists(status) && !fs::is_directory(status))
    return {};

  if (auto stored = fetch_and_store(api, runtime, covers, target, prod_num); !stored) {
    // The log line is all that is left of a failure; its own failure has nowhere to go.
    (void)append_support_log(data_dir.dir / support_log_name, "COVER ERROR",
                             fmt::format("cannot fetch the cover art of {}: {}", prod_num, stored.error()));
  }
  return {};
}

}  // namespace vm
