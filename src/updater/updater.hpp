// The self-update service: it checks the release manifest, downloads the announced file in
// chunks, verifies its minisign signature and installs it over the program's executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/http_client.hpp"
#include "updater/semantic_version.hpp"

namespace vm {

// The release chunks are gathered into pieces of at least this size (the last may be smaller), so
// a large file does not flood the page with one event per network read.
inline constexpr std::size_t update_chunk_size = 64 * 1024;

struct UpdaterSettings {
  std::string manifest_url;  // http or https
  std::string public_key;    // base64 text of a minisign public-key file
  std::string extra_ca_file;
  std::string running_version;
  std::string target;                // the key of this build in the manifest's "platforms"
  std::filesystem::path executable;  // the file an installation replaces
  // What is held in memory at most: far above any real manifest, and generous for the program.
  std::uint64_t manifest_limit = 1024 * 1024;
  std::uint64_t update_limit = 512 * 1024 * 1024;
};

// The trusted comment a release is signed with, "Valdrin Manager 2.0.1 linux-x86_64": it ties the
// file to the version the manifest announces and to the target it was built for.
std::string release_comment(std::string_view version, std::string_view target);

// An announced release that differs from the running version.
struct UpdateRelease {
  std::string version;  // as the manifest writes it
  std::string url;
  std::string signature;    // base64 text of a minisign signature file
  nlohmann::json manifest;  // the whole document
};

// Receives each piece of the release's body as it arrives: its length and the total the response
// announced (none without a numeric Content-Length).
using UpdateChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails for a settings value the service cannot work with, such as an empty manifest address.
  static Result<Updater> build(UpdaterSettings settings);

  // Fetches the manifest and reads its release for the target: none when `version_differs` says
  // the running version is the announced one.
  Result<std::optional<UpdateRelease>> check() const;

  // Downloads the release into memory, verifies its signature and its trusted comment, and
  // replaces the executable. A file that fails either is never written anywhere.
  Result<void> download_and_install(const UpdateRelease& release, const UpdateChunkCallback& on_chunk) const;

 private:
  Updater(UpdaterSettings settings, SemanticVersion running);

  Result<std::string> download(const UpdateRelease& release, const UpdateChunkCallback& on_chunk) const;

  UpdaterSettings settings_;
  SemanticVersion running_;
  std::unique_ptr<HttpClient> http_;
};

// "linux-x86_64" on this machine: the system word and the processor word of the running kernel.
std::string update_target();

}  // namespace vm
