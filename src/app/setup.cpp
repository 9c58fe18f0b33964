// The setup step: runs once on the main thread before any command is handled.

#include "app/setup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"
#include "store/database.hpp"

namespace vm {
namespace {

// Without its HTTP clients the program cannot do its work; there is nothing sensible to go on with.
[[noreturn]] void fatal(const char* what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

}  // namespace

Result<std::filesystem::path> resolve_data_dir(const Settings& settings) {
  if (settings.application_identifier.empty()) return fail("the application identifier is not set");
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is invalid and is ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail("cannot resolve the data folder: neither XDG_DATA_HOME nor HOME is set");
  }
  return base / settings.application_identifier;
}

// The folder holds the account's e-mail, serial numbers, download codes and signed download links,
// so it is the owner's alone; a folder from an older, looser start is tightened. Parents are made
// as usual.
Result<void> create_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail("cannot create {}: {}", path_text(dir), ec.message());
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int error = errno;
  if (error != EEXIST)
    return fail("cannot create {}: {}", path_text(dir), std::generic_category().message(error));
  if (!std::filesystem::is_directory(dir, ec))
    return fail("cannot create {}: {}", path_text(dir), std::generic_category().message(ENOTDIR));
  std::filesystem::permissions(dir, std::filesystem::perms::group_all | std::filesystem::perms::others_all,
                               std::filesystem::perm_options::remove, ec);
  // A file system without modes (a FAT stick) still serves; the program goes on without.
  if (ec) fmt::print(stderr, "cannot make {} private: {}\n", path_text(dir), ec.message());
  return {};
}

Result<std::unique_ptr<States>> setup(const Settings& settings,
                                      std::shared_ptr<CredentialStore> credentials) {
  auto dir = resolve_data_dir(settings);
  if (!dir) return std::move(dir).take_error();

  if (auto created = create_private_folder(*dir); !created) return std::move(created).take_error();

  const auto db_path = *dir / "vldx.db";
  if (auto db = open_database(db_path); !db)
    fmt::print(stderr, "failed to initialise database at {}: {}\n", path_text(db_path), db.error());

  auto api_client = std::make_shared<HttpClient>(
      HttpClientOptions{.read_timeout = std::nullopt, .extra_ca_file = settings.extra_ca_file});
  if (!api_client->share()) fatal("cannot build the HTTP client of the web API");
  auto download_client = std::make_shared<HttpClient>(HttpClientOptions{
      .read_timeout = settings.download_read_timeout, .extra_ca_file = settings.extra_ca_file});
  if (!download_client->share()) fatal("cannot build the download HTTP client");
  DownloadState download;
  download.http_client = std::move(download_client);
  download.retry_waits = settings.retry_waits;

  auto states = std::make_unique<States>(States{
      .db = {db_path},
      .credentials = {std::move(credentials)},
      .api = {settings.api_base, settings.site_root, std::move(api_client)},
      .download = std::move(download),
      .queue = {},
      .data_dir = {*dir},
  });
  return states;
}

}  // namespace vm
