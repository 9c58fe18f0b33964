// The record is read from the `meta` rows on one connection, each value falling back to its
// default when absent, empty or unknown; a write stores each row on its own connection.

#include "store/preferences.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "json/args.hpp"
#include "json/record_fields.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"

namespace vm {
namespace {

// load_preferences and set_preferences both go through these names, so a renamed key leaves the
// rows already stored under the old name unread.
constexpr std::string_view server_key = "download_server";
constexpr std::string_view location_key = "download_location";
constexpr std::string_view delete_rar_key = "should_delete_rar";
constexpr std::string_view manual_only_key = "downloadManualOnly";  // camel case, unlike the others
constexpr std::string_view sorting_key = "sorting_order";

// The flag is stored as "1" or "0" because read_meta_flag accepts "1" as true and reads "0" as
// false.
std::string_view stored_flag(bool flag) { return flag ? "1" : "0"; }

// A non-empty stored value replaces `out`; a failed read is the caller's error.
Result<void> read_nonempty(sqlite3* db, std::string_view key, std::string& out) {
  // A missing row, a NULL or an empty text leaves `out` at the default it already holds.
  auto value = read_meta_value(db, key);
  if (!value) return std::move(value).take_error();
  if (value->has_value() && !(*value)->empty()) out = std::move(**value);
  return {};
}

}  // namespace

// These key names match the ones read_preferences reads, so this object reads back to the same
// record.
nlohmann::ordered_json preferences_json(const Preferences& p) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["downloadServer"] = p.download_server;
  object["downloadLocation"] = p.download_location;
  object["shouldDeleteRar"] = p.should_delete_rar;
  object["downloadManualOnly"] = p.download_manual_only;
  object["sortingOrder"] = p.sorting_order;
  return object;
}

Result<Preferences> read_preferences(const nlohmann::json& value) {
  auto fields = RecordFields::open(value, "Preferences", 5, /*defaults_trailing=*/true);
  if (!fields) return std::move(fields).take_error();
  // Starting from the defaults means any field read_or_default does not fill keeps its default,
  // including the location taken from the environment.
  Preferences preferences = default_preferences();
  fields->read_or_default(0, "downloadServer", &read_text, preferences.download_server);
  fields->read_or_default(1, "downloadLocation", &read_text, preferences.download_location);
  fields->read_or_default(2, "shouldDeleteRar", &read_boolean, preferences.should_delete_rar);
  fields->read_or_default(3, "downloadManualOnly", &read_boolean, preferences.download_manual_only);
  fields->read_or_default(4, "sortingOrder", &read_text, preferences.sorting_order);
  if (auto read = std::move(*fields).finish(); !read) return std::move(read).take_error();
  return preferences;
}

std::filesystem::path default_download_location() {
  // An empty HOME counts as set: the folder is then relative to the working folder.
  const char* base = std::getenv("HOME");
  if (!base) base = std::getenv("USERPROFILE");
  if (!base) base = ".";
  return std::filesystem::path(base) / "Valdrin Sample Libraries";
}

// The location is computed from the environment on each call, so two calls can differ if HOME or
// USERPROFILE changes in between.
Preferences default_preferences() {
  return Preferences{
      .download_server = "reg-eu-ireland",
      .download_location = path_text(default_download_location()),
      .should_delete_rar = false,
      .download_manual_only = false,
      .sorting_order = "purchase",
  };
}

std::filesystem::path resolve_download_location(const DbState& db) {
  // A failed read, a missing row, a NULL, and a value that trims to nothing all fall back to the
  // default location.
  if (const auto value = read_meta_value(db, location_key); value && value->has_value()) {
    const std::string_view trimmed = trim_unicode_space(**value);
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  return default_download_location();
}

// All reads share one connection. A failed text read fails the whole load, but the two flag reads
// turn an error into false. The location is returned as stored, without the trimming that
// resolve_download_location applies.
Result<Preferences> load_preferences(const DbState& db) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  sqlite3* const c = connection->get();
  Preferences preferences = default_preferences();
  if (auto read = read_nonempty(c, server_key, preferences.download_server); !read)
    return std::move(read).take_error();
  if (auto read = read_nonempty(c, location_key, preferences.download_location); !read)
    return std::move(read).take_error();
  preferences.should_delete_rar = read_meta_flag(c, delete_rar_key);
  preferences.download_manual_only = read_meta_flag(c, manual_only_key);
  auto sorting = read_meta_value(c, sorting_key);
  if (!sorting) return std::move(sorting).take_error();
  // Only the two known orders replace the default. A stored "date", for example, leaves
  // "purchase".
  if (sorting->has_value() && (**sorting == "purchase" || **sorting == "letter"))
    preferences.sorting_order = std::move(**sorting);
  return preferences;
}

Result<std::string> download_location_preference(const DbState& db) {
  // resolve_download_location never fails, so this always succeeds.
  return path_text(resolve_download_location(db));
}

Result<nlohmann::ordered_json> get_preferences(const DbState& db) {
  auto preferences = load_preferences(db);
  if (!preferences) return std::move(preferences).take_error();
  return preferences_json(*preferences);
}

Result<void> set_preferences(const DbState& db, Preferences p) {
  // Each row on its own connection and outside a transaction: a failure keeps the rows before it.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {server_key, p.download_server},
      {location_key, p.download_location},
      {delete_rar_key, stored_flag(p.should_delete_rar)},
      {manual_only_key, stored_flag(p.download_manual_only)},
      {sorting_key, p.sorting_order},
  };
  for (const auto& [key, value] : rows) {
    if (auto written = write_meta_value(db, key, value); !written) return written;
  }
  // The folder is created from the trimmed text even though the stored row keeps the untrimmed
  // one. A blank location writes the rows but creates no folder.
  const std::string_view folder = trim_unicode_space(p.download_location);
  if (folder.empty()) return {};
  std::error_code error;
  // create_directories reports no error for a folder that already exists.
  std::filesystem::create_directories(std::filesystem::path(folder), error);
  // The five rows are already written when this fails, so the stored preferences stay changed.
  if (error) return fail("cannot create {}: {}", folder, error.message());
  return {};
}

}  // namespace vm
