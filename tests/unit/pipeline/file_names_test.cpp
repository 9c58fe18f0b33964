// Local file names: what an address gives (signed links, trailing slashes, dot segments), the
// manual's name after its library, and the target path with its two refusals.
#include "pipeline/file_names.hpp"

#include <gtest/gtest.h>

namespace vm {
namespace {

// Only the segment after the last slash of the path counts. The query and fragment are cut first,
// since they may hold slashes. Percent escapes are kept as written, and an empty segment, "." or
// "..", or a name holding a NUL byte gives no name.
TEST(FileNameFromUrl, TakesTheLastPathSegmentOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"https://dl.example/files/reg-eu/Lib.part2.rar", "Lib.part2.rar"},
      {"https://dl.example/files/Lib.part2.rar?token=abc", "Lib.part2.rar"},
      // A signed link's query and fragment may hold slashes of their own.
      {"https://dl.example/files/Lib.rar?sig=a/b/c&exp=1", "Lib.rar"},
      {"https://dl.example/files/Lib.rar#part/2", "Lib.rar"},
      {"https://dl.example/files/Lib.rar?x=1#y/z", "Lib.rar"},
      {"Lib.rar", "Lib.rar"},
      {"https://dl.example/files/Lib%2F..%2Fx.rar", "Lib%2F..%2Fx.rar"},  // never decoded
      {"https://dl.example/files/", std::nullopt},
      {"https://dl.example/files/?name=Lib.rar", std::nullopt},
      {"https://dl.example/files/..", std::nullopt},
      {"https://dl.example/files/.?a=/b", std::nullopt},
      {"https://dl.example/files/..#frag", std::nullopt},
      {"", std::nullopt},
      {std::string("https://dl.example/files/Lib.rar\0.txt", 37), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}

// Every row carries file_id "101-1", which the error messages in the last test quote.
FileRow row(std::optional<std::string> type, std::optional<std::string> url) {
  FileRow r;
  r.file_id = "101-1";
  r.type = std::move(type);
  r.download_url = std::move(url);
  return r;
}

// A row is a manual when its type is "pdf" in any case (untrimmed, so " pdf" is not) or its
// address holds downloadpdf.php. A manual is named after the trimmed library, with '/' and NUL
// turned into '_'. When the address marks a manual, the type gives the extension: "../../x"
// becomes "Demo..._.._x". A blank library falls back to the address's name, a library of "." gives
// none, and non-manuals always take the address's name.
TEST(LocalFileName, ManualsAreNamedAfterTheirLibrary) {
  struct Case {
    std::string library;
    FileRow row;
    std::optional<std::string> name;
    bool pdf;
  };
  const Case cases[] = {
      {"  Demo Library \t", row("PDF", "https://x/files/manual.pdf"), "Demo Library.pdf", true},
      {"Demo", row("pDf", std::nullopt), "Demo.pdf", true},
      {"Demo", row(std::nullopt, "https://x/downloadpdf.php?p=1"), "Demo.pdf", true},
      {"Demo", row("rar", "https://x/downloadpdf.php/Guide.PDF"), "Demo.rar", true},
      {"AC/DC Drums", row("pdf", "https://x/m.pdf"), "AC_DC Drums.pdf", true},
      // The type names the extension only when the address marks a manual; it is the service's.
      {"Demo", row("../../x", "https://x/downloadpdf.php?p=1"), "Demo..._.._x", true},
      {std::string("De\0mo", 5), row(std::string("p\0f", 3), "https://x/downloadpdf.php"), "De_mo.p_f", true},
      {".", row("", "https://x/downloadpdf.php"), std::nullopt, true},
      {"   ", row("pdf", "https://x/files/manual.pdf?s=1"), "manual.pdf", true},
      {"", row("pdf", std::nullopt), std::nullopt, true},
      {"Demo", row(" pdf", "https://x/files/a.rar"), "a.rar", false},
      {"Demo", row("rar", "https://x/files/Demo.part1.rar"), "Demo.part1.rar", false},
      {"Demo", row("rar", std::nullopt), std::nullopt, false},
  };
  // Each case checks both the manual test and the name, since the name depends on which branch is
  // chosen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(is_pdf_file(c.row), c.pdf);
    EXPECT_EQ(local_file_name(c.library, c.row), c.name);
  }
}

TEST(FileTargetPath, JoinsTheFolderOrSaysWhyNot) {
  // A derived name is joined under the library folder: "/lib" with Demo.part1.rar gives
  // "/lib/Demo.part1.rar".
  const auto ok = file_target_path("/lib", "Demo", row("rar", "https://x/files/Demo.part1.rar"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::filesystem::path("/lib/Demo.part1.rar"));
  // A row without an address and an address without a usable name fail with different messages,
  // naming the file_id and the URL respectively.
  const auto no_url = file_target_path("/lib", "Demo", row("rar", std::nullopt));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), "file 101-1 has no download_url");
  const auto no_name = file_target_path("/lib", "Demo", row("rar", "https://x/files/"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), "cannot derive a file name from https://x/files/");
  // The partial path is the target name with ".vllib" appended, in the same folder.
  EXPECT_EQ(partial_path("/lib", "Library.part1.rar"), std::filesystem::path("/lib/Library.part1.rar.vllib"));
}

}  // namespace
}  // namespace vm
