// The write-beside-then-rename replacement of the executable, with the folder flushed after the
// rename so that the new name survives a power cut.

#include "updater/executable_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.hpp"

namespace vm {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// An installation for every user lives in a folder this user may not write; say so plainly.
Error folder_refused(const std::filesystem::path& folder, int error) {
  if (error == EACCES || error == EPERM || error == EROFS) {
    return fail(
        "the program's folder {} cannot be written ({}); an installation for all users is updated by "
        "its administrator or package manager",
        folder.string(), std::strerror(error));
  }
  return fail("cannot create the update file in {}: {}", folder.string(), std::strerror(error));
}

}  // namespace

Result<void> replace_executable(const std::filesystem::path& executable, std::string_view bytes) {
  const std::filesystem::path folder = executable.parent_path();
  struct stat current {};
  if (::stat(executable.c_str(), &current) != 0)
    return fail("cannot read {}: {}", executable.string(), std::strerror(errno));

  // A dot name keeps the half-written file out of plain listings of the folder.
  std::string temporary = (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  const UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return folder_refused(folder, errno);

  const auto give_up = [&](std::string_view step) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail("cannot {} {}: {}", step, temporary, std::strerror(error));
  };
  if (!write_all(fd.get(), bytes)) return give_up("write");
  if (::fchmod(fd.get(), current.st_mode & 07777) != 0) return give_up("set the permissions of");
  if (::fsync(fd.get()) != 0) return give_up("flush");
  if (::rename(temporary.c_str(), executable.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail("cannot replace {}: {}", executable.string(), std::strerror(error));
  }
  // The rename is done; a folder that cannot be flushed only loses durability, not the update.
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
    ::fsync(dir.get());
  return {};
}

}  // namespace vm
