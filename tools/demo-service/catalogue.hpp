// The accounts and libraries the stand-in service offers, read from its data file, with the size
// and digests of every library file measured at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "file_digest.hpp"

namespace vm::demo {

struct Account {
  std::string username;
  std::string password;
  std::int64_t user_id = 0;
  std::string firstname;
  std::string secret;  // the session secret, issued at login and expected back as `vl`
  std::string authy_id;
  std::string phone;
  nlohmann::ordered_json points = 0;
  std::string otp;  // the one-time code that verifies; only meaningful with an authy_id
  std::optional<std::vector<std::int64_t>> libraries;  // none: every library of the catalogue

  bool needs_second_step() const { return !authy_id.empty(); }
  bool owns(std::int64_t prod_num) const;
};

struct CatalogueFile {
  std::string name;               // the file's name in the files folder and in its address
  nlohmann::ordered_json record;  // the reply keys given in the data file (`name` left out)
  FileDigest digest;
};

struct Library {
  std::int64_t prod_num = 0;
  nlohmann::ordered_json record;  // the library keys as the data file gives them
  std::string cover;              // PNG bytes; empty when the library has no cover
  std::vector<CatalogueFile> files;
  std::vector<CatalogueFile> updates;
};

struct Catalogue {
  std::vector<Account> accounts;
  std::vector<Library> libraries;
  std::filesystem::path files_dir;

  const Account* find_login(std::string_view username) const;
  // The account whose session pairs these are, or none.
  const Account* find_session(std::string_view secret, std::string_view user) const;
  const Library* find_library(std::int64_t prod_num) const;
  const Library* find_by_download_code(std::string_view code) const;
  // The path of a servable file, or none for a name that would leave the files folder.
  std::optional<std::filesystem::path> file_path(std::string_view name) const;
};

// Reads the data file; `files_dir` (empty: the data file's folder) holds the library files and
// is where every file named in the catalogue is measured.
Result<Catalogue> load_catalogue(const std::filesystem::path& data_file, std::filesystem::path files_dir);

}  // namespace vm::demo
