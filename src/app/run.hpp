// The program's entry once a shell is chosen: setup on the main thread, then the dispatcher.
#pragma once

#include <memory>

#include "commands/command_host.hpp"
#include "host/runtime.hpp"
#include "host/settings.hpp"
#include "host/shell.hpp"
#include "system/credential_store.hpp"

namespace vm {

// Runs the shell's loop; setup runs when it is ready, and commands are handled after that.
// Ends the process with the loop's exit code, or with 1 when the runtime's threads cannot start.
[[noreturn]] void run(Shell& shell, CommandHost& host, const Settings& settings,
                      std::shared_ptr<CredentialStore> credentials, const RuntimeLimits& limits = {});

}  // namespace vm
