// JSON nested far past the reader's limit, from every outside source the program reads it from:
// a service reply, the update manifest, an installed library's version file and a page call.
// Each answers its reader's error and the program goes on answering.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "integration/pipeline/browser_program.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::BrowserProgram;
using testing::TempDir;

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Far past any stack: the release build died of a reply like this one.
const std::string deep = nested(200000);
const std::string refused_at = "nesting deeper than 512 levels at byte 513";

// The stand-in for the service and the release host: the libraries of user 1 are the deep reply,
// those of user 2 nest exactly as deep as the reader allows.
void nesting_routes(httplib::Server& routes) {
  routes.Get("/fernhub/api/1.0/libs.php", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_param_value("u") == "1" ? deep : nested(512), "application/json");
  });
  routes.Get("/downloads/latest.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(deep, "application/json");
  });
}

TEST(DeepJson, EveryReaderRefusesItAndTheProgramLivesOn) {
  const testing::LoopbackServer server(nesting_routes);
  TempDir home;
  const auto library = home / "Deep Library";
  std::filesystem::create_directories(library);
  testing::write_file(library / "version.lib", deep);

  BrowserProgram program(home.path(), {{"VLDX_SITE_ROOT", server.root()},
                                       {"VLDX_UPDATE_MANIFEST", server.root() + "downloads/latest.json"}});
  ASSERT_TRUE(program.up());

  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"api_get_libs",
       {{"auth", {{"secret", "s"}, {"userId", 1}}}},
       "fernhub api error: error decoding response body: " + refused_at},
      {"check_for_update", nlohmann::json::object(),
       "cannot check for an update: the update manifest is not JSON: " + refused_at},
      {"read_version_file",
       {{"location", library.string()}},
       "cannot parse " + (library / "version.lib").string() + ": " + refused_at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto reply = program.call(c.command, c.args);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, c.error);
    EXPECT_EQ(program.call("downloads_paused", nlohmann::json::object()).status, 200);
  }

  httplib::Client client("127.0.0.1", program.port());
  client.set_read_timeout(std::chrono::seconds(120));
  const auto call = client.Post("/__bridge/invoke/userdata_dir", {{"X-Valdrin-Key", program.key()}},
                                R"({"args":)" + deep + "}", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 400);
  EXPECT_EQ(nlohmann::json::parse(call->body),
            "invalid args for command `userdata_dir`: the arguments are nested deeper than 512 levels");

  // A reply as deep as the limit allows still reaches the page whole.
  EXPECT_EQ(program.invoke("api_get_libs", {{"auth", {{"secret", "s"}, {"userId", 2}}}}),
            nlohmann::json::parse(nested(512)));
  // Still running, so it is the test's SIGTERM that ends it.
  EXPECT_EQ(program.stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace vm
