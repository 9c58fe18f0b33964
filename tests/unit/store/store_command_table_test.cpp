// The store's commands as the command table binds them, called with the page's argument names
// through the dispatcher.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "store_fixture.hpp"
#include "support/command_harness.hpp"

namespace vm {
namespace {

using nlohmann::json;

// Only the database state is filled in. The other states stay empty, which is enough for the store
// commands and the dialog.
class StoreCommandTableTest : public testing::StoreTest {
 protected:
  testing::CommandHarness commands{
      States{.db = db, .credentials = {}, .api = {}, .download = {}, .queue = {}, .data_dir = {}}};
  TestShell& shell = commands.shell;

  // call answers the whole Reply, kind included. value answers just its body.
  Reply call(std::string_view name, const std::string& args) { return commands.call(name, args); }
  json value(std::string_view name, const std::string& args) { return commands.value(name, args); }
};

// The page's camel-case argument names reach the same store functions. Setters answer null, and
// the upserts answer the count of records given.
TEST_F(StoreCommandTableTest, PageCallsReachTheStore) {
  EXPECT_TRUE(value("db_set_meta", R"({"metaKey": "k", "metaValue": "v"})").is_null());
  EXPECT_EQ(value("db_get_meta", R"({"metaKey": "k"})"), json::parse(R"({"meta_key":"k","meta_value":"v"})"));
  EXPECT_TRUE(value("db_set_libmeta", R"({"prodNum": 3, "metaKey": "k", "metaValue": "v"})").is_null());
  EXPECT_EQ(value("db_get_libmeta", R"({"prodNum": 3, "metaKey": "k"})")["meta_value"], "v");
  EXPECT_EQ(value("db_upsert_libraries", R"({"userId": 4, "libs": [{"prod_num": 3, "date": 1}]})"), 1);
  // Passing libStatus marks the library's download_state as well as the files, as the libraries
  // check below shows.
  EXPECT_EQ(value("db_upsert_files", R"({"userId": 4, "files": [{"file_id": "f", "product_id": 3}],
                                         "libStatus": "DOWNLOADING"})"),
            1);
  EXPECT_TRUE(value("db_set_file_status", R"({"fileId": "f", "status": "DOWNLOADED-VERIFIED"})").is_null());
  EXPECT_TRUE(
      value("db_set_library_install_location", R"({"prodNum": 3, "installLocation": "/i"})").is_null());
  EXPECT_EQ(value("db_get_files", R"({"prodNum": 3, "userId": 4})")[0]["status"], "DOWNLOADED-VERIFIED");
  const json libraries = value("db_get_libraries", R"({"userId": 4})");
  EXPECT_EQ(libraries[0]["install_location"], "/i");
  EXPECT_EQ(libraries[0]["download_state"], "DOWNLOADING");
  EXPECT_EQ(value("download_servers", "{}").size(), 9u);

  const std::string folder = (dir / "libs").string();
  // set_preferences takes the record under the single argument "preferences". A value of null
  // means success.
  EXPECT_TRUE(
      value("set_preferences", R"({"preferences": {"downloadLocation": )" + json(folder).dump() + "}}")
          .is_null());
  EXPECT_EQ(value("download_location_preference", "{}"), folder);
  EXPECT_EQ(value("get_preferences", "{}")["downloadLocation"], folder);
  // The page sees the preferences' keys in their record order, not sorted.
  EXPECT_EQ(call("get_preferences", "{}").body.dump(),
            R"({"downloadServer":"reg-eu-ireland","downloadLocation":)" + json(folder).dump() +
                R"(,"shouldDeleteRar":false,"downloadManualOnly":false,"sortingOrder":"purchase"})");

  // A record that cannot be read is answered as an argument error. Its text names the argument and
  // the command, followed by the reader's own reason.
  const Reply refused = call("set_preferences", R"({"preferences": {"shouldDeleteRar": null}})");
  EXPECT_EQ(refused.kind, Reply::Kind::argument_error);
  EXPECT_EQ(refused.body,
            "invalid args `preferences` for command `set_preferences`: invalid type: null, "
            "expected a boolean");
}

// The dialog runs as a task on the shell's main loop, so that loop has to be running on another
// thread while the commands wait for answers. A chosen folder is answered as its path string, and
// a cancel is answered as null. A null and a missing defaultPath are both accepted.
TEST_F(StoreCommandTableTest, DirectoryDialogRunsAsARuntimeTask) {
  shell.folder_answer = std::filesystem::path("/chosen");
  std::thread main_thread([this] { shell.run([] {}); });
  const json chosen = value("show_directory_dialog", R"({"defaultPath": null})");
  shell.folder_answer = std::nullopt;
  const json cancelled = value("show_directory_dialog", "{}");
  // Stopping the loop first lets the join return.
  shell.quit();
  main_thread.join();
  EXPECT_EQ(chosen, "/chosen");
  EXPECT_TRUE(cancelled.is_null());
  EXPECT_EQ(shell.picker_calls().size(), 2u);
}

}  // namespace
}  // namespace vm
