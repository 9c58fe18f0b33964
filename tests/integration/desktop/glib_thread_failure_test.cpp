// A thread GLib cannot start while the window starts ends the start-up with exit code 1 and the
// reason, where GLib alone would stop the process with a trap; afterwards GLib handles it again.

#include "platform/gtk/glib_thread_failure.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/unused_user.hpp"

namespace vm::testing {
namespace {

// In a death test's child: becomes a user with no other process, allowed this one alone, and
// asks GLib for a thread.
void start_a_glib_thread_at_the_limit(uid_t user) {
  if (!become_user_of_one_process(user)) std::_Exit(3);
  g_thread_unref(g_thread_new(
      "probe", +[](gpointer) -> gpointer { return nullptr; }, nullptr));
  std::_Exit(0);
}

class GlibThreadFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "becoming a user with a process limit needs root";
    // A fresh process: a fork of this one could inherit a GLib lock that another thread holds.
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

  const uid_t user_ = unused_user();
  std::string style_;
};

TEST_F(GlibThreadFailure, EndsTheStartWithTheReason) {
  EXPECT_EXIT(
      {
        gtk::GlibThreadFailureEndsStart starting;
        start_a_glib_thread_at_the_limit(user_);
      },
      ::testing::ExitedWithCode(1),
      "^cannot start Valdrin Manager: no thread could be started: Resource temporarily unavailable\n$");
}

TEST_F(GlibThreadFailure, IsGlibsOwnOnceTheWindowIsUp) {
  EXPECT_EXIT(
      {
        { gtk::GlibThreadFailureEndsStart starting; }
        start_a_glib_thread_at_the_limit(user_);
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 1; }, "creating thread 'probe'");
}

}  // namespace
}  // namespace vm::testing
