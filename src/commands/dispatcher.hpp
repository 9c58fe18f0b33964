// The dispatcher: finds a command by its exact name, runs main-thread commands at once on the
// calling (main) thread and hands the others to the runtime; every call is answered once.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/command.hpp"

namespace vm {

using Respond = std::function<void(Reply)>;

class Dispatcher {
 public:
  Dispatcher(const Context& context, std::span<const Command> table);

  // Called on the main thread. `respond` runs before this returns for a main-thread command,
  // and later on a runtime thread otherwise.
  void dispatch(std::string_view name, nlohmann::json args, Respond respond) const;

  RunsOn runs_on(std::string_view name) const;  // for tests and the shells' bookkeeping
  bool knows(std::string_view name) const { return by_name_.contains(name); }

 private:
  Context context_;
  std::unordered_map<std::string_view, const Command*> by_name_;
};

// The whole command surface.
std::span<const Command> command_table();

}  // namespace vm
