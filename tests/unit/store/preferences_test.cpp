// Preferences: defaults from the environment, stored forms and read-back rules, the download
// location the worker uses, the folder creation, and the reader of the `preferences` argument.

#include "store/preferences.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/download_servers.hpp"
#include "json/args.hpp"
#include "store/store_commands.hpp"
#include "store_fixture.hpp"
#include "support/scoped_env.hpp"

namespace vm {
namespace {

using nlohmann::json;

using testing::ScopedEnv;

// Every test starts with HOME set to the temporary folder and USERPROFILE unset, so the fallback
// download folder is the temporary folder joined with "Valdrin Sample Libraries", kept here as
// default_location.
class PreferencesTest : public testing::StoreTest {
 protected:
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  const std::string default_location = (dir / "Valdrin Sample Libraries").string();

  // Reads argument text the way the command receives it. A refused read records a test failure and
  // answers a default Preferences, so the test can go on and report further mismatches.
  Preferences read(const char* text) {
    auto p = read_preferences(*parse_arguments(text));
    EXPECT_TRUE(p.ok()) << p.error();
    return p ? *p : Preferences{};
  }
  // Answers the raw text stored under a meta key, before any read-back rule applies. The key must
  // already have a stored string value.
  std::string meta(const char* key) {
    return *db_get_meta(db, key).value()["meta_value"].get_ptr<const std::string*>();
  }
};

// An empty HOME is still used as the base, which leaves a relative name. Only an unset HOME falls
// through to USERPROFILE. With neither variable set, the current folder "./" is the base.
TEST_F(PreferencesTest, DefaultLocationFollowsHomeThenUserProfileThenCurrentFolder) {
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::string location;
  } cases[] = {
      {"/home/ann", "C:/Users/ann", "/home/ann/Valdrin Sample Libraries"},
      {"", "C:/Users/ann", "Valdrin Sample Libraries"},
      {std::nullopt, "/profiles/ann", "/profiles/ann/Valdrin Sample Libraries"},
      {std::nullopt, std::nullopt, "./Valdrin Sample Libraries"},
  };
  // The per-case variables are declared inside the loop body, so they override the fixture's
  // values for one case only.
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home);
    ScopedEnv p("USERPROFILE", c.profile);
    EXPECT_EQ(default_download_location(), std::filesystem::path(c.location));
  }
}

// Keys come out in record order (server, location, delete flag, manual-only flag, sorting order),
// not sorted. That is why the whole dump is compared as a string.
TEST_F(PreferencesTest, NewDatabaseAnswersTheDefaultsInKeyOrder) {
  auto preferences = get_preferences(db);
  ASSERT_TRUE(preferences.ok()) << preferences.error();
  EXPECT_EQ(preferences->dump(),
            std::string(R"({"downloadServer":"reg-eu-ireland","downloadLocation":)") +
                json(default_location).dump() +
                R"(,"shouldDeleteRar":false,"downloadManualOnly":false,"sortingOrder":"purchase"})");
}

// The five-element array fills the fields in record order. Booleans are stored as "1" and "0", and
// the manual-only flag is stored under the camel-case key that the next lines read. Setting also
// creates the chosen folder.
TEST_F(PreferencesTest, SetStoresTheFiveRowsAndGetReadsThemBack) {
  const std::string location = (dir / "libs").string();
  ASSERT_TRUE(
      set_preferences(
          db, read(("[\"reg-us-east\", " + json(location).dump() + ", true, true, \"letter\"]").c_str()))
          .ok());
  EXPECT_EQ(meta("download_server"), "reg-us-east");
  EXPECT_EQ(meta("download_location"), location);
  EXPECT_EQ(meta("should_delete_rar"), "1");
  EXPECT_EQ(meta("downloadManualOnly"), "1");
  EXPECT_EQ(meta("sorting_order"), "letter");
  EXPECT_TRUE(std::filesystem::is_directory(location));
  EXPECT_EQ(get_preferences(db)->dump(),
            R"({"downloadServer":"reg-us-east","downloadLocation":)" + json(location).dump() +
                R"(,"shouldDeleteRar":true,"downloadManualOnly":true,"sortingOrder":"letter"})");

  // Fields left out of the object take their defaults and overwrite the stored rows. The server
  // goes back to reg-eu-ireland, manual-only to "0", and the location to the default folder.
  ASSERT_TRUE(set_preferences(db, read(R"({"shouldDeleteRar": false, "sortingOrder": "newest"})")).ok());
  EXPECT_EQ(meta("should_delete_rar"), "0");
  EXPECT_EQ(meta("downloadManualOnly"), "0");
  EXPECT_EQ(meta("sorting_order"), "newest");
  EXPECT_EQ(meta("download_server"), "reg-eu-ireland");
  const auto read_back = get_preferences(db);
  // "newest" is stored as given but read back as "purchase", while "letter" earlier was read back
  // unchanged.
  EXPECT_EQ((*read_back)["sortingOrder"], "purchase");
  EXPECT_EQ((*read_back)["downloadLocation"], default_location);
  EXPECT_TRUE(std::filesystem::is_directory(default_location));
}

// A blank location is stored and answered by get_preferences as is. The location used for
// downloads treats it as unset and answers the default folder.
TEST_F(PreferencesTest, BlankAndPaddedLocations) {
  ASSERT_TRUE(set_preferences(db, read(R"({"downloadLocation": "   "})")).ok());
  EXPECT_EQ((*get_preferences(db))["downloadLocation"], "   ");
  EXPECT_EQ(*download_location_preference(db), default_location);

  // A padded location is stored with its spaces, but the folder is created and resolved without
  // them.
  const std::string folder = (dir / "padded").string();
  ASSERT_TRUE(
      set_preferences(db, read(("{\"downloadLocation\": " + json(" " + folder + " ").dump() + "}").c_str()))
          .ok());
  EXPECT_EQ(meta("download_location"), " " + folder + " ");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(resolve_download_location(db), std::filesystem::path(folder));
  EXPECT_EQ(*download_location_preference(db), folder);
}

// With a database that cannot be opened, the download location still answers the default.
// get_preferences fails with the database error prefix.
TEST_F(PreferencesTest, LocationFallsBackWhenTheDatabaseCannotBeRead) {
  EXPECT_EQ(*download_location_preference(DbState{dir / "no" / "such.db"}), default_location);
  auto failed = get_preferences(DbState{dir / "no" / "such.db"});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("database error: ")) << failed.error();
}

// A regular file in the path makes folder creation fail. All five rows, including the default
// sorting order, are already stored by then, so folder creation comes after the writes.
TEST_F(PreferencesTest, FolderThatCannotBeCreatedFailsAfterTheRowsAreStored) {
  testing::write_file(dir / "a-file", "x");
  const std::string folder = (dir / "a-file" / "libs").string();
  auto stored = set_preferences(db, read(("{\"downloadLocation\": " + json(folder).dump() + "}").c_str()));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "cannot create " + folder + ": Not a directory");
  EXPECT_EQ(meta("download_location"), folder);
  EXPECT_EQ(meta("sorting_order"), "purchase");
}

// create() builds the meta table so the trigger can attach to it. The trigger refuses the third
// write. The first write stays stored, the later ones never run, and no folder is created, so the
// writes are not undone as a group.
TEST_F(PreferencesTest, FirstFailingWriteStopsTheRest) {
  create();
  sql("CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.meta_key = 'should_delete_rar' "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  auto stored = set_preferences(db, read(R"({"downloadServer": "x"})"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "database error: read-only");
  EXPECT_EQ(meta("download_server"), "x");
  EXPECT_TRUE(db_get_meta(db, "sorting_order")->is_null());
  EXPECT_FALSE(std::filesystem::exists(default_location));
}

// For the array form, an element's type is judged before the array's length. With 5 at index 1,
// the type error is reported, not the length error.
TEST_F(PreferencesTest, ReaderRefusals) {
  const struct {
    const char* args;
    const char* reason;
  } cases[] = {
      {R"({"downloadServer": null})", "invalid type: null, expected a string"},
      {R"({"shouldDeleteRar": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"shouldDeleteRar": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"sortingOrder": "a", "sortingOrder": "b"})", "duplicate field `sortingOrder`"},
      {R"(["a", "b", true, false, "purchase", 6])", "invalid length 6, expected fewer elements in array"},
      {R"(["a", 5, true, false, "purchase", 6])", "invalid type: integer `5`, expected a string"},
      {R"("reg-us-east")", "invalid type: string \"reg-us-east\", expected struct Preferences"},
  };
  for (const auto& c : cases) {
    auto p = read_preferences(*parse_arguments(c.args));
    ASSERT_FALSE(p.ok()) << c.args;
    EXPECT_EQ(p.error(), c.reason);
  }
  // A shorter array is accepted and the missing trailing fields take their defaults. Unknown
  // object keys are ignored.
  const Preferences partial = read(R"(["reg-apac-sin", "/x", true])");
  EXPECT_EQ(partial.download_server, "reg-apac-sin");
  EXPECT_EQ(partial.download_location, "/x");
  EXPECT_TRUE(partial.should_delete_rar);
  EXPECT_FALSE(partial.download_manual_only);
  EXPECT_EQ(partial.sorting_order, "purchase");
  EXPECT_EQ(read(R"({"unknown": 1})").download_location, default_location);
}

// The server list is fixed: nine id and label pairs, with the default reg-eu-ireland at index 3.
TEST(DownloadServers, NineInTheirFixedOrder) {
  const json servers = *download_servers();
  ASSERT_EQ(servers.size(), 9u);
  EXPECT_EQ(servers.front().dump(), R"({"id":"reg-us-east","label":"US Standard"})");
  EXPECT_EQ(servers[3].dump(), R"j({"id":"reg-eu-ireland","label":"EU (Ireland)"})j");
  EXPECT_EQ(servers[6]["label"], "South America (Sao Paulo)");
  EXPECT_EQ(servers.back().dump(), R"j({"id":"reg-eu-central-1","label":"EU (Frankfurt)"})j");
}

}  // namespace
}  // namespace vm
