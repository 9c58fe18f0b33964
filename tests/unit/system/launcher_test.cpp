// What a program started through the launcher inherits of this process: its three standard
// descriptors and nothing else, even a descriptor left open on exec.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.hpp"
#include "system/launcher.hpp"

namespace vm {
namespace {

TEST(Launcher, AProgramHoldsNoDescriptorItWasNotGiven) {
  // Inheritable, as the data folder's lock is for a moment while a restart hands it over.
  const UniqueFd held(::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_GE(held.get(), 3);
  // The shell's own descriptors, listed by its child, whose own directory stream is not among them.
  const auto run = run_and_capture("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_EQ(run->out, "0\n1\n2\n");
}

}  // namespace
}  // namespace vm
