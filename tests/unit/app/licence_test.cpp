// The licence travels byte for byte: CR LF breaks, typographic quotes, the euro sign.

#include <gtest/gtest.h>

#include "commands/read_eula.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

TEST(Licence, IsTheShippedFileByteForByte) {
  const auto text = read_eula();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, testing::read_file(VM_SOURCE_DIR "/config/licence.txt"));
  EXPECT_EQ(*text, *read_eula());
}

TEST(Licence, HasCrLfBreaksOnlyAndNoBreakAtTheEnd) {
  const std::string text = *read_eula();
  ASSERT_GT(text.size(), 100u);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << "bare line feed at " << i;
    }
    if (text[i] == '\r') {
      EXPECT_EQ(text[i + 1], '\n') << "bare carriage return at " << i;
    }
  }
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\xE2\x80\x9C"), std::string::npos);  // left double quotation mark
  EXPECT_NE(text.find("\xE2\x80\x9D"), std::string::npos);  // right double quotation mark
  EXPECT_NE(text.find("\xE2\x82\xAC"), std::string::npos);  // euro sign
}

}  // namespace
}  // namespace vm
