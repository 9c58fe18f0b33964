// UTF-8 validation, repair to U+FFFD per maximal invalid subsequence, and Unicode trimming.

#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Utf8, RepairsEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},                           // truncated sequence: one replacement
      {"\xED\xA0\x80", r + r + r},               // a surrogate is three errors
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // outside the BMP
      {"\xC0\xAF", r + r},                       // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space("  \t a b \n"), "a b");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break spaces
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

}  // namespace
}  // namespace vm
