// JSON nested far past the reader's limit, or holding more keys and values than it allows, from
// every outside source the program reads it from: a service reply, the update manifest, an
// installed library's version file and a page call. Each answers its reader's error and the
// program goes on answering; a document at the limit still reaches the page whole.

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

// A list of `values` keys and values: the list and its zeros.
std::string zeros(size_t values) {
  std::string text = "[";
  for (size_t i = 1; i < values; ++i) text += i == 1 ? "0" : ",0";
  return text + "]";
}

struct OverBound {
  std::string refused;          // past the bound
  std::string reason;           // what the readers of service, manifest and file say
  std::string arguments_error;  // what a page call says
  std::string at_bound;         // as much as the bound allows
};

// The stand-in for the service and the release host: the libraries of user 1 are the refused
// document, those of user 2 the one at the bound.
void expect_every_reader_refuses(const OverBound& c) {
  const testing::LoopbackServer server([&](httplib::Server& routes) {
    routes.Get("/fernhub/api/1.0/libs.php", [&](const httplib::Request& request,
                                                httplib::Response& response) {
      response.set_content(request.get_param_value("u") == "1" ? c.refused : c.at_bound, "application/json");
    });
    routes.Get("/downloads/latest.json", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(c.refused, "application/json");
    });
  });
  TempDir home;
  const auto library = home / "Deep Library";
  std::filesystem::create_directories(library);
  testing::write_file(library / "version.lib", c.refused);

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
       "fernhub api error: error decoding response body: " + c.reason},
      {"check_for_update", nlohmann::json::object(),
       "cannot check for an update: the update manifest is not JSON: " + c.reason},
      {"read_version_file",
       {{"location", library.string()}},
       "cannot parse " + (library / "version.lib").string() + ": " + c.reason},
  };
  for (const Case& reader : cases) {
    SCOPED_TRACE(reader.command);
    const auto reply = program.call(reader.command, reader.args);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, reader.error);
    EXPECT_EQ(program.call("downloads_paused", nlohmann::json::object()).status, 200);
  }

  httplib::Client client("127.0.0.1", program.port());
  client.set_read_timeout(std::chrono::seconds(120));
  const auto call = client.Post("/__bridge/invoke/userdata_dir", {{"X-Valdrin-Key", program.key()}},
                                R"({"args":)" + c.refused + "}", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 400);
  EXPECT_EQ(nlohmann::json::parse(call->body),
            "invalid args for command `userdata_dir`: " + c.arguments_error);

  EXPECT_EQ(program.invoke("api_get_libs", {{"auth", {{"secret", "s"}, {"userId", 2}}}}),
            nlohmann::json::parse(c.at_bound));
  // Still running, so it is the test's SIGTERM that ends it.
  EXPECT_EQ(program.stop(), 128 + SIGTERM);
}

TEST(DeepJson, EveryReaderRefusesItAndTheProgramLivesOn) {
  // Far past any stack: the release build died of a reply like this one.
  expect_every_reader_refuses({nested(200000), "nesting deeper than 512 levels at byte 513",
                               "the arguments are nested deeper than 512 levels", nested(512)});
}

TEST(WideJson, EveryReaderRefusesTooManyValuesAndTheProgramLivesOn) {
  // A megabyte, each of whose zeros would cost tens of bytes once built; the 500,001st value
  // (the 500,000th zero) starts at byte 1,000,000.
  expect_every_reader_refuses({zeros(500001), "more than 500000 keys and values at byte 1000000",
                               "the arguments hold more than 500000 keys and values", zeros(500000)});
}

}  // namespace
}  // namespace vm
