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

TEST(JsonStrict, OrderedReaderKeepsKeyOrder) {
  auto parsed = base::parse_ordered_json_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2})");
}

}  // namespace
