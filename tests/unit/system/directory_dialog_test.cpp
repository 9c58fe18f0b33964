// The folder picker command: it opens the shell's picker on the main thread with its title and
// start folder, waits on its own thread, and answers the choice or null.

#include "system/directory_dialog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/test_shell.hpp"

namespace vm {
namespace {

// Notes the thread the picker opens on.
class PickerThreadShell : public TestShell {
 public:
  void pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    picked_on = std::this_thread::get_id();
    TestShell::pick_folder(title, start, std::move(done));
  }
  std::thread::id picked_on;
};

class DirectoryDialogTest : public ::testing::Test {
 protected:
  PickerThreadShell shell;

  // Runs the shell's loop on a thread of its own as the main thread, and the command here as the
  // runtime task.
  Result<std::optional<std::string>> pick(std::optional<std::string> default_path) {
    std::thread main_thread([this] { shell.run([] {}); });
    auto answer = show_directory_dialog(shell, std::move(default_path));
    shell.quit();
    main_thread.join();
    return answer;
  }
};

TEST_F(DirectoryDialogTest, AnswersTheChosenFolderAndOpensThePickerOnTheMainThread) {
  shell.folder_answer = std::filesystem::path("/home/ann/Libraries");
  auto answer = pick("/home/ann");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "/home/ann/Libraries");
  const auto calls = shell.picker_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, "Select Folder");
  EXPECT_EQ(calls[0].start, std::filesystem::path("/home/ann"));
  EXPECT_EQ(shell.picked_on, shell.main_thread());
  EXPECT_NE(shell.picked_on, std::this_thread::get_id());
}

TEST_F(DirectoryDialogTest, StartFolderIsGivenUntrimmedOrLeftToTheSystem) {
  const struct {
    std::optional<std::string> default_path;
    std::optional<std::filesystem::path> start;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {" /srv/libs ", std::filesystem::path(" /srv/libs ")},
  };
  for (const auto& c : cases) pick(c.default_path).value();
  const auto calls = shell.picker_calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].start, cases[i].start) << i;
}

TEST_F(DirectoryDialogTest, CancelAnswersNull) {
  shell.folder_answer = std::nullopt;
  auto answer = pick("/home/ann");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
}  // namespace vm
