// The RAR tool end to end: the real `unrar` on archives `rar` made (volumes, damaged, not RAR),
// finding the tool, and fake tools for start failures and failing extractions.

#include "pipeline/rar_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "rar_fixture.hpp"

namespace vm {
namespace {

using testing::RarTest;
using testing::ScopedEnv;

// The fixture points VLDX_UNRAR_PATH at this same path, but most tests pass it straight to
// unrar_list or unrar_extract instead of going through the variable.
const std::filesystem::path unrar = "/usr/bin/unrar";

// make_volumes writes a 300,000-byte random sample, stored with -m0 so it cannot shrink, and
// splits it with -v100k, so the sample spans three volumes, part1 to part3.
TEST_F(RarTest, ListsTheFirstVolumeOfAMultiVolumeArchive) {
  const auto first = make_volumes();
  const auto listing = unrar_list(unrar, first);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, path_text(first));

  // Keying by name keeps the checks free of listing order; operator[] below would add an empty
  // entry for a missing name, which is why contains is asserted first.
  std::map<std::string, ArchiveEntry> by_name;
  uint64_t total = 0;
  for (const auto& entry : listing->entries) {
    by_name[entry.name] = entry;
    total += entry.size;
  }
  // The first volume holds the entries that start in it: here the two files. The folders are
  // stored last, in the last volume, which a listing of the first does not reach.
  ASSERT_TRUE(by_name.contains("Lib/a.wav") && by_name.contains("Lib/sub/b.txt"));
  EXPECT_EQ(by_name["Lib/a.wav"].size, std::filesystem::file_size(dir / "src/Lib/a.wav"));
  EXPECT_EQ(by_name["Lib/sub/b.txt"].size, std::filesystem::file_size(dir / "src/Lib/sub/b.txt"));
  EXPECT_TRUE(by_name["Lib/a.wav"].compressed_size.has_value());
  EXPECT_FALSE(by_name["Lib/a.wav"].is_directory);
  // The listing's uncompressed_size must equal the sum of the sizes of exactly the entries this
  // listing returned, so nothing from later volumes is counted.
  EXPECT_EQ(listing->uncompressed_size, total);

  // Only a listing of the last volume reaches the folder entries that rar stores at the end of the
  // archive.
  const auto last = unrar_list(unrar, dir / "Lib.part3.rar");
  ASSERT_TRUE(last) << last.error();
  std::vector<std::string> folders;
  for (const auto& entry : last->entries)
    if (entry.is_directory) folders.push_back(entry.name);
  // Sorted, so the comparison does not depend on the order the tool prints the folders in.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"Lib", "Lib/sub"}));
}

// dest is two levels deep and neither level exists, so unrar_extract has to create them;
// library_dir is dest/Lib because every extracted entry lies under Lib.
TEST_F(RarTest, ExtractsVolumesIntoAMissingFolderAndReportsTheLibraryFolder) {
  const auto first = make_volumes();
  const auto dest = dir / "new" / "deeper";
  std::vector<uint8_t> percents;
  const auto result = unrar_extract(unrar, first, dest, [&](uint8_t p) { percents.push_back(p); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->archive, path_text(first));
  EXPECT_EQ(result->dest_dir, path_text(dest));
  EXPECT_EQ(result->library_dir, path_text(dest / "Lib"));
  EXPECT_EQ(result->status, "UNPACKED");
  EXPECT_EQ(testing::read_file(dest / "Lib/a.wav"), testing::read_file(dir / "src/Lib/a.wav"));
  EXPECT_EQ(testing::read_file(dest / "Lib/sub/b.txt"), "hello");

  // Progress must arrive at least once, must never go backwards, and must stay at or below 100.
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_LE(percents.back(), 100);
}

// With -ep1 each source is stored under its own name, so the archive holds Lib/a.wav beside a
// top-level readme.txt; with no single common top folder, library_dir stays empty.
TEST_F(RarTest, FindsNoLibraryFolderWhenEntriesShareNone) {
  write_random(dir / "src" / "Lib" / "a.wav", 1000);
  put(dir / "src" / "readme.txt", "top level");
  make_rar("mixed.rar", {"src/Lib", "src/readme.txt"});
  const auto result = unrar_extract(unrar, dir / "mixed.rar", dir / "out", [](uint8_t) {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->library_dir.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "readme.txt"));
}

// The real tool's "is not RAR archive" words become an error in the form "unrar: <path> is not RAR
// archive".
TEST_F(RarTest, RefusesAFileThatIsNotARarArchive) {
  put(dir / "notes.rar", "just some text, not an archive\n");
  const auto listing = unrar_list(unrar, dir / "notes.rar");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), fmt::format("unrar: {} is not RAR archive", path_text(dir / "notes.rar")));
  // With a failing exit code the exit text wins over the words on standard output.
  const auto failing = fake_tool("unrar-like", "echo 'x is not RAR archive'; echo 'bad' >&2; exit 2");
  // The fake prints the same words but exits 2, so the error instead takes the form "<tool file
  // name> exited with exit code: 2: <stderr text>".
  const auto exited = unrar_list(failing, dir / "notes.rar");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "unrar-like exited with exit code: 2: bad");
}

// Half of the first volume keeps its RAR signature, so the failure must be an exit-code error and
// must not be mistaken for a file that is not RAR at all.
TEST_F(RarTest, ReportsADamagedArchiveWithTheToolsOwnWords) {
  const auto first = make_volumes();
  const std::string whole = testing::read_file(first);
  put(dir / "Cut.part1.rar", std::string_view(whole).substr(0, whole.size() / 2));

  const auto listing = unrar_list(unrar, dir / "Cut.part1.rar");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().starts_with("unrar exited with exit code: ")) << listing.error();
  EXPECT_EQ(listing.error().find("not RAR archive"), std::string::npos) << listing.error();

  // A cut volume, and a whole first volume whose next one is missing: the tool cannot ask for it
  // (its input is empty) and gives up.
  std::filesystem::copy_file(first, dir / "Lone.part1.rar");
  for (const char* name : {"Cut.part1.rar", "Lone.part1.rar"}) {
    const auto extracted = unrar_extract(unrar, dir / name, dir / "out", [](uint8_t) {});
    ASSERT_FALSE(extracted) << name;
    EXPECT_TRUE(extracted.error().starts_with("unrar exited with exit code: ")) << extracted.error();
    const std::string archive = path_text(dir / name);
    // Which ending appears depends on whether the tool printed any percentage before it failed.
    EXPECT_TRUE(extracted.error().ends_with(fmt::format("% into {})", archive)) ||
                extracted.error().ends_with(fmt::format(" (nothing extracted from {})", archive)))
        << extracted.error();
  }
}

// The archive is an empty file; none of the fake tools read it, and only its path shows up in the
// expected messages.
TEST_F(RarTest, AFailingExtractionSaysHowFarItGot) {
  const auto archive = dir / "any.rar";
  put(archive, "");
  struct Case {
    std::string script;
    std::string expected;
  };
  const std::string path = path_text(archive);
  // The first case splits " 47%" across two writes, and the pause makes it likely the reader sees
  // them separately; joined they give 47, and the stderr text " disk full " is trimmed. The second
  // case prints no percentage at all. In the third, 1234% is not counted, so 12 is the last
  // progress; its stderr holds only one raw byte, and the message gets no text part. The fourth
  // kills its own shell with signal 9.
  const Case cases[] = {
      {"printf ' 4'; sleep 0.1; printf '7%%\\n'; echo '  disk full ' >&2; exit 3",
       fmt::format("tool exited with exit code: 3: disk full (47% into {})", path)},
      {"echo 'opening'; echo 'no volume' >&2; exit 9",
       fmt::format("tool exited with exit code: 9: no volume (nothing extracted from {})", path)},
      {"printf ' 12%% 1234%%'; printf '\\377' >&2; exit 255",
       fmt::format("tool exited with exit code: 255 (12% into {})", path)},
      {"kill -9 $$", fmt::format("tool exited with signal: 9 (nothing extracted from {})", path)},
  };
  for (const Case& c : cases) {
    // Each case rewrites the same "tool" script before running it.
    const auto tool_path = fake_tool("tool", c.script);
    const auto result = unrar_extract(tool_path, archive, dir / "out", [](uint8_t) {});
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error(), c.expected);
  }
}

// The script writes 1 MiB to stderr, then 40 lines of 16,384 spaces followed by " 50%" to stdout,
// then another 1 MiB to stderr.
TEST_F(RarTest, ReadsBothOutputsAtOnceSoALoudToolNeverStalls) {
  // Far more than a pipe holds on each output; reading one after the other would hang here.
  const auto loud = fake_tool("loud",
                              "head -c 1048576 /dev/zero >&2; i=0; while [ $i -lt 40 ]; do "
                              "printf '%16384s 50%%\\n' ''; i=$((i+1)); done; head -c 1048576 /dev/zero >&2");
  std::vector<uint8_t> percents;
  const auto result =
      unrar_extract(loud, dir / "any.rar", dir / "out", [&](uint8_t p) { percents.push_back(p); });
  ASSERT_TRUE(result) << result.error();
  // Each of the 40 "50%" lines must be reported exactly once, no matter how the reads cut the
  // output.
  EXPECT_EQ(percents.size(), 40u);  // one per block that held a percentage, whatever the block cut
  // The same output holds no entry lines, so the listing succeeds with no entries.
  const auto listed = unrar_list(loud, dir / "any.rar");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->entries.empty());
}

TEST_F(RarTest, ReportsAToolThatCannotBeStarted) {
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    std::string reason;
  };
  // A shell script with mode 0644 cannot be executed, so the start fails with EACCES. An
  // executable file with no "#!" line and no known binary format fails with ENOEXEC.
  const Case cases[] = {
      {"plain", "#!/bin/sh\nexit 0\n", 0644, "Permission denied"},
      {"garbage", "\x01\x02 not a program", 0755, "Exec format error"},
  };
  for (const Case& c : cases) {
    put(dir / c.name, c.content);
    chmod((dir / c.name).c_str(), c.mode);
    // This overrides the fixture's variable only inside the loop body, so list_archive_blocking
    // finds this file through the variable.
    ScopedEnv named("VLDX_UNRAR_PATH", (dir / c.name).string());
    const auto listing = list_archive_blocking(dir / "any.rar");
    ASSERT_FALSE(listing);
    // The message names just the file name, not the full path.
    EXPECT_EQ(listing.error(), fmt::format("failed to run {}: {}", c.name, c.reason));
    const auto extraction = unrar_extract(dir / c.name, dir / "any.rar", dir / "out", [](uint8_t) {});
    ASSERT_FALSE(extraction);
    EXPECT_EQ(extraction.error(), fmt::format("failed to run {}: {}", c.name, c.reason));
  }
}

TEST_F(RarTest, ExtractionFailsWhenTheFolderCannotBeMade) {
  put(dir / "file", "x");
  // The destination lies under a regular file. The expected error is the folder failure, not one
  // about the missing any.rar.
  const auto result = unrar_extract(unrar, dir / "any.rar", dir / "file" / "sub", [](uint8_t) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            fmt::format("cannot create {}: Not a directory", path_text(dir / "file" / "sub")));
}

TEST_F(RarTest, FindsTheToolByTheVariableOrBesideTheExecutable) {
  const auto with_tool = dir / "app";
  const auto without_tool = dir / "empty";
  put(with_tool / "unrar", "");
  std::filesystem::create_directories(without_tool);
  const std::string not_set =
      "VLDX_UNRAR_PATH is not set and no `unrar` binary sits next to the application; set VLDX_UNRAR_PATH "
      "to the `unrar` binary or to the directory containing it";
  const auto not_pointing = [](const std::filesystem::path& p) {
    return fmt::format("VLDX_UNRAR_PATH does not point at a `unrar` executable ({})", path_text(p));
  };
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::filesystem::path> exe_dir;
    std::string expected;  // the path found, or the error text
  };
  // An empty variable acts like an unset one, and the search then falls back to the folder given
  // as exe_dir. A variable naming a folder resolves to the unrar inside it, and one naming a file
  // is used as it stands. A variable that points at nothing usable is an error, even when exe_dir
  // has the tool.
  const Case cases[] = {
      {std::nullopt, with_tool, path_text(with_tool / "unrar")},
      {"", with_tool, path_text(with_tool / "unrar")},
      {std::nullopt, without_tool, not_set},
      {std::nullopt, std::nullopt, not_set},
      {"", without_tool, not_set},
      {with_tool.string(), std::nullopt, path_text(with_tool / "unrar")},
      {(with_tool / "unrar").string(), without_tool, path_text(with_tool / "unrar")},
      {without_tool.string(), with_tool, not_pointing(without_tool / "unrar")},
      {(dir / "nothing").string(), with_tool, not_pointing(dir / "nothing")},
  };
  for (const Case& c : cases) {
    const auto found = find_unrar_in(c.variable, c.exe_dir);
    EXPECT_EQ(found ? path_text(*found) : found.error(), c.expected) << c.variable.value_or("(unset)");
  }

  // The live search reads the variable each time; the test program has no tool beside it.
  ScopedEnv unset("VLDX_UNRAR_PATH", std::nullopt);
  const auto missing = list_archive_blocking(dir / "any.rar");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), not_set);
}

// spawn_extraction_task runs unrar_extract's work on the runtime and sends each percentage through
// the channel sender, which is moved into the task.
TEST_F(RarTest, TheWorkersExtractionTaskSendsPercentagesThroughTheChannel) {
  const auto first = make_volumes();
  Runtime runtime;
  auto [sender, receiver] = PercentChannel::open();
  auto task = spawn_extraction_task(runtime, unrar, first, dir / "out", std::move(sender));
  std::vector<uint8_t> received;
  while (const auto value = receiver.receive()) received.push_back(*value);
  const auto result = await_task(task, "archive extraction");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->library_dir, path_text(dir / "out" / "Lib"));
  EXPECT_FALSE(received.empty());
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
}

}  // namespace
}  // namespace vm
