// The program's reading of the release manifest: what it accepts, what it ignores, and the
// reader's text for each document it refuses.

#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace vm {
namespace {

using nlohmann::json;

// A well-formed release with both required string fields, reused wherever a platform entry is
// needed.
const json release = {{"signature", "c2ln"}, {"url", "https://example.test/vm"}};

TEST(Manifest, ReadsTheFieldsItKnowsAndIgnoresTheRest) {
  struct Case {
    const char* what;
    json document;
    std::string notes;
    std::optional<std::string> pub_date;
    size_t platforms;
  };
  // Missing notes read as empty text, a missing or null pub_date as nullopt and missing platforms
  // as none; unknown keys, a top-level signature of any type and extra keys inside a release are
  // ignored, and the array form gives the fields by position and may stop after the version.
  const Case cases[] = {
      {"everything",
       {{"version", "2.0.1"},
        {"notes", "Fixes"},
        {"pub_date", "2026-01-01T00:00:00Z"},
        {"platforms", {{"linux-x86_64", release}}}},
       "Fixes",
       "2026-01-01T00:00:00Z",
       1},
      {"no notes, no date, no platforms", {{"version", "2.0.1"}}, "", std::nullopt, 0},
      {"a null date", {{"version", "2.0.1"}, {"pub_date", nullptr}}, "", std::nullopt, 0},
      {"a signature of the whole manifest beside it",
       {{"version", "2.0.1"}, {"signature", 42}, {"platforms", {{"linux-x86_64", release}}}},
       "",
       std::nullopt,
       1},
      {"extra keys inside a release",
       {{"version", "2.0.1"},
        {"platforms", {{"linux-x86_64", {{"url", "u"}, {"signature", "s"}, {"size", 3}}}}}},
       "",
       std::nullopt,
       1},
      {"the array form",
       json::array({"2.0.1", "Fixes", nullptr, {{"linux-x86_64", json::array({"s", "u"})}}}), "Fixes",
       std::nullopt, 1},
      {"the array form, stopping after the version", json::array({"2.0.1"}), "", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case carries version "2.0.1", checked below along with the case's notes, date and
    // platform count.
    const auto manifest = read_manifest(c.document);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "2.0.1");
    EXPECT_EQ(manifest->notes, c.notes);
    EXPECT_EQ(manifest->pub_date, c.pub_date);
    EXPECT_EQ(manifest->platforms.size(), c.platforms);
  }
}

TEST(Manifest, KeepsTheVersionAndTheReleaseAsWritten) {
  // The version is kept as written, its leading "v" included, and every target's entry is kept,
  // not only the one for this platform.
  const auto manifest = read_manifest(
      {{"version", "v2.0.1"}, {"platforms", {{"linux-x86_64", release}, {"windows-x86_64", release}}}});
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "v2.0.1");
  // The release is looked up by its target key; its signature and url are kept as written.
  const auto& linux = manifest->platforms.at("linux-x86_64");
  EXPECT_EQ(linux.signature, "c2ln");
  EXPECT_EQ(linux.url, "https://example.test/vm");
  EXPECT_TRUE(manifest->platforms.contains("windows-x86_64"));
}

TEST(Manifest, RefusesABrokenDocumentWithTheReadersText) {
  struct Case {
    json document;
    std::string error;
  };
  // Each error is the reader's text: a wrong type names what was found and what was expected, and
  // notes may be absent but not null, while pub_date accepts null.
  const Case cases[] = {
      {"2.0.1", "invalid type: string \"2.0.1\", expected struct Manifest"},
      {nullptr, "invalid type: null, expected struct Manifest"},
      {json::object(), "missing field `version`"},
      {{{"version", 201}}, "invalid type: integer `201`, expected a string"},
      {{{"version", "2.0.1"}, {"notes", nullptr}}, "invalid type: null, expected a string"},
      {{{"version", "2.0.1"}, {"pub_date", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"version", "2.0.1"}, {"platforms", json::array()}}, "invalid type: sequence, expected a map"},
      {{{"version", "2.0.1"}, {"platforms", {{"linux-x86_64", "u"}}}},
       "invalid type: string \"u\", expected struct PlatformRelease"},
      // Another target's entry is never used, yet it must be well formed.
      {{{"version", "2.0.1"}, {"platforms", {{"linux-x86_64", release}, {"macos-aarch64", {{"url", "u"}}}}}},
       "missing field `signature`"},
      {{{"version", "2.0.1"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}, {"url", false}}}}}},
       "invalid type: boolean `false`, expected a string"},
      // A wrong value is reported before a missing field, as a reader that walks the members would.
      {{{"notes", 3}}, "invalid type: integer `3`, expected a string"},
      {json::array({"2.0.1", "n", nullptr, json::object(), "extra"}),
       "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.dump());
    // The trace names the refused document as JSON text.
    const auto manifest = read_manifest(c.document);
    ASSERT_FALSE(manifest);
    // The whole error text must match, so the first problem the reader meets is the one reported,
    // as in the case where a wrong notes type is named before the missing version.
    EXPECT_EQ(manifest.error(), c.error);
  }
}

}  // namespace
}  // namespace vm
