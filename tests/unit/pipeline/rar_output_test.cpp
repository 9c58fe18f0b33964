// The readers of the RAR tool's output: listing entries, percentages across block boundaries,
// and the shared top folder of an archive's entries.

#include "pipeline/rar_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm {
namespace {

TEST(ListingParser, ReadsEntriesAfterTheBannerWithTheirTypesAndSizes) {
  const std::string output =
      "\r\nUNRAR 6.21 freeware\r\nName: banner line, not an entry\r\n"  // a "Name: " before any entry is one
      "Size: 99\r\n"
      "\n        Name: Lib/a.wav  \n        Type: File\n        Size: 300000\n Packed size: 102187\n"
      "       Ratio: 34%\n"
      "        Name: Lib\n        Type: Directory\n        Size: 0\n"
      "        Name: STM\n        Type: Service\n        Size: +12\n Packed size: 1x\n"
      "        Name: odd\n        Type: Symlink\n        Size: 18446744073709551616\n Packed size: \n";
  const auto entries = parse_listing(output);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "banner line, not an entry");
  EXPECT_EQ(entries[0].size, 99u);
  EXPECT_EQ(entries[1].name, "Lib/a.wav  ");  // the name keeps its trailing blanks
  EXPECT_EQ(entries[1].size, 300000u);
  EXPECT_EQ(entries[1].compressed_size, 102187u);
  EXPECT_FALSE(entries[1].is_directory);
  EXPECT_TRUE(entries[2].is_directory);
  EXPECT_FALSE(entries[2].compressed_size.has_value());
  EXPECT_TRUE(entries[3].is_service);
  EXPECT_FALSE(entries[3].is_directory);
  EXPECT_EQ(entries[3].size, 12u);
  EXPECT_FALSE(entries[3].compressed_size.has_value());
  EXPECT_FALSE(entries[4].is_directory || entries[4].is_service);
  EXPECT_EQ(entries[4].size, 0u);  // overflowing
  EXPECT_FALSE(entries[4].compressed_size.has_value());
}

TEST(ListingParser, IgnoresLinesBeforeTheFirstEntry) {
  EXPECT_TRUE(parse_listing("UNRAR 6.21\nArchive: x.rar\nSize: 5\nType: Directory\n").empty());
  const auto entries = parse_listing("Size: 5\nName: only\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 0u);  // an entry without a size line
}

std::vector<uint8_t> scan(const std::vector<std::string>& blocks) {
  PercentScanner scanner;
  std::vector<uint8_t> reported;
  for (const auto& block : blocks)
    if (const auto percent = scanner.feed(block)) reported.push_back(*percent);
  return reported;
}

TEST(PercentScanner, ReadsTheLastPercentOfEachBlock) {
  struct Case {
    std::vector<std::string> blocks;
    std::vector<uint8_t> reported;
  };
  const std::string long_block = std::string(4095, ' ') + "4";
  const Case cases[] = {
      {{"\b\b\b\b  3%", "\b\b\b\b 12%\b\b\b\b 13%"}, {3, 13}},
      {{long_block, "7%"}, {47}},   // a number cut by the block boundary
      {{"1000000005", "%"}, {}},    // cut, and too large however long its cut-off head
      {{"  100%"}, {100}},          //
      {{" 30%", " 1234%"}, {30}},   // too large: nothing reported
      {{" 255%", " 256%"}, {255}},  //
      {{"% %%", "abc%"}, {}},       // no digits before the sign
      {{" 9% then 1234%"}, {9}},    // a later bad value keeps the earlier one
      {{"  1", "2", "3%"}, {123}},  // carried over twice
      {{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
        "12",
        "3%"},
       {123}},
      {{"007%"}, {7}},
      {{"\xff\xfe"
        "5%"},
       {5}},  // bytes that are not UTF-8 are replaced, not fatal
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.blocks), c.reported) << ::testing::PrintToString(c.blocks);
}

ArchiveEntry entry(std::string name, bool service = false) {
  ArchiveEntry e;
  e.name = std::move(name);
  e.is_service = service;
  return e;
}

TEST(SharedTopFolder, NamesTheOneFolderAllEntriesShare) {
  struct Case {
    std::vector<ArchiveEntry> entries;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {{entry("Lib/a.wav"), entry("Lib\\b.wav"), entry("Lib")}, "Lib"},
      {{entry("/Lib//a.wav"), entry("\\Lib")}, "Lib"},
      {{entry("Lib/a.wav"), entry("top.txt")}, std::nullopt},
      {{entry("Lib/a.wav"), entry("CMT", true)}, "Lib"},
      {{entry("CMT", true)}, std::nullopt},
      {{}, std::nullopt},
      {{entry("Lib/a.wav"), entry("/")}, std::nullopt},
      {{entry("../a.wav"), entry("..")}, std::nullopt},
      {{entry("./a.wav")}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const auto& e : c.entries) names += e.name + ";";
    EXPECT_EQ(shared_top_folder(c.entries), c.folder) << names;
  }
}

}  // namespace
}  // namespace vm
