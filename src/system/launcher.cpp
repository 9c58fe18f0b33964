// Process start with posix_spawnp, so nothing ever goes through a command interpreter and a
// failed exec is reported to the caller instead of surfacing as exit code 127.

#include "system/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace vm {
namespace {

// posix_spawn's file actions and attributes: objects that must be initialised before use and
// destroyed only when their initialisation succeeded.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_;
  bool ok_ = false;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, &::posix_spawn_file_actions_init,
                                     &::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, &::posix_spawnattr_init, &::posix_spawnattr_destroy>;

std::string os_text(int code) { return std::system_category().message(code); }

}  // namespace

std::string describe_exit_status(const ExitStatus& status) {
  if (!status.code) return fmt::format("signal: {}", status.signal);
  if (*status.code & 0x80000000u) return fmt::format("exit code: 0x{:x}", *status.code);
  return fmt::format("exit code: {}", *status.code);
}

Result<ExitStatus> run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
  // An argument is a C string for the new program: a zero byte inside would silently cut it.
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return Error{os_text(EINVAL)};
  }
  if (program.find('\0') != std::string::npos) return Error{os_text(EINVAL)};

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return Error{os_text(ENOMEM)};

  // A child must not inherit a blocked signal or an ignored SIGPIPE (GLib and our HTTP code
  // both touch these), or the programs we start would behave unlike when run by hand.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attributes.get(), &empty);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int started =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (started != 0) return Error{os_text(started)};

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return Error{os_text(errno)};
  }
  if (WIFEXITED(wait_status)) return ExitStatus{static_cast<uint32_t>(WEXITSTATUS(wait_status)), 0};
  return ExitStatus{std::nullopt, WTERMSIG(wait_status)};
}

}  // namespace vm
