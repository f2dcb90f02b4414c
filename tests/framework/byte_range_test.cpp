/*
 * Checks parse_range and content_range. parse_range turns an optional Range header, an optional
 * If-Range value and a file size into exactly one of ByteRange, WholeFile or Unsatisfiable.
 * content_range formats the Content-Range text for a range and a total size. Ranges hold inclusive
 * first and last byte offsets.
 */
#include <gtest/gtest.h>

#include "framework/byte_range.hpp"

namespace {

using framework::ByteRange;
using framework::parse_range;

TEST(ByteRange, RangesAgainstAFileOfAThousandBytes) {
  struct Case {
    const char* header;
    std::uint64_t first, last;
  } ranges[] = {
      {"bytes=0-499", 0, 499},    {"bytes=500-", 500, 999},  {"bytes=-100", 900, 999},
      {"bytes=900-5000", 900, 999},  // clipped to the end
      {"bytes=-5000", 0, 999},       // suffix longer than the file
      {"Bytes = 10 - 20", 10, 20},
      {"bytes=999-999", 999, 999},
  };
  for (const auto& c : ranges) {
    auto answer = parse_range(c.header, 1000);
    auto* range = std::get_if<ByteRange>(&answer);
    ASSERT_TRUE(range) << c.header;
    EXPECT_EQ(range->first, c.first) << c.header;
    EXPECT_EQ(range->last, c.last) << c.header;
  }
  // Other units, a missing dash, non-numbers, reversed bounds, several ranges, an empty spec and a
  // sign all fall back to serving the whole file rather than failing.
  for (const char* whole : {"items=0-1", "bytes=5", "bytes=abc-", "bytes=10-5", "bytes=0-1,5-6", "bytes=-", "bytes=+1-2"})
    EXPECT_TRUE(std::holds_alternative<framework::WholeFile>(parse_range(whole, 1000))) << whole;
  EXPECT_TRUE(std::holds_alternative<framework::WholeFile>(parse_range(std::nullopt, 1000)));
  // A start at or past the size, or a zero-length suffix, cannot be served. With a size of 0 even
  // "bytes=0-" is unsatisfiable.
  for (const char* unsatisfiable : {"bytes=1000-", "bytes=5000-6000", "bytes=-0"})
    EXPECT_TRUE(std::holds_alternative<framework::Unsatisfiable>(parse_range(unsatisfiable, 1000))) << unsatisfiable;
  EXPECT_TRUE(std::holds_alternative<framework::Unsatisfiable>(parse_range("bytes=0-", 0)));
  // No validator is sent, so no If-Range matches one: the whole file.
  EXPECT_TRUE(std::holds_alternative<framework::WholeFile>(parse_range("bytes=0-499", "\"v1\"", 1000)));
  EXPECT_TRUE(std::holds_alternative<ByteRange>(parse_range("bytes=0-499", std::nullopt, 1000)));
}

TEST(ByteRange, ContentRangeText) {
  EXPECT_EQ(framework::content_range({100, 199}, 1000), "bytes 100-199/1000");
  // The length counts both ends: 199 - 100 + 1 = 100.
  EXPECT_EQ((ByteRange{100, 199}.length()), 100u);
}

}  // namespace
