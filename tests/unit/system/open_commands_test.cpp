// open_url and open_path against a stand-in `xdg-open` placed first on PATH, which records the
// arguments it was given and exits with a code the test chooses; no real browser is started.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "system/launcher.hpp"
#include "system/system_commands.hpp"

namespace vm {
namespace {

using testing::TempDir;

// Each test gets a fresh temp directory whose bin folder is put first on PATH, so a script named
// xdg-open placed there is found before any installed one.
class OpenCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // An unset PATH is remembered as nullopt so TearDown can unset it again rather than leave it
    // set to something.
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    // When PATH was unset the fallback /usr/bin:/bin is appended so ordinary commands stay
    // reachable after the bin folder.
    std::filesystem::create_directory(dir / "bin");
    ::setenv("PATH",
             fmt::format("{}:{}", (dir / "bin").string(), saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    // PATH is put back exactly as SetUp found it, since the environment outlives the test.
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

  // Puts the stand-in opener on PATH; it writes each argument followed by a zero byte.
  void install_opener(int exit_code) {
    const auto script = dir / "bin" / "xdg-open";
    // printf '%s\0' "$@" writes every argument followed by a NUL byte, so an argument holding
    // spaces, newlines or shell characters is recorded intact and can be split back apart; the
    // record path is single-quoted into the script.
    testing::write_file(script, fmt::format("#!/bin/sh\nprintf '%s\\0' \"$@\" > '{}'\nexit {}\n",
                                            record().string(), exit_code));
    // owner_all replaces the whole mode with read, write and execute for the owner only, which is
    // enough for the launcher to run it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  std::filesystem::path record() const { return dir / "opened"; }
  // Only the script creates the record file, so its existence shows the opener was started at
  // least once.
  bool opener_ran() const { return std::filesystem::exists(record()); }
  std::vector<std::string> opened_arguments() const {
    std::vector<std::string> arguments;
    const std::string text = testing::read_file(record());
    // Each piece ends at a NUL and bytes after the last NUL are dropped: "a\0b c\0" gives {"a", "b
    // c"}, and an empty record gives no arguments.
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
      arguments.push_back(text.substr(start, end - start));
    return arguments;
  }

  TempDir dir;

 private:
  std::optional<std::string> saved_path_;
};

// The leading no-break space and tab and the trailing space and newline are trimmed, the
// upper-case scheme is accepted, and the spaces, ;, |, & and $( ) inside reach the opener as one
// unexpanded argument.
TEST_F(OpenCommandsTest, HandsTheTrimmedAddressOverWholeAsOneArgument) {
  install_opener(0);
  const std::string address = "HTTPS://127.0.0.1:8443/dl?prod_num=12&vl=a b&user=x;y|z&$(id)";
  ASSERT_TRUE(open_url(" \u00A0\t" + address + " \n"));
  EXPECT_EQ(opened_arguments(), std::vector<std::string>{address});
}

TEST_F(OpenCommandsTest, RefusesOtherSchemesWithoutStartingAnything) {
  install_opener(0);
  // Each refused input is a different scheme, a blank string, a scheme with one slash, or a scheme
  // with a prefix before "http".
  for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "javascript:alert(1)", "  ",
                                "http:/127.0.0.1", "xhttp://127.0.0.1"}) {
    const auto result = open_url("  " + url);
    ASSERT_FALSE(result) << url;
    // An all-blank input trims to empty, so the refusal has nothing after "open ".
    const std::string trimmed = url == "  " ? "" : url;
    EXPECT_EQ(result.error(),
              fmt::format("refusing to open {}: only http and https urls are opened", trimmed));
  }
  // None of the refused URLs started the opener: the record file was never created.
  EXPECT_FALSE(opener_ran());
}

TEST_F(OpenCommandsTest, NamesTheOpenersExitCode) {
  install_opener(3);
  const auto url = open_url("http://127.0.0.1/");
  ASSERT_FALSE(url);
  // A non-zero exit names the browser command and the text of describe_exit_status.
  EXPECT_EQ(url.error(), "cannot open http://127.0.0.1/: the browser command exited with exit code: 3");

  const auto folder = open_path(dir.path().string());
  ASSERT_FALSE(folder);
  // The same exit for a folder names the file manager command instead.
  EXPECT_EQ(folder.error(), fmt::format("cannot open {}: the file manager command exited with exit code: 3",
                                        dir.path().string()));
}

// PATH is narrowed to the empty bin folder, and the errors carry the system's own error text for a
// missing program and for one that cannot be executed.
TEST_F(OpenCommandsTest, ReportsAnOpenerThatCannotStart) {
  ::setenv("PATH", (dir / "bin").c_str(), 1);  // nothing called xdg-open here
  const auto missing = open_url("https://127.0.0.1/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open https://127.0.0.1/: No such file or directory");

  // The file is found on PATH but is expected to fail to start with Permission denied, as it is
  // written without the execute bit.
  testing::write_file(dir / "bin" / "xdg-open", "not executable");
  const auto not_executable = open_path(dir.path().string());
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), fmt::format("cannot open {}: Permission denied", dir.path().string()));
}

TEST_F(OpenCommandsTest, OpensOnlyExistingFolders) {
  install_opener(0);
  std::filesystem::create_directory(dir / "my library");
  // A link to a folder counts as an existing directory and is handed over by its own name, not
  // resolved.
  std::filesystem::create_directory_symlink(dir / "my library", dir / "linked");
  testing::write_file(dir / "file.txt", "x");
  const std::string base = dir.path().string();

  // A regular file, a missing path, a child of a missing path and the empty string are each
  // refused before any opener runs, and the error names the trimmed path.
  for (const std::string& refused :
       {base + "/file.txt", base + "/missing", base + "/missing/child", std::string()}) {
    const auto result = open_path("\t" + refused + " ");
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(), fmt::format("refusing to open {}: not an existing directory", refused));
  }
  EXPECT_FALSE(opener_ran());

  // The trailing U+3000 ideographic space is trimmed too, while the space inside "my library" is
  // kept.
  ASSERT_TRUE(open_path("  " + base + "/my library\u3000"));
  EXPECT_EQ(opened_arguments(), std::vector<std::string>{base + "/my library"});
  ASSERT_TRUE(open_path(base + "/linked"));
  EXPECT_EQ(opened_arguments(), std::vector<std::string>{base + "/linked"});
}

TEST_F(OpenCommandsTest, AFolderNamedLikeAnOptionIsOpenedAsAFolderAndNamedAsGiven) {
  std::filesystem::create_directory(dir / "-dash");
  const auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  install_opener(0);
  // A relative name starting with a dash is handed over as "./-dash" so the opener cannot read it
  // as an option, while the error text names it as given, only trimmed.
  const auto opened = open_path(" -dash");
  install_opener(4);
  const auto failed = open_path("-dash ");
  // The working directory is restored before any assertion, so a failing check cannot leave it
  // changed for later tests.
  std::filesystem::current_path(saved_cwd);

  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened_arguments(), std::vector<std::string>{"./-dash"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot open -dash: the file manager command exited with exit code: 4");
}

// Codes with the top bit set are printed in lower-case hex, all others in decimal; a status
// without a code is described by its signal number.
TEST(ExitStatusText, UsesHexadecimalWhenTheHighBitIsSet) {
  EXPECT_EQ(describe_exit_status({1u, 0}), "exit code: 1");
  EXPECT_EQ(describe_exit_status({255u, 0}), "exit code: 255");
  EXPECT_EQ(describe_exit_status({0x7FFFFFFFu, 0}), "exit code: 2147483647");
  EXPECT_EQ(describe_exit_status({0xC0000005u, 0}), "exit code: 0xc0000005");
  EXPECT_EQ(describe_exit_status({std::nullopt, 9}), "signal: 9");
}

TEST(Launcher, ReportsASignalThatEndedTheProgram) {
  // The shell sends SIGTERM to itself, so the status carries no exit code and is described as
  // signal 15.
  const auto status = run_and_wait("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->success());
  EXPECT_EQ(describe_exit_status(*status), "signal: 15");
}

}  // namespace
}  // namespace vm
