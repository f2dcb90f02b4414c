// The compact JSON writer: the number forms, the escapes and the key order
// that fingerprints and helper requests depend on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/compact_json.hpp"

namespace {

using nlohmann::json;

// Parses with nlohmann first, so numbers reach the writer typed as the parser read them; on
// failure it records the text and returns an empty string.
std::string compact_of_text(const std::string& text) {
  auto written = base::compact_json(json::parse(text));
  EXPECT_TRUE(written.has_value()) << text;
  return written.value_or("");
}

TEST(CompactJson, NumbersAsRead) {
  // Integers keep integer form, and -0 read as an integer prints 0; floats always carry a point or
  // exponent, so 1e2 gives 100.0. Plain decimals cover 1e-5 up to below 1e16, and outside that
  // exponent form applies: 0.000001 gives 1e-6. 18446744073709551616 is one past the unsigned
  // range, so it parses as a double.
  const std::pair<const char*, const char*> table[] = {
      {"0", "0"},
      {"-0", "0"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"12", "12"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"1e2", "100.0"},
      {"12.50", "12.5"},
      {"1e30", "1e30"},
      {"-1.5e30", "-1.5e30"},
      {"1e-7", "1e-7"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"0.000012345", "0.000012345"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"12345678901234567.0", "1.2345678901234568e16"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"0.1", "0.1"},
      {"3.141592653589793", "3.141592653589793"},
      {"2.5e-300", "2.5e-300"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(compact_of_text(in), out) << in;
}

TEST(CompactJson, StringsEscapeOnlyWhatTheyMust) {
  // Only the quote, the backslash and controls below 0x20 are escaped, with short forms where JSON
  // has them; the slash, DEL and non-ASCII UTF-8 pass through.
  const std::string text = std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f") + "é€😀";
  auto written = base::compact_json(json(text));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f" "é€😀\"");
}

TEST(CompactJson, KeysInByteOrderAtEveryDepthWithoutSpaces) {
  // ordered_json keeps insertion order, so the sorted output shows the writer sorts keys itself,
  // by bytes, which puts 'B' before 'a'.
  nlohmann::ordered_json value;
  value["b"] = 1;
  value["a"]["z"] = nlohmann::ordered_json::array({true, nullptr, "x"});
  value["a"]["y"] = nlohmann::ordered_json::object();
  value["\xc3\xa9"] = 2;  // é sorts after every ASCII key
  value["B"] = 3;
  auto written = base::compact_json(value);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"B":3,"a":{"y":{},"z":[true,null,"x"]},"b":1,"é":2})");
  EXPECT_EQ(*base::compact_json(json::array()), "[]");
}

TEST(CompactJson, RefusesWhatJsonCannotHold) {
  // Infinity, NaN, and strings or keys that are not valid UTF-8 all give no value.
  EXPECT_FALSE(base::compact_json(json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(base::compact_json(json(std::nan(""))));
  EXPECT_FALSE(base::compact_json(json::array({std::string("\xff")})));
  EXPECT_FALSE(base::compact_json(json::object({{std::string("\xc3"), 1}})));
}

}  // namespace
