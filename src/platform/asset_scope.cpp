// The asset scope: resolution first, and a file is opened only once its resolved path is known
// to lie under the root, so a refused request touches nothing beyond the resolution.

#include "platform/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/content_type.hpp"

namespace vm {
namespace {

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();  // the root itself is no file of the scope
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<AssetScope> AssetScope::open(const std::filesystem::path& root) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(root, ec);
  if (ec) return fail("cannot resolve {}: {}", path_text(root), ec.message());
  return AssetScope(std::move(resolved));
}

std::optional<std::filesystem::path> AssetScope::resolve(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  if (std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; }))
    return std::nullopt;
  std::error_code ec;
  // weakly_canonical follows every link of the part that exists, so a link out of the root shows
  // up as a path outside it.
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec || !lies_under(resolved, root_)) return std::nullopt;
  return resolved;
}

AssetLoad AssetScope::load(const std::filesystem::path& path) const {
  const auto resolved = resolve(path);
  if (!resolved) return {AssetLoad::Status::refused, {}, {}};

  // The resolved path has no links left; O_NOFOLLOW refuses one that appeared since.
  const UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return {AssetLoad::Status::not_found, {}, {}};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {AssetLoad::Status::not_found, {}, {}};

  AssetLoad load{AssetLoad::Status::ok, std::string(content_type_for(resolved->filename().native())), {}};
  load.bytes.reserve(static_cast<size_t>(info.st_size));
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return {AssetLoad::Status::not_found, {}, {}};
    if (n == 0) break;
    load.bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  return load;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<std::filesystem::path> asset_path_from_address_path(std::string_view address_path) {
  if (!address_path.empty() && address_path.front() == '/') address_path.remove_prefix(1);
  auto decoded = percent_decode(address_path);
  if (!decoded) return std::nullopt;
  if (decoded->empty() || decoded->front() != '/') decoded->insert(decoded->begin(), '/');
  return std::filesystem::path(*decoded);
}

}  // namespace vm
