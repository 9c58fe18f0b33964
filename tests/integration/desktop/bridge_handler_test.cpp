// The bridge's scripts back to the page must stay valid JavaScript whatever the answer holds,
// and page calls made before setup has finished must wait for it rather than be lost.

#include "platform/gtk/bridge_handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vm::gtk {
namespace {

using nlohmann::json;

// The arguments between the outermost parentheses of a generated call, as a JSON array.
json call_arguments(const std::string& script) {
  const size_t open = script.find('(', script.find("__valdrin."));
  const size_t close = script.rfind(')');
  return json::parse("[" + script.substr(open + 1, close - open - 1) + "]");
}

TEST(BridgeScripts, CarryAwkwardValuesIntact) {
  const json payload = {{"text", "quote \" backslash \\ </script> \u2028 line"}, {"n", 12}};
  EXPECT_EQ(call_arguments(BridgeHandler::emit_script("download://library-status", payload)),
            json({"download://library-status", payload}));
  EXPECT_EQ(call_arguments(BridgeHandler::resolve_script(7, Reply::value(payload))),
            json({7, "ok", payload}));
  EXPECT_EQ(
      call_arguments(BridgeHandler::resolve_script(8, Reply::error(Reply::Kind::handler_error, "boom"))),
      json({8, "error", "boom"}));
  // Text that is not UTF-8 is repaired instead of throwing out of the bridge.
  EXPECT_EQ(call_arguments(BridgeHandler::emit_script("e", std::string("a\xff"
                                                                       "b")))[1],
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(BridgeHandler::focus_script(false), "window.__valdrin && window.__valdrin.focus(false);");
}

TEST(BridgeHandlerWindow, WindowOperationsAnswerNullAndResizeIsRefused) {
  std::vector<std::string> scripts, operations;
  BridgeHandler bridge({
      .run_script = [&](const std::string& s) { scripts.push_back(s); },
      .minimize = [&] { operations.push_back("minimize"); },
      .close = [&] { operations.push_back("close"); },
      .start_drag = [&](const json& args) { operations.push_back("drag " + args.dump()); },
  });
  bridge.receive(R"({"id":1,"cmd":"__window/minimize","args":{}})");
  bridge.receive(R"({"id":2,"cmd":"__window/start_drag","args":{"x":3,"y":4,"button":0}})");
  bridge.receive(R"({"id":3,"cmd":"__window/toggle_maximize","args":{}})");
  bridge.receive(R"({"id":4,"cmd":"__window/close","args":{}})");
  bridge.receive("not json");
  EXPECT_EQ(operations, (std::vector<std::string>{"minimize", R"(drag {"button":0,"x":3,"y":4})", "close"}));
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(call_arguments(scripts[0]), json({1, "ok", nullptr}));
  EXPECT_EQ(call_arguments(scripts[2]), json({3, "error", "command __window/toggle_maximize not found"}));
  EXPECT_EQ(call_arguments(scripts[3]), json({4, "ok", nullptr}));
}

}  // namespace
}  // namespace vm::gtk
