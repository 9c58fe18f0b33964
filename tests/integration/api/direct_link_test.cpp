// `api_direct_download_link`: the download-page address from the library's download code and
// the chosen download server, with the failures in their order of checking.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "api/catalogue_commands.hpp"
#include "store/database.hpp"
#include "store/preferences.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

class DirectLink : public ::testing::Test {
 protected:
  // Four libraries cover the cases: a code needing percent and plus encoding, an empty code, a
  // NULL code and a negative product number.
  void SetUp() override {
    auto connection = open_database(db.db_path);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_EQ(sqlite3_exec(connection->get(),
                           "INSERT INTO libraries (prod_num, download_code) VALUES "
                           "(1, 'GH 1&2=+'), (2, ''), (3, NULL), (-4, 'neg')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }

  testing::TempDir dir;
  DbState db{dir / "vldx.db"};
  // No HTTP client is given, so these tests expect the link to come from the stored library and
  // preferences alone.
  ApiState api{"https://site.invalid/fernhub/api/1.0/", "https://site.invalid/", nullptr};
};

// Worked example: 'GH 1&2=+' becomes GH+1%262%3D%2B, the space turned to plus and &, = and +
// percent-encoded; with no preference saved the server is reg-eu-ireland, and the product number
// keeps its sign.
TEST_F(DirectLink, EncodesCodeAndServerAndUsesTheDefaultServer) {
  struct Case {
    int64_t prod_num;
    const char* link;
  } cases[] = {
      {1, "https://site.invalid/dlg/cart/downloadvm.php?d=GH+1%262%3D%2B&s=reg-eu-ireland&p=1"},
      {2, "https://site.invalid/dlg/cart/downloadvm.php?d=&s=reg-eu-ireland&p=2"},
      {-4, "https://site.invalid/dlg/cart/downloadvm.php?d=neg&s=reg-eu-ireland&p=-4"},
  };
  for (const auto& c : cases) {
    const auto link = api_direct_download_link(db, api, c.prod_num);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, c.link);
  }
  auto preferences = default_preferences();
  preferences.download_server = "reg us&x";
  ASSERT_TRUE(set_preferences(db, preferences));
  EXPECT_EQ(*api_direct_download_link(db, api, 1),
            "https://site.invalid/dlg/cart/downloadvm.php?d=GH+1%262%3D%2B&s=reg+us%26x&p=1");
}

// An empty code still yields a link, but a NULL code reads as no library at all; a database in a
// folder that does not exist fails with the database prefix instead.
TEST_F(DirectLink, FailsForAMissingLibraryAndAnUnopenableDatabase) {
  EXPECT_EQ(api_direct_download_link(db, api, 1234).error(), "no library 1234 in the collection");
  EXPECT_EQ(api_direct_download_link(db, api, 3).error(), "no library 3 in the collection");

  const DbState nowhere{dir / "missing" / "folder" / "vldx.db"};
  const auto failed = api_direct_download_link(nowhere, api, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("database error: ")) << failed.error();
}

}  // namespace
}  // namespace vm
