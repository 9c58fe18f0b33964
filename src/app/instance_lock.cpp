// The lock is flock(2) on an open file description: it stays while any descriptor of that
// description is open, so the descriptor is close-on-exec and no child program ever holds it.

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
  const auto path = data_dir / file_name;
  // A handed-over descriptor of anything else is not this code's to close.
  const int fd = handed_over && same_file(*handed_over, path)
                     ? *handed_over
                     : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    problem_ = fmt::format("cannot open {}: {}", path_text(path), std::generic_category().message(errno));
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
  problem_ = fmt::format("cannot lock {}: {}", path_text(path), std::generic_category().message(error));
}

InstanceLock::~InstanceLock() {
  if (state_ == State::held) hand_over_at_restart(-1);
}

}  // namespace vm
