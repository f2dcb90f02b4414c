#include "base/json_strict.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JsonStrict, UnsignedIntegerTable) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", std::nullopt},
      {"-0", 0},
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"18446744073709551616", std::nullopt},  // too big: parsed as a float
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(base::json_u64(nlohmann::json::parse(c.json)), c.expected);
  }
}

TEST(JsonStrict, RefusesDuplicateKeysAtAnyDepthAndTrailingData) {
  EXPECT_TRUE(base::parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_TRUE(base::parse_json_strict(R"([{"a":1},{"a":2}])"));
  auto duplicate = base::parse_json_strict(R"({"a":1,"b":{"c":1,"c":2}})");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate key: c");
  EXPECT_FALSE(base::parse_json_strict(R"({"a":1,"a":1})"));
  EXPECT_FALSE(base::parse_json_strict(R"({"a":1} x)"));
  EXPECT_FALSE(base::parse_json_strict(R"({"a":1}{})"));
  EXPECT_FALSE(base::parse_json_strict(""));
}

// JSON never holds a raw NUL, and the parser reads one as the end of the
// text: each of these would otherwise pass as what comes before it.
TEST(JsonStrict, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* where;
    std::string text;
  };
  const Case cases[] = {
      {"inside a string", "{\"a\":\"x\0y\"}"s},
      {"after the value", "{\"a\":1}\0"s},
      {"after the value, then more", "{\"a\":1}\0 anything"s},
      {"after the value, then bytes", "{\"path\":\"/a\",\"expected\":{}}\0\xff junk"s},
      {"before a value", "\0{\"a\":1}"s},
      {"between tokens", "{\"a\":\0 1}"s},
      {"alone", "\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto plain = base::parse_json_strict(c.text);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "invalid JSON");
    auto ordered = base::parse_ordered_json_strict(c.text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error(), "invalid JSON");
    // Readers that parse for themselves after this check refuse it too.
    EXPECT_FALSE(base::json_depth_within(c.text));
  }
  // An escaped NUL is an ordinary character.
  auto escaped = base::parse_json_strict(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)["a"], "x\0y"s);
  EXPECT_TRUE(base::json_depth_within(R"({"a":"x\u0000y"})"));
}

TEST(JsonStrict, OrderedReaderKeepsKeyOrder) {
  auto parsed = base::parse_ordered_json_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2})");
}

}  // namespace
