// The program's entry once a shell is chosen: setup on the main thread, then the dispatcher.
#pragma once

#include <memory>

#include "app/settings.hpp"
#include "commands/dispatcher.hpp"
#include "platform/shell.hpp"

namespace vm {

// The part of a shell that takes page calls; it starts taking them once `serve` is called.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Called on the main thread after setup has returned; the dispatcher outlives the loop.
  virtual void serve(const Dispatcher& dispatcher) = 0;
};

// Runs the shell's loop; setup runs when it is ready, and commands are handled after that.
// Ends the process with the loop's exit code.
[[noreturn]] void run(Shell& shell, CommandHost& host, const Settings& settings,
                      std::shared_ptr<CredentialStore> credentials);

}  // namespace vm
