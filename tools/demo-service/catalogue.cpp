// Reading the stand-in service's data file: accounts, libraries and their files, covers.
// Library files are measured here once, so every reply carries real sizes and digests.
#include "catalogue.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vm::demo {
namespace {

using ojson = nlohmann::ordered_json;

// Keys of a file entry that describe it to the service rather than to the client.
constexpr std::string_view kFileOnlyKeys[] = {"name"};
// Keys of a library entry that are the service's own.
constexpr std::string_view kLibraryOnlyKeys[] = {"cover", "files", "updates"};

// Loads the demo service's JSON data file into a Catalogue of accounts and libraries, failing at
// the first bad entry with a message. Each library's files and updates are named in the data file,
// and digest_file measures them in the files directory when loading, so replies can carry their
// sizes and digests. The service's own keys (a file's name; a library's cover, files and updates)
// are kept out of the records that replies copy, and a cover path is read relative to the data
// file's directory. The Catalogue's lookups then serve the replies through linear scans.
std::string random_secret() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two lowercase hex digits, high nibble first, so 16 bytes give a 32-character
  // secret.
  for (const unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  return text;
}

Result<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read {}", path.string());
  // Reads the whole file as raw bytes; the only failure reported is a file that cannot be opened.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text_or(const ojson& object, const char* key, std::string fallback = {}) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Result<std::vector<CatalogueFile>> read_files(const ojson& list, std::int64_t prod_num,
                                              const std::filesystem::path& files_dir) {
  std::vector<CatalogueFile> files;
  // An absent "files" or "updates" key reaches here as null and gives an empty list.
  if (list.is_null()) return files;
  if (!list.is_array()) return fail("library {}: files and updates must be arrays", prod_num);
  for (const auto& entry : list) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      return fail("library {}: every file needs a \"name\"", prod_num);
    }
    CatalogueFile file;
    file.name = entry["name"].get<std::string>();
    // Rejects names that are empty, contain "/", or are "." or "..", so each name stays a single
    // entry inside files_dir.
    if (file.name.empty() || file.name.find('/') != std::string::npos || file.name == "." ||
        file.name == "..") {
      return fail("library {}: bad file name {}", prod_num, file.name);
    }
    for (const auto& [key, value] : entry.items()) {
      if (std::find(std::begin(kFileOnlyKeys), std::end(kFileOnlyKeys), key) == std::end(kFileOnlyKeys)) {
        file.record[key] = value;
      }
    }
    // A missing or unreadable file fails the whole load, not just this entry.
    auto digest = digest_file(files_dir / file.name);
    if (!digest) return std::move(digest).take_error();
    file.digest = std::move(*digest);
    files.push_back(std::move(file));
  }
  return files;
}

Result<Account> read_account(const ojson& entry) {
  // username and password must be present, but text_or turns a non-string value into an empty
  // string.
  if (!entry.is_object() || !entry.contains("username") || !entry.contains("password") ||
      !entry.contains("user_id") || !entry["user_id"].is_number_integer()) {
    return fail("every account needs \"username\", \"password\" and an integer \"user_id\"");
  }
  Account account;
  account.username = text_or(entry, "username");
  account.password = text_or(entry, "password");
  account.user_id = entry["user_id"].get<std::int64_t>();
  account.firstname = text_or(entry, "firstname");
  account.secret = text_or(entry, "secret");
  // Without a given secret each load draws a new random one, so session secrets then change on
  // every start.
  if (account.secret.empty()) account.secret = random_secret();
  account.authy_id = text_or(entry, "authy_id");
  account.phone = text_or(entry, "phone");
  if (entry.contains("points")) account.points = entry["points"];
  account.otp = text_or(entry, "otp");
  // An absent or non-array "libraries" leaves the list empty (nullopt), which owns() treats as
  // owning every library.
  if (entry.contains("libraries") && entry["libraries"].is_array()) {
    account.libraries.emplace();
    for (const auto& n : entry["libraries"]) {
      if (!n.is_number_integer()) return fail("account {}: libraries are library numbers", account.username);
      account.libraries->push_back(n.get<std::int64_t>());
    }
  }
  return account;
}

Result<Library> read_library(const ojson& entry, const std::filesystem::path& data_dir,
                             const std::filesystem::path& files_dir) {
  if (!entry.is_object() || !entry.contains("prod_num") || !entry["prod_num"].is_number_integer()) {
    return fail("every library needs an integer \"prod_num\"");
  }
  Library library;
  library.prod_num = entry["prod_num"].get<std::int64_t>();
  // Every key except cover, files and updates goes into the record, so prod_name and download_code
  // stay visible to the lookups and replies.
  for (const auto& [key, value] : entry.items()) {
    if (std::find(std::begin(kLibraryOnlyKeys), std::end(kLibraryOnlyKeys), key) ==
        std::end(kLibraryOnlyKeys)) {
      library.record[key] = value;
    }
  }
  if (const auto cover = text_or(entry, "cover"); !cover.empty()) {
    auto bytes = read_bytes(data_dir / cover);
    if (!bytes) return std::move(bytes).take_error();
    library.cover = std::move(*bytes);
  }
  auto files = read_files(entry.value("files", ojson()), library.prod_num, files_dir);
  if (!files) return std::move(files).take_error();
  library.files = std::move(*files);
  auto updates = read_files(entry.value("updates", ojson()), library.prod_num, files_dir);
  if (!updates) return std::move(updates).take_error();
  library.updates = std::move(*updates);
  return library;
}

}  // namespace

bool Account::owns(std::int64_t prod_num) const {
  // No list means every library is owned; an empty list means none is.
  return !libraries || std::find(libraries->begin(), libraries->end(), prod_num) != libraries->end();
}

const Account* Catalogue::find_login(std::string_view username) const {
  for (const auto& account : accounts) {
    // The first account with the name wins, so a later duplicate is never found.
    if (account.username == username) return &account;
  }
  return nullptr;
}

const Account* Catalogue::find_session(std::string_view secret, std::string_view user) const {
  for (const auto& account : accounts) {
    // user must be the exact decimal text, so "007" does not match user_id 7.
    if (account.secret == secret && std::to_string(account.user_id) == user) return &account;
  }
  return nullptr;
}

const Library* Catalogue::find_library(std::int64_t prod_num) const {
  for (const auto& library : libraries) {
    if (library.prod_num == prod_num) return &library;
  }
  return nullptr;
}

const Library* Catalogue::find_by_download_code(std::string_view code) const {
  for (const auto& library : libraries) {
    const auto it = library.record.find("download_code");
    if (it != library.record.end() && it->is_string() && it->get<std::string>() == code) return &library;
  }
  return nullptr;
}

std::optional<std::filesystem::path> Catalogue::file_path(std::string_view name) const {
  // Besides the names read_files refuses, this also refuses NUL bytes; it does not check that the
  // file exists.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return files_dir / std::filesystem::path(std::string(name));
}

Result<Catalogue> load_catalogue(const std::filesystem::path& data_file, std::filesystem::path files_dir) {
  auto text = read_bytes(data_file);
  if (!text) return std::move(text).take_error();
  // Parses without exceptions; malformed JSON comes back as a discarded value and is reported
  // below.
  const auto data = ojson::parse(*text, nullptr, false);
  if (data.is_discarded() || !data.is_object()) return fail("{} is not a JSON object", data_file.string());
  const auto data_dir =
      data_file.parent_path().empty() ? std::filesystem::path(".") : data_file.parent_path();
  Catalogue catalogue;
  // Without a files directory, library files are looked up next to the data file.
  catalogue.files_dir = files_dir.empty() ? data_dir : std::move(files_dir);
  for (const auto& entry : data.value("accounts", ojson::array())) {
    auto account = read_account(entry);
    if (!account) return std::move(account).take_error();
    catalogue.accounts.push_back(std::move(*account));
  }
  // Accounts are read before libraries, and an absent key reads as an empty array.
  for (const auto& entry : data.value("libraries", ojson::array())) {
    auto library = read_library(entry, data_dir, catalogue.files_dir);
    if (!library) return std::move(library).take_error();
    catalogue.libraries.push_back(std::move(*library));
  }
  return catalogue;
}

}  // namespace vm::demo
