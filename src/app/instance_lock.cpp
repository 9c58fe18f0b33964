// The lock is flock(2) on a descriptor of the folder itself, so that no file inside it (a link, a
// file of another owner, one deleted meanwhile) can defeat it, and no such file is ever opened.

#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/setup.hpp"
#include "base/utf8.hpp"
#include "system/self_restart.hpp"

namespace vm {
namespace {

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat open_file = {};
  struct stat named_file = {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named_file) == 0 &&
         open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

}  // namespace

InstanceLock::InstanceLock(const std::filesystem::path& data_dir) {
  // Taken first, so that the variable naming it is gone whatever happens below.
  const auto handed_over = take_handed_over_descriptor();
  if (!create_private_folder(data_dir)) return;
  // Only a descriptor of the folder is the lock. Anything else handed over stays open, closed on
  // exec and never handed on: from an earlier version that locked a file in the folder, it keeps
  // that version's starts out while this run lives.
  const int fd = handed_over && same_file(*handed_over, data_dir)
                     ? *handed_over
                     : ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    problem_ = fmt::format("cannot open {}: {}", path_text(data_dir), std::generic_category().message(errno));
    return;
  }
  fd_.emplace(fd);
  // Taking it again through the description that already holds it succeeds at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    state_ = State::held;
    hand_over_at_restart(fd);
    return;
  }
  const int error = errno;
  fd_.reset();
  if (error == EWOULDBLOCK) {
    state_ = State::held_elsewhere;
    return;
  }
  problem_ = fmt::format("cannot lock {}: {}", path_text(data_dir), std::generic_category().message(error));
}

InstanceLock::~InstanceLock() {
  if (state_ == State::held) hand_over_at_restart(-1);
}

}  // namespace vm
