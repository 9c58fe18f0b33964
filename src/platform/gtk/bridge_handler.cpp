// Page messages in, scripts out. Everything here runs on the main thread except the answer of a
// runtime command, which goes to the page's script queue from the runtime's thread.

#include "platform/gtk/bridge_handler.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "json/args.hpp"
#include "platform/json_text.hpp"

namespace vm::gtk {

std::string BridgeHandler::resolve_script(const nlohmann::json& id, const Reply& reply) {
  const bool ok = reply.kind == Reply::Kind::value;
  return fmt::format("window.__valdrin && window.__valdrin.resolve({}, \"{}\", {});", page_json_text(id),
                     ok ? "ok" : "error", page_json_text(reply.body));
}

std::string BridgeHandler::emit_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return fmt::format("window.__valdrin && window.__valdrin.emit({}, {});", page_json_text(std::string(event)),
                     page_json_text(payload));
}

std::string BridgeHandler::focus_script(bool focused) {
  return fmt::format("window.__valdrin && window.__valdrin.focus({});", focused ? "true" : "false");
}

void BridgeHandler::receive(std::string_view message) {
  // The duplicate-key marks of the argument parser reach the records inside `args`.
  auto parsed = parse_arguments(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    fmt::print(stderr, "ignoring a malformed message from the page\n");
    return;
  }
  Call call{parsed->value("id", nlohmann::json()), (*parsed)["cmd"].get<std::string>(),
            parsed->value("args", nlohmann::json::object())};

  if (call.command.starts_with("__window/")) {
    const std::string_view operation = std::string_view(call.command).substr(9);
    if (operation == "minimize") {
      hooks_.minimize();
    } else if (operation == "close") {
      answer(call.id, Reply::value(nullptr));
      hooks_.close();
      return;
    } else if (operation == "start_drag") {
      hooks_.start_drag(call.args);
    } else {
      // Resizing and maximizing are not offered: the window has a fixed size.
      answer(call.id,
             Reply::error(Reply::Kind::not_found, fmt::format("command {} not found", call.command)));
      return;
    }
    answer(call.id, Reply::value(nullptr));
    return;
  }

  if (!dispatcher_) {
    waiting_.push_back(std::move(call));
    return;
  }
  dispatch(std::move(call));
}

void BridgeHandler::serve(const Dispatcher& dispatcher) {
  dispatcher_ = &dispatcher;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (Call& call : waiting) dispatch(std::move(call));
}

void BridgeHandler::dispatch(Call call) {
  // A main-thread command answers before dispatch returns, a runtime one on its own thread; the
  // answer joins the page's script queue at once, so it stays in order with the events.
  dispatcher_->dispatch(call.command, std::move(call.args),
                        [this, id = call.id](const Reply& reply) { answer(id, reply); });
}

void BridgeHandler::answer(const nlohmann::json& id, const Reply& reply) {
  if (id.is_null()) return;  // the page asked for no answer
  hooks_.run_script(resolve_script(id, reply));
}

}  // namespace vm::gtk
