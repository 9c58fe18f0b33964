// The command surface: one line per command, with where it runs and its argument readers.

#include "commands/dispatcher.hpp"
#include "commands/read_eula.hpp"
#include "system/credential_commands.hpp"
#include "system/system_commands.hpp"

namespace vm {

using enum RunsOn;

std::span<const Command> command_table() {
  static const Command table[] = {
      {"read_eula", main_thread, bind<read_eula>()},
      {"open_url", main_thread, bind<open_url>(text("url"))},
      {"open_path", main_thread, bind<open_path>(text("path"))},
      {"path_exists", main_thread, bind<path_exists>(text("path"))},
      {"userdata_dir", main_thread, bind<userdata_dir>()},
      {"log_message", main_thread, bind<log_message>(optional_text("level"), text("message"))},
      {"set_progress", main_thread, bind<set_progress>(optional_number("progress"))},
      {"get_saved_password", main_thread, bind<get_saved_password>(text("account"))},
      {"set_saved_password", main_thread, bind<set_saved_password>(text("account"), text("password"))},
  };
  return table;
}

}  // namespace vm
