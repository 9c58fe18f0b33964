// A file descriptor that closes itself, for the few places that need POSIX calls a stream
// cannot make (O_APPEND writes of whole lines, O_NOFOLLOW opens).
#pragma once

#include <unistd.h>

namespace vm {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over, for a caller that must see the result of closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace vm
