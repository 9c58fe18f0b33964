// The small system commands: log_message's level rule, the progress percentage, the data folder
// as text and path_exists; and the same commands bound and dispatched as the page calls them.

#include "system/system_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::read_file;
using testing::TempDir;

// The third field (level) and the rest of each line of the log.
std::vector<std::pair<std::string, std::string>> levels_and_messages(const std::filesystem::path& log) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string text = read_file(log);
  // Each line is cut at its line feed and split at its second and third tabs: the level lies
  // between them and the message is everything after the third, tabs included.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const size_t second_tab = line.find('\t', line.find('\t') + 1);
    const size_t third_tab = line.find('\t', second_tab + 1);
    out.emplace_back(line.substr(second_tab + 1, third_tab - second_tab - 1), line.substr(third_tab + 1));
    start = end + 1;
  }
  return out;
}

// Only a missing level becomes "info"; an empty string is written as an empty level.
TEST(LogMessage, CreatesTheLogAndDefaultsOnlyAMissingLevel) {
  TempDir dir;
  const DataDirState data_dir{dir.path()};
  ASSERT_TRUE(log_message(data_dir, std::nullopt, "first"));
  ASSERT_TRUE(log_message(data_dir, std::string(), "second"));
  ASSERT_TRUE(log_message(data_dir, std::string("LOGIN ERROR"), "third"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"info", "first"}, {"", "second"}, {"LOGIN ERROR", "third"}};
  EXPECT_EQ(levels_and_messages(dir / "vm.log"), expected);
}

TEST(LogMessage, AnswersTheOpenFailure) {
  TempDir dir;
  // The data folder does not exist, so the log cannot be created and the error names the full log
  // path.
  const DataDirState data_dir{dir / "gone"};
  const auto result = log_message(data_dir, std::nullopt, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            fmt::format("cannot open {}/gone/vm.log: No such file or directory", dir.path().string()));
}

TEST(SetProgress, ClampsScalesAndRoundsHalvesAway) {
  const struct {
    std::optional<double> progress;
    std::optional<int> shown;
  } cases[] = {
      {1.7, 100},  {-0.2, 0},  {0.5, 50},    {0.125, 13},
      {0.0049, 0}, {0.005, 1}, {0.999, 100}, {std::nullopt, std::nullopt},
  };
  TestShell shell;
  std::vector<std::optional<int>> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(set_progress(shell, c.progress));
    expected.push_back(c.shown);
  }
  // The test shell records every value it was given, in call order, so one comparison checks all
  // cases.
  EXPECT_EQ(shell.progress(), expected);
}

TEST(SetProgress, AnswersTheShellFailure) {
  class RefusingShell : public TestShell {
   public:
    // The shell's error text comes back prefixed with "cannot update the progress bar: ".
    Result<void> set_progress(std::optional<int>) override { return fail("no window"); }
  } shell;
  const auto result = vm::set_progress(shell, 0.5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot update the progress bar: no window");
}

TEST(UserdataDir, AnswersTheFolderWithInvalidBytesReplaced) {
  EXPECT_EQ(*userdata_dir(DataDirState{"/home/ana/.local/share/com.valdrinaudio.manager"}),
            "/home/ana/.local/share/com.valdrinaudio.manager");
  // A lone byte that is not valid UTF-8 is replaced by the three bytes of the Unicode replacement
  // character; valid text passes unchanged.
  EXPECT_EQ(*userdata_dir(DataDirState{"/data/caf\xE9/x"}), "/data/caf\xEF\xBF\xBD/x");
}

// Surrounding Unicode spaces and line ends are trimmed, a blank path answers false, links are
// followed so a dangling one answers false, and a path through a file answers false.
TEST(PathExists, AnswersWhetherTheTrimmedPathCanBeRead) {
  TempDir dir;
  testing::write_file(dir / "file.txt", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file.txt", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  const std::string base = dir.path().string();
  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {"", false},
      {" \t\n\u3000\u00A0", false},
      {base + "/folder", true},
      {base + "/file.txt", true},
      {" \u2003" + base + "/file.txt\r\n", true},
      {base + "/link", true},
      {base + "/dangling", false},  // links are followed
      {base + "/missing", false},
      {base + "/missing/child", false},
      {base + "/file.txt/child", false},
      {base + std::string("/file.txt\0x", 11), false},
  };
  // Every case answers a value rather than an error; only true or false differs.
  for (const auto& c : cases) EXPECT_EQ(*path_exists(c.path), c.exists) << c.path;
}

// The commands as the command table binds them, to check the argument forms reach them.
TEST(SystemCommandsBound, AnswerThroughTheDispatcher) {
  TempDir dir;
  States states;
  // Only the data folder is set; the other states keep their defaults.
  states.data_dir.dir = dir.path();
  testing::CommandHarness commands(std::move(states));
  const TestShell& shell = commands.shell;
  const auto call = [&](std::string_view name, nlohmann::json args) {
    return commands.call(name, std::move(args));
  };

  // Through the binding an absent level and a JSON null level both become "info", while an empty
  // string stays empty.
  EXPECT_EQ(call("log_message", {{"message", "absent"}}).body, nullptr);
  EXPECT_EQ(call("log_message", {{"level", nullptr}, {"message", "null"}}).body, nullptr);
  EXPECT_EQ(call("log_message", {{"level", ""}, {"message", "empty"}}).body, nullptr);
  const std::vector<std::pair<std::string, std::string>> logged = {
      {"info", "absent"}, {"info", "null"}, {"", "empty"}};
  EXPECT_EQ(levels_and_messages(dir / "vm.log"), logged);

  EXPECT_EQ(call("set_progress", {{"progress", 0.25}}).body, nullptr);
  // A JSON integer is accepted as a number, so 1 shows as 100.
  EXPECT_EQ(call("set_progress", {{"progress", 1}}).body, nullptr);  // an integer is a number
  // Without a progress key the shell gets nullopt.
  EXPECT_EQ(call("set_progress", nlohmann::json::object()).body, nullptr);
  EXPECT_EQ(shell.progress(), (std::vector<std::optional<int>>{25, 100, std::nullopt}));

  EXPECT_EQ(call("userdata_dir", nlohmann::json::object()).body, dir.path().string());
  EXPECT_EQ(call("path_exists", {{"path", dir.path().string()}}).body, true);
  const Reply refused = call("path_exists", {{"path", 7}});
  // A number where the path string is expected answers an argument error, not a handler error.
  EXPECT_EQ(refused.kind, Reply::Kind::argument_error);
}

}  // namespace
}  // namespace vm
