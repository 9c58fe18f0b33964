// The page's side of the desktop window: messages {id, cmd, args} from the script message
// handler go to the dispatcher (or the window for "__window/..."), answers and events go back
// as scripts that call window.__valdrin.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "commands/dispatcher.hpp"

namespace vm::gtk {

class BridgeHandler {
 public:
  struct Hooks {
    // From any thread; the page runs the scripts in the order they were sent.
    std::function<void(const std::string& script)> run_script;
    std::function<void()> minimize;
    std::function<void()> close;
    std::function<void(const nlohmann::json& args)> start_drag;
  };

  explicit BridgeHandler(Hooks hooks) : hooks_(std::move(hooks)) {}

  // One message from the page, on the main thread. Commands wait until `serve`.
  void receive(std::string_view message);

  // Starts handling commands, those that arrived earlier first. Main thread.
  void serve(const Dispatcher& dispatcher);

  static std::string resolve_script(const nlohmann::json& id, const Reply& reply);
  static std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload);
  static std::string focus_script(bool focused);

 private:
  struct Call {
    nlohmann::json id;
    std::string command;
    nlohmann::json args;
  };
  void dispatch(Call call);
  void answer(const nlohmann::json& id, const Reply& reply);

  Hooks hooks_;
  const Dispatcher* dispatcher_ = nullptr;
  std::vector<Call> waiting_;
};

}  // namespace vm::gtk
