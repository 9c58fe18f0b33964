// Start-up: the data folder is created, the database checked, and the states built from it.

#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "store/database.hpp"
#include "support/temp_dir.hpp"
#include "system/support_log.hpp"

namespace vm {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", (dir / "deep" / "share").c_str(), 1); }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }

  testing::TempDir dir;
  Settings settings = *load_settings({});
  std::filesystem::path data_dir() const { return dir / "deep" / "share" / settings.application_identifier; }
};

TEST_F(SetupTest, FirstStartCreatesTheFolderAndTheDatabase) {
  const auto states = setup(settings, nullptr);
  ASSERT_TRUE(states.ok()) << states.error();
  EXPECT_EQ((*states)->data_dir.dir, data_dir());
  EXPECT_EQ((*states)->db.db_path, data_dir() / "vldx.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "vldx.db"));
  EXPECT_EQ((*states)->api.base_url, settings.api_base);
  EXPECT_EQ((*states)->download.http_client->options().read_timeout, std::chrono::seconds(60));
  EXPECT_EQ((*states)->download.retry_waits, settings.retry_waits);
  EXPECT_FALSE((*states)->api.http_client->options().read_timeout);
  EXPECT_FALSE(*(*states)->queue.pause_flag);

  // A second start finds everything in place.
  ASSERT_TRUE(setup(settings, nullptr).ok());
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The folder, the database with its journal and the support log hold the account's data: none
// of them may be readable by the group or others, whatever the umask lets through.
TEST_F(SetupTest, TheDataFolderAndItsFilesAreTheOwnersAlone) {
  const mode_t umask_before = ::umask(0);
  ASSERT_TRUE(setup(settings, nullptr).ok());
  ASSERT_TRUE(append_support_log(data_dir() / support_log_name, "info", "a line").ok());
  auto db = open_database(data_dir() / "vldx.db");
  ASSERT_TRUE(db.ok()) << db.error();
  // A write transaction keeps its rollback journal until it ends.
  ASSERT_EQ(sqlite3_exec(db->get(), "BEGIN; CREATE TABLE probe(x); INSERT INTO probe VALUES (1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const char* name : {"vldx.db", "vldx.db-journal", "vm.log"})
    EXPECT_EQ(mode_of(data_dir() / name), 0600u) << name;
  EXPECT_EQ(sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

  // A folder left open by an earlier start is closed; its files keep what they have.
  ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
  ASSERT_TRUE(setup(settings, nullptr).ok());
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  ::umask(umask_before);
}

TEST_F(SetupTest, ADatabaseThatCannotBeOpenedDoesNotStopStartUp) {
  std::filesystem::create_directories(data_dir() / "vldx.db");
  ::testing::internal::CaptureStderr();
  const auto states = setup(settings, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(states.ok());
  EXPECT_EQ(
      err.rfind(
          "failed to initialise database at " + (data_dir() / "vldx.db").string() + ": database error: ", 0),
      0u)
      << err;
  EXPECT_FALSE(open_database((*states)->db.db_path).ok());
}

TEST_F(SetupTest, AFolderThatCannotBeCreatedEndsStartUp) {
  testing::write_file(dir / "deep", "a file where a folder should be");
  const auto states = setup(settings, nullptr);
  ASSERT_FALSE(states.ok());
  EXPECT_EQ(states.error().rfind("cannot create " + data_dir().string() + ": ", 0), 0u) << states.error();
}

}  // namespace
}  // namespace vm
