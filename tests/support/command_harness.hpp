// Calls commands of the program's own command table by name, with JSON arguments as the page
// sends them, and waits for the answer: a command test then fails on a wrong key in the table.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "host/runtime.hpp"
#include "host/settings.hpp"
#include "json/args.hpp"
#include "support/test_shell.hpp"

namespace vm::testing {

class CommandHarness {
 public:
  explicit CommandHarness(States states = {}, Settings settings = {})
      : states(std::move(states)), settings(std::move(settings)) {}

  // The calling thread stands in for the main thread: a main-thread command runs before this
  // returns, a runtime command is waited for.
  Reply call(std::string_view name, nlohmann::json args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto reply = answer->get_future();
    dispatcher.dispatch(name, std::move(args), [answer](Reply r) { answer->set_value(std::move(r)); });
    return reply.get();
  }

  // The arguments as text, read by the page bridge's parser (duplicate keys are marked).
  Reply call(std::string_view name, const char* args) {
    auto parsed = parse_arguments(args);
    EXPECT_TRUE(parsed.ok()) << args;
    return call(name, parsed ? std::move(*parsed) : nlohmann::json());
  }
  Reply call(std::string_view name, const std::string& args) { return call(name, args.c_str()); }

  // The value of a call that must succeed; key order is dropped (`call` keeps it).
  template <typename Args>
  nlohmann::json value(std::string_view name, Args&& args) {
    const Reply reply = call(name, std::forward<Args>(args));
    EXPECT_EQ(reply.kind, Reply::Kind::value) << name << ": " << reply.body.dump();
    return reply.body;
  }

  States states;
  Settings settings;
  TestShell shell;
  Runtime runtime;
  Dispatcher dispatcher{Context{states, settings, shell, runtime}, command_table()};
};

}  // namespace vm::testing
