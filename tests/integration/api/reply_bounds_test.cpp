// Service replies and covers past their bounds, from a site that would send far more: refused
// with the command's text while reading, nothing stored, the process's memory barely moved.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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
// Far below what a refused body here would take; room for the 32 MiB a reply may reach, held under
// the sanitizers. A reader that grows one string past the bound already goes over.
constexpr std::uint64_t margin = 64 * mebibyte;

// The program's commands against one streaming site, with a data folder of their own.
class BoundedReplies : public ::testing::Test {
 protected:
  Reply call_against(const StreamingServer& site, std::string_view command, const char* args) {
    testing::CommandHarness commands{States{.db = {},
                                            .credentials = {},
                                            .api = {site.root() + "fernhub/api/1.0/", site.root(),
                                                    std::make_shared<HttpClient>(HttpClientOptions{})},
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
  EXPECT_EQ(reply.body, "fernhub api error: the reply is larger than 32 MiB");
  EXPECT_LT(growth.bytes(), margin);
  EXPECT_LT(site.sent(), 32 * mebibyte + margin);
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
