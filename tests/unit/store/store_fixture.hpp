// A database file in a fresh folder, with a plain SQLite connection beside the store's own so a
// test can arrange rows and check them without going through the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/rows_to_json.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  DbState db{dir / "vldx.db"};

  // A connection that neither creates tables nor upgrades them.
  Connection plain() const {
    sqlite3* raw = nullptr;
    sqlite3_open(db.db_path.c_str(), &raw);
    return Connection(raw);
  }

  void sql(const std::string& text) const {
    char* message = nullptr;
    const int rc = sqlite3_exec(plain().get(), text.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << text << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  nlohmann::json rows(const std::string& query) const {
    auto result = rows_to_json(plain().get(), query, {});
    EXPECT_TRUE(result.ok()) << query << ": " << result.error();
    return result ? nlohmann::json(*result) : nlohmann::json();
  }

  // Creates the current schema through the code under test.
  void create() const { ASSERT_TRUE(open_database(db.db_path).ok()); }

  std::vector<std::string> columns(const std::string& table) const {
    std::vector<std::string> names;
    for (const auto& row : rows("PRAGMA table_info(" + table + ")")) names.push_back(row["name"]);
    return names;
  }

  int64_t user_version() const { return rows("PRAGMA user_version")[0]["user_version"]; }
};

}  // namespace vm::testing
