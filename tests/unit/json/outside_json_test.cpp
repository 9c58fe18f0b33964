// The parser of outside JSON at its bounds: what is accepted at the nesting limit and refused one
// level past it, which brackets count, and documents of many small keys and values around their
// bound.

#include "json/outside_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    const auto overrun = first_overrun(c.text);
    EXPECT_EQ(overrun ? std::optional(overrun->byte) : std::nullopt, c.refused_at);
    if (overrun) {
      EXPECT_EQ(overrun->bound, JsonOverrun::Bound::depth);
    }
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

// A document written token by token, which notes where its first key or value past the bound
// starts: the writer knows what a value is without scanning for it.
struct Counted {
  std::string text;
  size_t values = 0;
  std::optional<size_t> past_bound;  // 1-based byte

  void value(std::string_view token) {
    if (++values == json_value_limit + 1) past_bound = text.size() + 1;
    text += token;
  }
  void mark(std::string_view punctuation) { text += punctuation; }
};

// An array of `values` keys and values in all, its items written by `item` (which adds `each`).
Counted array_of(size_t values, size_t each, const std::function<void(Counted&, size_t)>& item) {
  Counted doc;
  doc.value("[");
  for (size_t i = 0; doc.values + each <= values; ++i) {
    if (i > 0) doc.mark(",");
    item(doc, i);
  }
  doc.mark("]");
  return doc;
}

Counted many_keys(size_t values) {
  Counted doc;
  doc.value("{");
  for (size_t i = 0; doc.values + 2 <= values; ++i) {
    if (i > 0) doc.mark(",");
    doc.value(fmt::format("\"k{}\"", i));
    doc.mark(":");
    doc.value("0");
  }
  doc.mark("}");
  return doc;
}

TEST(OutsideJson, ManyKeysAndValuesAreRefusedPastTheirBoundAndNotAtIt) {
  const char* scalars[] = {"-1.5e+3", "0", "12", "true", "false", "null", "\"\"", "\"\\\"}\""};
  struct Case {
    const char* what;
    std::function<Counted(size_t values)> write;
  } cases[] = {
      {"tiny numbers", [](size_t n) { return array_of(n, 1, [](Counted& d, size_t) { d.value("0"); }); }},
      {"many keys", &many_keys},
      {"empty arrays",
       [](size_t n) {
         return array_of(n, 1, [](Counted& d, size_t) {
           d.value("[");
           d.mark("]");
         });
       }},
      {"empty objects",
       [](size_t n) {
         return array_of(n, 1, [](Counted& d, size_t) {
           d.value("{");
           d.mark("}");
         });
       }},
      {"numbers, literals and strings",
       [&](size_t n) {
         return array_of(n, 1, [&](Counted& d, size_t i) { d.value(scalars[i % std::size(scalars)]); });
       }},
      {"rows of numbers",
       [](size_t n) {
         return array_of(n, 4, [](Counted& d, size_t) {
           d.value("[");
           d.value("1");
           d.mark(", ");
           d.value("2.5");
           d.mark(" ,\n");
           d.value("3");
           d.mark("]");
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Counted past = c.write(json_value_limit + 1);
    ASSERT_EQ(past.values, json_value_limit + 1);
    const auto refused = parse_outside_json(past.text);
    ASSERT_TRUE(std::holds_alternative<JsonFault>(refused));
    const JsonFault& fault = std::get<JsonFault>(refused);
    EXPECT_EQ(fault.kind, JsonFault::Kind::too_many_values);
    EXPECT_EQ(fault.byte, *past.past_bound);
    EXPECT_EQ(fault.reason, fmt::format("more than 500000 keys and values at byte {}", *past.past_bound));

    const Counted within = c.write(json_value_limit);
    EXPECT_GE(within.values, json_value_limit - 3);
    EXPECT_EQ(first_overrun(within.text), std::nullopt);
  }
  // Built whole and observed, the costliest of them (one allocation per value) at the bound.
  // nlohmann's observed parser looks through a list of objects at the end of each, which here
  // would run far past the test's time-out.
  const Counted objects = array_of(json_value_limit, 1, [](Counted& d, size_t) {
    d.value("{");
    d.mark("}");
  });
  size_t ended = 0;
  const auto accepted =
      parse_outside_json(objects.text, [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::object_end) ++ended;
      });
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(accepted)) << std::get<JsonFault>(accepted).reason;
  EXPECT_EQ(std::get<nlohmann::json>(accepted).size(), json_value_limit - 1);
  EXPECT_EQ(ended, json_value_limit - 1);
}

TEST(OutsideJson, ASyntaxErrorKeepsTheParsersReasonAndPlace) {
  const auto parsed = parse_outside_json(R"({"a": [1, 2,]})");
  ASSERT_TRUE(std::holds_alternative<JsonFault>(parsed));
  const JsonFault& fault = std::get<JsonFault>(parsed);
  EXPECT_EQ(fault.kind, JsonFault::Kind::syntax);
  EXPECT_EQ(fault.byte, 13u);
  EXPECT_TRUE(fault.reason.starts_with("parse error at line 1, column 13: syntax error")) << fault.reason;
}

// The reader builds values itself (nlohmann's own observed parser is quadratic in the members
// of an object list); what it builds must be what nlohmann's parser builds.
TEST(OutsideJson, BuildsWhatNlohmannsParserBuilds) {
  const char* documents[] = {
      "0",
      "-0.0",
      "\"\\u00e9\\ud83c\\udfb9\"",
      "18446744073709551615",
      "-9223372036854775808",
      "1e308",
      "[]",
      "{}",
      R"([1, [2, [3, {"a": [4, {}]}]], "x"])",
      R"({"b": 1, "a": {"d": [true, false, null], "c": "\"}"}, "b": 2})",  // the last of a repeated key wins
      R"( {"libs": [{"prod_num": 101, "prod_name": "Glass Harp", "date": 1700000000}]} )",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const auto parsed = parse_outside_json(text);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(parsed)) << std::get<JsonFault>(parsed).reason;
    const nlohmann::json& value = std::get<nlohmann::json>(parsed);
    const nlohmann::json expected = nlohmann::json::parse(text);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(value.dump(), expected.dump());  // same kinds of number too
  }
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
