// The parser of outside JSON at its nesting limit: what is accepted at the limit and refused one
// level past it, and which brackets count.

#include "json/outside_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace vm {
namespace {

std::string arrays(size_t levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

std::string objects(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "{\"k\":";
  return text + "0" + std::string(levels, '}');
}

std::string flat_list(size_t length) {
  std::string text = "[0";
  for (size_t i = 1; i < length; ++i) text += ",0";
  return text + "]";
}

// Half arrays, half objects, alternating.
std::string mixed(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += i % 2 ? "[" : "{\"k\":";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(OutsideJson, RefusesOneLevelPastTheLimitAndNotBefore) {
  const size_t limit = json_depth_limit;
  struct Case {
    const char* what;
    std::string text;
    std::optional<size_t> refused_at;  // the byte of the bracket past the limit
  } cases[] = {
      {"arrays at the limit", arrays(limit), std::nullopt},
      {"arrays past it", arrays(limit + 1), limit + 1},
      {"objects at the limit", objects(limit), std::nullopt},
      {"objects past it", objects(limit + 1), limit * 5 + 1},
      {"both kinds at the limit", mixed(limit), std::nullopt},
      {"both kinds past it", mixed(limit + 1), (limit / 2) * 5 + (limit / 2) + 1},
      {"a long flat list", flat_list(4000), std::nullopt},
      {"brackets inside a string", arrays(1, "\"" + std::string(2000, '[') + "\""), std::nullopt},
      {"brackets after an escaped quote", arrays(1, "\"\\\"" + std::string(2000, '{') + "\""), std::nullopt},
      {"brackets after an escaped backslash", "[\"\\\\\"," + arrays(limit) + "]", limit + 6},
      {"siblings each at the limit", "[" + arrays(limit - 1) + "," + arrays(limit - 1) + "]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(first_byte_past_depth(c.text), c.refused_at);
    const auto parsed = parse_outside_json(c.text);
    if (!c.refused_at) {
      EXPECT_TRUE(std::holds_alternative<nlohmann::json>(parsed)) << std::get<JsonFault>(parsed).reason;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<JsonFault>(parsed));
    const JsonFault& fault = std::get<JsonFault>(parsed);
    EXPECT_EQ(fault.kind, JsonFault::Kind::too_deep);
    EXPECT_EQ(fault.byte, *c.refused_at);
    EXPECT_EQ(fault.reason, fmt::format("nesting deeper than 512 levels at byte {}", *c.refused_at));
  }
}

TEST(OutsideJson, ASyntaxErrorKeepsTheParsersReasonAndPlace) {
  const auto parsed = parse_outside_json(R"({"a": [1, 2,]})");
  ASSERT_TRUE(std::holds_alternative<JsonFault>(parsed));
  const JsonFault& fault = std::get<JsonFault>(parsed);
  EXPECT_EQ(fault.kind, JsonFault::Kind::syntax);
  EXPECT_EQ(fault.byte, 13u);
  EXPECT_TRUE(fault.reason.starts_with("parse error at line 1, column 13: syntax error")) << fault.reason;
}

TEST(OutsideJson, AnObserverSeesEveryValueOfADocumentWithinTheLimit) {
  int opened = 0;
  const auto parsed = parse_outside_json(arrays(json_depth_limit),
                                         [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
                                           if (event == nlohmann::json::parse_event_t::array_start) ++opened;
                                           return true;
                                         });
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(parsed));
  EXPECT_EQ(opened, static_cast<int>(json_depth_limit));
}

}  // namespace
}  // namespace vm
