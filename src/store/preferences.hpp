// The user's download preferences: the record with its defaults, how it is stored in five `meta`
// rows and read back, and the download location the library worker uses.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/db_state.hpp"

namespace vm {

struct Preferences {
  std::string download_server;
  std::string download_location;
  bool should_delete_rar = false;
  bool download_manual_only = false;
  std::string sorting_order;
};

// Keys in the record's order: downloadServer, downloadLocation, shouldDeleteRar,
// downloadManualOnly, sortingOrder.
nlohmann::ordered_json preferences_json(const Preferences& preferences);

// The `preferences` argument: an object (missing keys take their defaults) or an array of up to
// five values in key order.
Result<Preferences> read_preferences(const nlohmann::json& value);

// "Valdrin Sample Libraries" in HOME, else USERPROFILE, else the current folder.
std::filesystem::path default_download_location();
Preferences default_preferences();

// The stored location, trimmed, unless it is blank or cannot be read; never fails.
std::filesystem::path resolve_download_location(const DbState& db);
Result<Preferences> load_preferences(const DbState& db);

// Commands.
Result<std::string> download_location_preference(const DbState& db);
Result<nlohmann::ordered_json> get_preferences(const DbState& db);
Result<void> set_preferences(const DbState& db, Preferences preferences);

}  // namespace vm
