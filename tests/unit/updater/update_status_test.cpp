// The update states as the page receives them: key order, tags, the message of each state, and
// the download percentage at its edges (no clamping, saturation, no number without a total).

#include "updater/update_status.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vm {
namespace {

// Checks each update state as the page receives it: the JSON from encode_update_status, compared
// as an exact string so the order of keys counts, and the message, which must be the same whether
// it comes from update_status or from update_status_message. The download message is checked at
// its edges: the percentage rounds down, is not capped at 100, stops at the largest 64-bit value
// instead of wrapping, and is left out when the total is unknown or zero. The ellipsis must be the
// single Unicode character and never three dots.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

TEST(UpdateStatus, EachStateHasItsJsonFormAndMessage) {
  struct Case {
    UpdateState state;
    const char* json;
  };
  // Only readyToRestart sets offersRestart; an unknown total becomes null and the message has no
  // percentage; empty release notes are still sent as an empty string.
  const Case cases[] = {
      {UpdateChecking{},
       R"({"state":{"state":"checking"},"message":"Checking for updates…","offersRestart":false})"},
      {UpdateUpToDate{},
       R"({"state":{"state":"upToDate"},"message":"You are running the latest version of the Valdrin Manager.","offersRestart":false})"},
      {UpdateAvailable{"v2.1.0-beta", "Fixes.\nMore fixes."},
       R"({"state":{"state":"available","version":"v2.1.0-beta","notes":"Fixes.\nMore fixes."},"message":"Version v2.1.0-beta is available.","offersRestart":false})"},
      {UpdateAvailable{"2.0.1", ""},
       R"({"state":{"state":"available","version":"2.0.1","notes":""},"message":"Version 2.0.1 is available.","offersRestart":false})"},
      {UpdateDownloading{999, 1000},
       R"({"state":{"state":"downloading","downloaded":999,"total":1000},"message":"Downloading the update… 99%","offersRestart":false})"},
      {UpdateDownloading{12, std::nullopt},
       R"({"state":{"state":"downloading","downloaded":12,"total":null},"message":"Downloading the update…","offersRestart":false})"},
      {UpdateReadyToRestart{},
       R"({"state":{"state":"readyToRestart"},"message":"The update is installed. Restart the Valdrin Manager to finish.","offersRestart":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const UpdateStatus status = update_status(c.state);
    // dump() keeps the order of the keys, so a change in key order fails this test even when the
    // content stays the same.
    EXPECT_EQ(encode_update_status(status).dump(), c.json);
    EXPECT_EQ(status.message, update_status_message(c.state));
  }
}

TEST(UpdateStatus, DownloadPercentageIsFlooredUnclampedAndSaturating) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::string message;
  };
  const std::string base = "Downloading the update\u2026";
  // 999 of 1000 shows 99% because the result rounds down, and 1500 of 1000 shows 150% because it
  // is not capped. A zero or missing total shows no number at all. In the last row, most × 100
  // stops at most, and most / 7 = 2635249153387078802.
  const Case cases[] = {
      {0, 1000, base + " 0%"},
      {999, 1000, base + " 99%"},
      {1000, 1000, base + " 100%"},
      {1500, 1000, base + " 150%"},
      {500, 0, base},
      {500, std::nullopt, base},
      // downloaded x 100 passes 2^64: the product stops at the largest value instead of wrapping.
      {most / 100 + 1, 1000, base + " " + std::to_string(most / 1000) + "%"},
      {most, 7, base + " " + std::to_string(most / 7) + "%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.downloaded);
    EXPECT_EQ(update_status_message(UpdateDownloading{c.downloaded, c.total}), c.message);
  }
}

TEST(UpdateStatus, TheEllipsisIsOneCharacter) {
  const std::string message = update_status_message(UpdateChecking{});
  EXPECT_EQ(message, "Checking for updates\xE2\x80\xA6");
  EXPECT_EQ(message.find("..."), std::string::npos);
}

}  // namespace
}  // namespace vm
