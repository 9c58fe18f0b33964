// Moving a parsed value into the ordered form of answers: the same value and member order as
// nlohmann's copying conversion gives, for every kind of value and nesting.

#include "json/into_ordered.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vm {
namespace {

TEST(IntoOrdered, GivesWhatACopyGives) {
  const char* documents[] = {
      "null",
      "true",
      "-7",
      "18446744073709551615",
      "2.5",
      R"("a longer text than fits inline, with é")",
      "[]",
      "{}",
      R"([[], {}, [[[1]]], "x", null])",
      R"({"zeta": 1, "alpha": {"b": [1, 2.5, "c", {"y": null, "x": false}], "a": {}}, "mid": "m"})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const nlohmann::json parsed = nlohmann::json::parse(text);
    const nlohmann::ordered_json copied(parsed);
    nlohmann::json moved = parsed;
    const nlohmann::ordered_json ordered = into_ordered(std::move(moved));
    EXPECT_EQ(ordered, copied);
    EXPECT_EQ(ordered.dump(), copied.dump());  // members in the same order, numbers of the same kind
  }
}

}  // namespace
}  // namespace vm
