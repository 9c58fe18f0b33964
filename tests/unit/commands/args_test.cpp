// The argument readers accept exactly the JSON forms of their types.

#include "json/args.hpp"

#include <gtest/gtest.h>

namespace vm {
namespace {

// One JSON text and whether each of the three readers should take it; the flags are checked
// separately, so a text may be accepted by several readers or by none.
struct FormCase {
  const char* json;
  bool integer_ok;
  bool number_ok;
  bool text_ok;
};

TEST(ArgumentReaders, AcceptOnlyTheirOwnJsonForms) {
  // Both ends of the signed 64-bit range are integers. One past the maximum, a whole value written
  // as 12.0 and an exponent form are taken only as numbers. Strings, booleans, null and arrays go
  // to no numeric reader.
  const FormCase cases[] = {
      {"12", true, true, false},
      {"-9223372036854775808", true, true, false},
      {"9223372036854775807", true, true, false},
      {"9223372036854775808", false, true, false},
      {"12.0", false, true, false},
      {"1e3", false, true, false},
      {"\"12\"", false, false, true},
      {"\"\"", false, false, true},
      {"true", false, false, false},
      {"null", false, false, false},
      {"[12]", false, false, false},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.json);
    EXPECT_EQ(read_integer(value).ok(), c.integer_ok) << c.json;
    EXPECT_EQ(read_number(value).ok(), c.number_ok) << c.json;
    EXPECT_EQ(read_text(value).ok(), c.text_ok) << c.json;
  }
}

TEST(ArgumentReaders, IntegerKeepsItsExactValueAndNumberTakesIntegers) {
  EXPECT_EQ(*read_integer(json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_number(json::parse("1")), 1.0);
  EXPECT_EQ(read_integer(json::parse("\"12\"")).error(), "invalid type: string \"12\", expected i64");
}

TEST(ArgumentReaders, OptionalTakesNullAsNone) {
  EXPECT_FALSE(read_optional_text(json(nullptr))->has_value());
  EXPECT_EQ(**read_optional_text(json("x")), "x");
  EXPECT_FALSE(read_optional_text(json(3)).ok());
}

TEST(ArgumentParser, MarksObjectsThatRepeatAKey) {
  const auto parsed = parse_arguments(R"({"a": 1, "libs": [{"prod_num": 1, "prod_num": 2}], "b": {"c": 1}})");
  ASSERT_TRUE(parsed.ok());
  // The repeat is marked on the object that holds it, not on its parents: the top object and the
  // sibling "b" stay unmarked, while the first element of "libs" reports "prod_num".
  EXPECT_FALSE(repeated_key(*parsed));
  EXPECT_EQ(repeated_key((*parsed)["libs"][0]), "prod_num");
  EXPECT_FALSE(repeated_key((*parsed)["b"]));
}

TEST(ArgumentParser, RefusesTextThatIsNotJson) {
  EXPECT_FALSE(parse_arguments("{\"a\": ").ok());
  // Empty text is refused as well as truncated JSON.
  EXPECT_FALSE(parse_arguments("").ok());
}

}  // namespace
}  // namespace vm
