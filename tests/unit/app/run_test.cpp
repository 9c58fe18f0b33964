// The whole start-up through `run`, which ends the process: commands are served only after setup
// succeeded, a database that cannot be opened does not stop them, a folder that cannot be made does,
// and so does a runtime whose threads cannot start.

#include "app/run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"

namespace vm {
namespace {

// Asks the real command table for the data folder as the page would, records the answer, and ends
// the loop.
class RecordingHost : public CommandHost {
 public:
  RecordingHost(Shell& shell, std::filesystem::path record) : shell_(shell), record_(std::move(record)) {}
  void serve(const Dispatcher& dispatcher) override {
    dispatcher.dispatch("userdata_dir", nlohmann::json::object(),
                        [&](Reply r) { testing::write_file(record_, r.body.dump()); });
    shell_.quit();
  }

 private:
  Shell& shell_;
  std::filesystem::path record_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked without a new exec, so the child sees this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }

  [[noreturn]] void run_program(const RuntimeLimits& limits = {}) {
    TestShell shell;
    RecordingHost host(shell, record());
    run(shell, host, settings, nullptr, limits);
  }
  std::filesystem::path record() const { return dir / "served"; }
  std::filesystem::path data_dir() const { return dir / "share" / settings.application_identifier; }

  testing::TempDir dir;
  const Settings settings = *load_settings({});
};

TEST_F(RunTest, ADatabaseThatCannotBeOpenedStillLetsCommandsBeServed) {
  std::filesystem::create_directories(data_dir() / "vldx.db");
  EXPECT_EXIT(run_program(), ::testing::ExitedWithCode(0),
              "failed to initialise database at " + (data_dir() / "vldx.db").string() + ": ");
  EXPECT_EQ(testing::read_file(record()), nlohmann::json(data_dir().string()).dump());
}

TEST_F(RunTest, AFolderThatCannotBeCreatedEndsStartUpBeforeAnyCommand) {
  testing::write_file(dir / "share", "a file where the folder should be");
  EXPECT_EXIT(run_program(), ::testing::ExitedWithCode(1),
              "error while running the application setup: cannot create " + data_dir().string() + ": ");
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(RunTest, ARuntimeWithoutItsThreadsEndsStartUpSayingWhy) {
  // As std::thread fails at a process limit; the task pool's resting threads start, the blocking
  // pool's do not.
  const ThreadStarter out_of_threads = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  EXPECT_EXIT(
      run_program(RuntimeLimits{.start_blocking_thread = out_of_threads}), ::testing::ExitedWithCode(1),
      "^cannot start Valdrin Manager: no thread could be started: Resource temporarily unavailable\n$");
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

}  // namespace
}  // namespace vm
