// open_url and open_path in the running program against a stand-in opener first on PATH: an
// opener that stays running (as xdg-open does where it runs the browser itself) holds up no other
// command, and its command still answers how the opener ended.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/pipeline/browser_program.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::BrowserProgram;
using testing::TempDir;

TEST(Opener, OneThatStaysRunningHoldsUpNoOtherCommand) {
  TempDir home;
  const auto bin = home / "bin";
  std::filesystem::create_directories(bin);
  const auto held = home / "held", release = home / "release";
  // Holds an address ending in /hold until released (a minute at most, so no stray process
  // outlives a failed test), fails one ending in /fail, and opens everything else at once.
  testing::write_file(bin / "xdg-open", fmt::format(R"(#!/bin/sh
case "$1" in
  */hold) : > '{}'; i=0
    while [ ! -e '{}' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done ;;
  */fail) exit 3 ;;
esac
exit 0
)",
                                                    held.string(), release.string()));
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  BrowserProgram program(home.path(), {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(program.up());

  auto holding = program.invoke_later("open_url", {{"url", "http://127.0.0.1/hold"}});
  ASSERT_TRUE(testing::wait_for([&] { return std::filesystem::exists(held); }, std::chrono::seconds(60)));

  // While the opener runs: main-thread commands answer, and so does another opener.
  EXPECT_EQ(program.call("path_exists", {{"path", home.path().string()}}).body, true);
  EXPECT_EQ(program.call("downloads_paused", nlohmann::json::object()).status, 200);
  const auto folder = program.call("open_path", {{"path", home.path().string()}});
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.body, nullptr);
  const auto failed = program.call("open_url", {{"url", " http://127.0.0.1/fail "}});
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, "cannot open http://127.0.0.1/fail: the browser command exited with exit code: 3");
  // The held call waits for its opener: the hand-off is not over yet.
  EXPECT_EQ(holding.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  testing::write_file(release, "");
  const auto opened = holding.get();
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, nullptr);
}

}  // namespace
}  // namespace vm
