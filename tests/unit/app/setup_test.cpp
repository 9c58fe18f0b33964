// Start-up: the data folder is created, the database checked, and the states built from it.

#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/database.hpp"
#include "support/temp_dir.hpp"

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
