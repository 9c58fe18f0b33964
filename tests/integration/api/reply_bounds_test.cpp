// Service replies and covers past their bounds, from a site that would send far more, and library
// lists of too many keys and values: refused with the command's text while reading or before
// anything is built, nothing stored, the process's memory barely moved.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "commands/context.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
using testing::PeakGrowth;
using testing::StreamingServer;

constexpr std::uint64_t mebibyte = 1024 * 1024;
// Far below what a refused body here would take; room for the 16 MiB a reply may reach, held under
// the sanitizers. A reader that grows one string past the bound already goes over.
constexpr std::uint64_t margin = 64 * mebibyte;

// The program's commands against one streaming site, with a data folder of their own.
class BoundedReplies : public ::testing::Test {
 protected:
  Reply call_against(const StreamingServer& site, std::string_view command, const char* args) {
    return call_against(site.root(), command, args);
  }
  Reply call_against(const std::string& site_root, std::string_view command, const char* args) {
    testing::CommandHarness commands{States{
        .db = {},
        .credentials = {},
        .api = {site_root + "fernhub/api/1.0/", site_root, std::make_shared<HttpClient>(HttpClientOptions{})},
        .download = {},
        .queue = {},
        .data_dir = {dir.path()}}};
    return commands.call(command, args);
  }

  testing::TempDir dir;
};

TEST_F(BoundedReplies, AnEndlessLibraryListIsRefusedPastItsBound) {
  StreamingServer site(StreamingServer::endless, false);
  const PeakGrowth growth;
  const Reply reply = call_against(site, "api_get_libs", R"({"auth":{"secret":"s","userId":7}})");
  EXPECT_EQ(reply.kind, Reply::Kind::handler_error);
  EXPECT_EQ(reply.body, "fernhub api error: the reply is larger than 16 MiB");
  EXPECT_LT(growth.bytes(), margin);
  EXPECT_LT(site.sent(), 16 * mebibyte + margin);
}

// Within the byte bound, the stand-in's library list holds five million empty objects, which
// would take gigabytes once built: refused when counted, for one call and for eight at once.
TEST_F(BoundedReplies, ALibraryListOfTooManyValuesIsRefusedBeforeItIsBuilt) {
  testing::DemoService service(testing::small_catalogue());
  ASSERT_TRUE(service.started());
  std::string list = "[{}";
  while (list.size() + 4 <= 16 * mebibyte) list += ",{}";
  list += "]";
  service.override_endpoint("libs.php", 200, list);
  // The list is value 1; its n-th object, value n + 1, starts at byte 3n - 1.
  const std::string refusal = fmt::format(
      "fernhub api error: error decoding response body: more than 500000 keys and values at byte {}",
      3 * 500'000 - 1);
  const char* args = R"({"auth":{"secret":"sess-secret","userId":77}})";
  {
    const PeakGrowth growth;
    const Reply reply = call_against(service.site_root(), "api_get_libs", args);
    EXPECT_EQ(reply.kind, Reply::Kind::handler_error);
    EXPECT_EQ(reply.body, refusal);
    EXPECT_LT(growth.bytes(), 256 * mebibyte);
  }
  {
    const PeakGrowth growth;
    std::vector<std::future<Reply>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async,
                                 [&] { return call_against(service.site_root(), "api_get_libs", args); }));
    for (auto& call : calls) EXPECT_EQ(call.get().body, refusal);
    EXPECT_LT(growth.bytes(), 1024 * mebibyte);
  }
}

TEST_F(BoundedReplies, ACoverPastItsBoundIsLoggedAndNothingIsStored) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool announce_length;
  } cases[] = {
      {"announced as 2 GiB", 2048 * mebibyte, true},
      {"sent without a length", StreamingServer::endless, false},
  };
  int prod_num = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingServer site(c.size, c.announce_length);
    const PeakGrowth growth;
    const Reply reply =
        call_against(site, "fetch_cover_art", fmt::format(R"({{"prodNum":{}}})", prod_num).c_str());
    EXPECT_EQ(reply.kind, Reply::Kind::value);
    EXPECT_TRUE(reply.body.is_null()) << reply.body.dump();
    EXPECT_LT(growth.bytes(), margin);
    EXPECT_LT(site.sent(), 16 * mebibyte + margin);

    const std::string line = fmt::format(
        "\tCOVER ERROR\tcannot fetch the cover art of {}: fernhub api error: the cover is larger than 16 "
        "MiB\n",
        prod_num);
    const std::string log = testing::read_file(dir / "vm.log");
    EXPECT_TRUE(log.ends_with(line)) << log;
    // Neither the cover nor its part file: nothing of the reply reached the disk.
    EXPECT_TRUE(!fs::exists(dir / "covers") || fs::is_empty(dir / "covers"));
    ++prod_num;
  }
}

}  // namespace
}  // namespace vm
