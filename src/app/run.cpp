// Start-up order: the loop comes up, setup registers the states, then the shell takes commands.

#include "app/run.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/setup.hpp"
#include "host/start_failure.hpp"

namespace vm {

void run(Shell& shell, CommandHost& host, const Settings& settings,
         std::shared_ptr<CredentialStore> credentials, const RuntimeLimits& limits) {
  Runtime runtime(limits);
  // A process that cannot start the runtime's threads could answer hardly any command; it says
  // so now rather than refusing command after command.
  if (const auto& started = runtime.started(); !started) cannot_start(started.error());
  std::unique_ptr<States> states;
  std::optional<Context> context;
  std::optional<Dispatcher> dispatcher;
  int setup_failed = 0;

  const int code = shell.run([&] {
    auto s = setup(settings, std::move(credentials));
    if (!s) {
      fmt::print(stderr, "error while running the application setup: {}\n", s.error());
      setup_failed = 1;
      shell.quit();
      return;
    }
    states = std::move(*s);
    context.emplace(Context{*states, settings, shell, runtime});
    dispatcher.emplace(*context, command_table());
    host.serve(*dispatcher);
  });
  // The states live until the process ends: tasks still running (a download, say) hold them, so
  // the process ends here without unwinding them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(setup_failed ? setup_failed : code);
}

}  // namespace vm
