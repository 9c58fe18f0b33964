// Dispatching a call: look-up, the thread it runs on, and the one answer.

#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <memory>

namespace vm {
namespace {

// Only std::exception is turned into an answer, with the text "<name> failed: <what>".
Reply run_guarded(const Command& command, const Context& context, const nlohmann::json& args) {
  // Handlers answer errors as values; this only keeps a library's exception from escaping.
  try {
    return command.handler(context, command.name, args);
  } catch (const std::exception& e) {
    return Reply::error(Reply::Kind::handler_error, fmt::format("{} failed: {}", command.name, e.what()));
  }
}

}  // namespace

Dispatcher::Dispatcher(const Context& context, std::span<const Command> table) : context_(context) {
  // The dispatcher stores pointers and name views into the table, so the table must outlive it. A
  // duplicate name keeps its first entry, because emplace does not replace an existing key.
  for (const Command& c : table) by_name_.emplace(c.name, &c);
}

// An unknown name throws std::out_of_range from at.
RunsOn Dispatcher::runs_on(std::string_view name) const { return by_name_.at(name)->runs; }

void Dispatcher::dispatch(std::string_view name, nlohmann::json args, Respond respond) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    respond(Reply::error(Reply::Kind::not_found, fmt::format("command {} not found", name)));
    return;
  }
  const Command& command = *it->second;
  if (command.runs == RunsOn::main_thread) {
    respond(run_guarded(command, context_, args));
    return;
  }
  // The Respond is shared between the task and the refusal path below. When spawn refuses, the
  // task was not run, so the answer is given here, exactly once. The captured Context holds
  // references, so the states must outlive the task.
  auto answer = std::make_shared<Respond>(std::move(respond));
  const auto started = context_.runtime.spawn([&command, context = context_, args = std::move(args), answer] {
    (*answer)(run_guarded(command, context, args));
  });
  if (!started)
    (*answer)(Reply::error(Reply::Kind::handler_error,
                           fmt::format("cannot run {}: {}", command.name, started.error())));
}

}  // namespace vm
