// Process start with posix_spawn, so nothing ever goes through a command interpreter and a
// failed exec is reported to the caller instead of surfacing as exit code 127.

#include "system/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Where the child's standard output and error go: our own, or the write ends of two pipes.
struct OutputTargets {
  int out = -1;
  int err = -1;
};

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments, bool search_path,
                    OutputTargets targets) {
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
  // The pipe ends are close-on-exec; dup2 gives the child copies without that flag.
  if (targets.out >= 0) posix_spawn_file_actions_adddup2(actions.get(), targets.out, STDOUT_FILENO);
  if (targets.err >= 0) posix_spawn_file_actions_adddup2(actions.get(), targets.err, STDERR_FILENO);
  // Nothing above these three: a descriptor that another thread has just made inheritable (the
  // data folder's lock, on its way to a restart) must not live on in a tool or an opener.
  if (const int closing = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
      closing != 0)
    return Error{os_text(closing)};

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int started =
      search_path
          ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (started != 0) return Error{os_text(started)};
  return pid;
}

Result<ExitStatus> reap(pid_t pid) {
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return Error{os_text(errno)};
  }
  if (WIFEXITED(wait_status)) return ExitStatus{static_cast<uint32_t>(WEXITSTATUS(wait_status)), 0};
  return ExitStatus{std::nullopt, WTERMSIG(wait_status)};
}

}  // namespace

std::string describe_exit_status(const ExitStatus& status) {
  if (!status.code) return fmt::format("signal: {}", status.signal);
  if (*status.code & 0x80000000u) return fmt::format("exit code: 0x{:x}", *status.code);
  return fmt::format("exit code: {}", *status.code);
}

Result<ExitStatus> run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
  auto pid = spawn(program, arguments, /*search_path=*/true, {});
  if (!pid) return std::move(pid).take_error();
  return reap(*pid);
}

Result<PipedProcess> PipedProcess::start(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error{os_text(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error{os_text(code)};
  }
  auto pid = spawn(program.string(), arguments, /*search_path=*/false, {out[1], err[1]});
  // Our copies of the write ends go at once, so the reads see the end when the program ends.
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return std::move(pid).take_error();
  }
  return PipedProcess(*pid, out[0], err[0]);
}

PipedProcess::PipedProcess(PipedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

PipedProcess::~PipedProcess() {
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    kill();
    (void)reap(pid_);
  }
}

Result<void> PipedProcess::drain(const Sink& on_stdout, const Sink& on_stderr, size_t block_size) {
  std::string block(block_size, '\0');
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error{os_text(errno)};
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      // A closed pipe shows as POLLHUP, possibly with data still to read; read() tells which.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error{os_text(errno)};
      }
      if (n == 0) {
        close_fd(fd);
        continue;
      }
      (i == 0 ? on_stdout : on_stderr)(std::string_view(block.data(), static_cast<size_t>(n)));
    }
  }
  return {};
}

void PipedProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

Result<ExitStatus> PipedProcess::wait() {
  auto status = reap(pid_);
  // A failed wait leaves nothing we could wait for again.
  pid_ = -1;
  return status;
}

Result<CapturedRun> run_and_capture(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments) {
  auto process = PipedProcess::start(program, arguments);
  if (!process) return std::move(process).take_error();
  CapturedRun run;
  auto drained = process->drain([&](std::string_view bytes) { run.out.append(bytes); },
                                [&](std::string_view bytes) { run.err.append(bytes); }, 65536);
  if (!drained) return std::move(drained).take_error();
  auto status = process->wait();
  if (!status) return std::move(status).take_error();
  run.status = *status;
  return run;
}

}  // namespace vm
