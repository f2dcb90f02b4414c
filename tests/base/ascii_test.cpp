// ASCII rules for protocol text, the same under the C locale and under
// users' locales: every byte classified and folded, and the comparisons.
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include "support/scoped_locale.hpp"

namespace {

void expect_ascii_rules(const char* locale_name) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z', digit = b >= '0' && b <= '9';
    SCOPED_TRACE(std::string(locale_name) + ", byte " + std::to_string(b));
    EXPECT_EQ(base::ascii_lower(c), upper ? static_cast<char>(b + 32) : c);
    EXPECT_EQ(base::is_ascii_alpha(c), upper || lower);
    EXPECT_EQ(base::is_ascii_digit(c), digit);
    EXPECT_EQ(base::is_ascii_alnum(c), upper || lower || digit);
    EXPECT_EQ(base::is_ascii_hex_digit(c), digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'));
  }
  struct Row {
    std::string_view a, b;
    bool equal, prefix;
  };
  const Row table[] = {
      {"If-Range", "if-range", true, true},
      {"URN:UUID:67e55044", "urn:uuid:", false, true},
      {"IMAGE/GIF", "image/gif", true, true},
      {"\xC4\xB0", "i", false, false},            // capital dotted I is no ASCII letter
      {"\xC4\xB1", "\xC4\xB1", true, true},        // nor is the dotless i, which folds to itself
      {"script-src", "script-srcs", false, false},
      {"", "", true, true},
  };
  for (const auto& row : table) {
    EXPECT_EQ(base::equal_ignoring_ascii_case(row.a, row.b), row.equal) << row.a << " / " << row.b;
    EXPECT_EQ(base::starts_with_ignoring_ascii_case(row.a, row.b), row.prefix) << row.a << " / " << row.b;
  }
  EXPECT_EQ(base::to_ascii_lower("APPLICATION/JSON; Charset=\xC3\x84I"), "application/json; charset=\xC3\x84i");
}

TEST(Ascii, RulesAreTheSameInTheCLocaleAndInUsersLocales) {
  expect_ascii_rules("C");
  for (const char* name : test_support::user_locales) {
    test_support::ScopedLocale locale(name);
    ASSERT_TRUE(locale.set()) << name << " is not installed: scripts/setup makes it";
    expect_ascii_rules(name);
  }
}

}  // namespace
