/*
 * Checks that new UUIDs are version 4, lower-case, hyphenated, distinct and parse back to the same
 * bytes, that every accepted spelling (upper case, unhyphenated, braced, URN-prefixed) keeps its
 * text verbatim while hyphenated() gives the canonical form, and that near-miss spellings are
 * refused.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Uuid, NewIsVersion4LowerCaseHyphenatedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto uuid = base::new_uuid_v4();
    ASSERT_EQ(uuid.text.size(), 36u);
    // Index 14 is the first character of the third group, which holds the version digit.
    EXPECT_EQ(uuid.text[14], '4');
    // Index 19 starts the fourth group, whose top bits carry the variant, so it must be 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(uuid.text[19]), std::string::npos);
    for (char c : uuid.text) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
    // insert answers false in second on a repeat, so any duplicate among the 100 fails.
    EXPECT_TRUE(seen.insert(uuid.text).second);
    auto parsed = base::parse_uuid(uuid.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bytes, uuid.bytes);
  }
}

TEST(Uuid, AcceptsEveryFormInEitherCaseAndKeepsTheTextVerbatim) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string text : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
       }) {
    SCOPED_TRACE(text);
    auto parsed = base::parse_uuid(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text, text);
    EXPECT_EQ(parsed->hyphenated(), canonical);
  }
}

TEST(Uuid, RefusesMalformedText) {
  // Refused: empty, one digit short or long, wrong separators, a misplaced hyphen, an unclosed
  // brace, a non-hex digit, a leading space, an empty URN and braces around the unhyphenated form.
  for (std::string text : {
           "", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
           "67e55044_10b1_426f_9247_bb680e5fe0c8", "67e5504410b1-426f-9247-bb680e5fe0c8-",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
           " 67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:uuid:", "{67e5504410b1426f9247bb680e5fe0c8}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base::parse_uuid(text));
  }
}

}  // namespace
