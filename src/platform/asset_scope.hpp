// Local files for the page's asset addresses: only files that, with every symbolic link followed,
// lie under one folder (the application-data folder) are read; anything else is refused unopened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm {

struct AssetLoad {
  enum class Status { ok, refused, not_found };
  Status status = Status::not_found;
  std::string content_type;  // set when ok
  std::string bytes;         // set when ok
};

class AssetScope {
 public:
  // `root` must exist; it is resolved once, here.
  static Result<AssetScope> open(const std::filesystem::path& root);

  // Reads the file at the absolute `path` when it lies under the root. A relative path, a ".."
  // component, or a path that resolves outside the root is refused without opening anything.
  AssetLoad load(const std::filesystem::path& path) const;

  // The resolved form of `path` when it lies under the root.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  explicit AssetScope(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Decodes %XX escapes; nothing when an escape is malformed or decodes to a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// The absolute path an asset address carries in its path part: "/%2Fhome%2Fa.png" and
// "/home/a.png" both name "/home/a.png".
std::optional<std::filesystem::path> asset_path_from_address_path(std::string_view address_path);

}  // namespace vm
