// The command surface: one line per command, with where it runs and its argument readers.

#include "commands/dispatcher.hpp"
#include "commands/read_eula.hpp"

namespace vm {

using enum RunsOn;

std::span<const Command> command_table() {
  static const Command table[] = {
      {"read_eula", main_thread, bind<read_eula>()},
  };
  return table;
}

}  // namespace vm
