// The cover cache against the stand-in service: stored once, failures logged at "COVER ERROR"
// and never answered to the page.

#include "api/cover_art.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf8.hpp"
#include "demo_service.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Eight head bytes, 3000 zero bytes and a tail: the stored file must match all 3011 bytes, so a
// copy cut short at the first zero byte fails the comparison.
const std::string cover_bytes = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(3000, '\0') + "end";

class CoverArt : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()); }

  // Failures land in vm.log inside the data folder itself, the same file the first test expects
  // never to be created.
  std::string log() { return testing::read_file(data_dir.dir / "vm.log"); }
  size_t cover_requests() { return service.queries_of("fernhub/api/1.0/cover.php").size(); }

  // Library 1234 names a cover file the service serves from its files folder; 5678 names none, so
  // its cover request is refused with 404.
  testing::DemoService service{
      {{"libraries", {{{"prod_num", 1234}, {"cover", "c1234.png"}}, {{"prod_num", 5678}}}}},
      {.files = {{"c1234.png", cover_bytes}}}};
  ApiState api{service.api_base(), service.site_root(), std::make_shared<HttpClient>(HttpClientOptions{})};
  testing::TempDir dir;
  DataDirState data_dir{dir.path()};
  Runtime runtime;
};

// The first fetch must create the covers folder, write 1234.png through a .part file that is gone
// afterwards, and ask cover.php once with the query pn=1234.
TEST_F(CoverArt, StoresTheCoverOnceInANewCoversFolder) {
  ASSERT_FALSE(fs::exists(dir / "covers"));
  EXPECT_TRUE(fetch_cover_art(api, data_dir, runtime, 1234));
  EXPECT_EQ(testing::read_file(dir / "covers" / "1234.png"), cover_bytes);
  EXPECT_FALSE(fs::exists(dir / "covers" / "1234.png.part"));
  EXPECT_EQ(service.queries_of("fernhub/api/1.0/cover.php"), std::vector<std::string>{"pn=1234"});

  // Stored: no request, no log line.
  EXPECT_TRUE(fetch_cover_art(api, data_dir, runtime, 1234));
  EXPECT_EQ(cover_requests(), 1u);
  EXPECT_FALSE(fs::exists(dir / "vm.log"));
}

// fetch_cover_art answers true even when the fetch fails: the failure goes only to the log, as a
// tab-separated COVER ERROR line naming the product number and the HTTP status.
TEST_F(CoverArt, ARefusedReplyIsLoggedAndStoresNothing) {
  EXPECT_TRUE(fetch_cover_art(api, data_dir, runtime, 5678));
  EXPECT_FALSE(fs::exists(dir / "covers" / "5678.png"));
  EXPECT_TRUE(
      log().ends_with("\tCOVER ERROR\tcannot fetch the cover art of 5678: fernhub api error: HTTP status "
                      "client error (404 Not "
                      "Found)\n"))
      << log();
  // Not stored, so the next call asks again.
  EXPECT_TRUE(fetch_cover_art(api, data_dir, runtime, 5678));
  EXPECT_EQ(cover_requests(), 2u);
}

// A folder in the place of 1234.png makes the final rename fail after a full download, so the
// bytes stay in 1234.png.part; the logged message names the target path but must not contain the
// service's address.
TEST_F(CoverArt, AFolderNamedLikeTheCoverIsFetchedOverAndTheRenameFailureLogged) {
  fs::create_directories(dir / "covers" / "1234.png" / "inside");
  EXPECT_TRUE(fetch_cover_art(api, data_dir, runtime, 1234));
  EXPECT_EQ(cover_requests(), 1u);
  EXPECT_EQ(testing::read_file(dir / "covers" / "1234.png.part"), cover_bytes);
  const std::string expected = "\tCOVER ERROR\tcannot fetch the cover art of 1234: cannot rename into " +
                               path_text(dir / "covers" / "1234.png") + ": ";
  EXPECT_NE(log().find(expected), std::string::npos) << log();
  EXPECT_EQ(log().find(service.site_root()), std::string::npos);
}

// A plain file called covers stops the folder from being created, and the logged error names that
// path.
TEST_F(CoverArt, AFileWhereTheCoversFolderShouldBeIsLogged) {
  testing::write_file(dir / "covers", "not a folder");
  EXPECT_TRUE(fetch_cover_art(api, data_dir, runtime, 1234));
  const std::string expected =
      "\tCOVER ERROR\tcannot fetch the cover art of 1234: cannot create " + path_text(dir / "covers") + ": ";
  EXPECT_NE(log().find(expected), std::string::npos) << log();
}

}  // namespace
}  // namespace vm
