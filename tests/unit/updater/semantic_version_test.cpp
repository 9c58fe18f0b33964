// The version rule of the self-update: any difference in any of the five parts offers the
// release, older ones included; and the semver grammar that decides what a version is.

#include "updater/semantic_version.hpp"

#include <gtest/gtest.h>

namespace vm {
namespace {

// Fixes the update rule as plain inequality: against a running 2.0.0, any announced version whose
// major, minor, patch, pre-release or build part differs is offered, older ones and build-only
// changes included, while a leading "v" is ignored. Further tests check that equal pre-release and
// build parts are not offered, how a full version splits into parts, and that text outside the
// semver grammar, or past the 64-bit range, is refused with a message naming it.
TEST(SemanticVersion, OffersEveryReleaseThatDiffersInAnyPart) {
  struct Case {
    const char* announced;
    bool offered;
  };
  const Case cases[] = {
      {"2.0.0", false},       {"v2.0.0", false}, {"2.0.1", true},         {"2.1.0", true},
      {"3.0.0", true},        {"1.9.0", true},   {"1.9.99", true},        {"2.0.0-beta", true},
      {"2.0.0-beta.1", true}, {"2.0.0+1", true}, {"2.0.0+build.7", true}, {"v2.0.0+1", true},
  };
  const auto running = parse_semantic_version("2.0.0");
  ASSERT_TRUE(running) << running.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    const auto announced = parse_semantic_version(c.announced);
    ASSERT_TRUE(announced) << announced.error();
    EXPECT_EQ(version_differs(*running, *announced), c.offered);
  }
}

TEST(SemanticVersion, EqualPreReleaseAndBuildAreNotOffered) {
  const auto running = parse_semantic_version("2.0.0-rc.1+linux.7");
  // The leading "v" appears on one side only, and the two versions still compare as equal.
  const auto same = parse_semantic_version("v2.0.0-rc.1+linux.7");
  // Only the last build identifier differs, and that alone is enough to offer the release.
  const auto other_build = parse_semantic_version("2.0.0-rc.1+linux.8");
  ASSERT_TRUE(running && same && other_build);
  EXPECT_FALSE(version_differs(*running, *same));
  EXPECT_TRUE(version_differs(*running, *other_build));
}

TEST(SemanticVersion, ReadsTheParts) {
  const auto v = parse_semantic_version("v10.20.30-alpha-1.0.x-y+001.sha-5114f85");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  // Pre-release identifiers split on dots only, so hyphens stay inside them ("alpha-1", "x-y").
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"alpha-1", "0", "x-y"}));
  // Build identifiers keep leading zeros such as "001", which numeric pre-release identifiers may
  // not have ("2.0.0-01" is refused below).
  EXPECT_EQ(v->build, (std::vector<std::string>{"001", "sha-5114f85"}));
}

TEST(SemanticVersion, RefusesWhatTheGrammarDoesNotAllow) {
  // The refused texts include missing or extra parts, leading zeros, an uppercase or doubled "v",
  // surrounding spaces, empty identifiers, non-ASCII and underscore characters, a negative sign,
  // and 18446744073709551616, which is 2^64 and one past the largest 64-bit unsigned value.
  const char* refused[] = {
      "",           "2",        "2.0",     "2.0.0.0",   "02.0.0", "2.00.0",
      "2.0.x",      "V2.0.0",   " 2.0.0",  "2.0.0 ",    "2.0.0-", "2.0.0+",
      "2.0.0-a..b", "2.0.0-01", "2.0.0-é", "2.0.0+a_b", "-1.0.0", "18446744073709551616.0.0",
      "vv2.0.0",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const auto v = parse_semantic_version(text);
    ASSERT_FALSE(v);
    // Checks only the prefix, so each reason can be worded freely while still naming the refused
    // text.
    EXPECT_TRUE(v.error().starts_with(std::string(text) + " is not a semantic version: ")) << v.error();
  }
}

}  // namespace
}  // namespace vm
