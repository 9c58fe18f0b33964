// Starting a program directly (no shell, arguments passed as data): waiting for it with its output
// going where ours does, or reading its output through pipes; and how an exit status is named.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vm {

struct ExitStatus {
  std::optional<uint32_t> code;  // set when the program exited
  int signal = 0;                // the signal that ended it otherwise

  bool success() const { return code == 0u; }
};

// "exit code: N", with N in hexadecimal behind "0x" when bit 31 is set; "signal: N" for a
// program that a signal ended.
std::string describe_exit_status(const ExitStatus& status);

// Starts `program` (looked up on PATH when it holds no slash) with `arguments` and waits for it.
// Its standard input is /dev/null; its output goes where ours does; it inherits no other
// descriptor. Fails with the operating system's error text when the program cannot be started.
Result<ExitStatus> run_and_wait(const std::string& program, const std::vector<std::string>& arguments);

// A running program whose standard output and standard error come to us through pipes; its
// standard input is /dev/null and it inherits no other descriptor. A process dropped before
// `wait` is killed and reaped, so no early return leaves a zombie or a tool running on.
class PipedProcess {
 public:
  // `program` is used as given (no PATH search). Fails with the operating system's error text,
  // also when the program exists but cannot be executed.
  static Result<PipedProcess> start(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments);

  PipedProcess(PipedProcess&& other) noexcept;
  PipedProcess& operator=(PipedProcess&&) = delete;
  PipedProcess(const PipedProcess&) = delete;
  ~PipedProcess();

  using Sink = std::function<void(std::string_view bytes)>;

  // Reads both pipes at once until both end, so neither can fill up and stall the program;
  // each read hands at most `block_size` bytes to its sink. Fails with the operating system's
  // error text when a read fails; the program is then still running.
  Result<void> drain(const Sink& on_stdout, const Sink& on_stderr, size_t block_size = 4096);

  // Ends the program at once.
  void kill();

  // Waits for the program to end; fails with the operating system's error text.
  Result<ExitStatus> wait();

 private:
  PipedProcess(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts `program` with piped outputs, collects both whole and waits for it.
Result<CapturedRun> run_and_capture(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments);

}  // namespace vm
