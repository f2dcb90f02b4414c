// SubRip text: numbering, time rounding and the cleaning of caption texts.
#include <gtest/gtest.h>

#include "media/subtitles.hpp"

namespace {

using clipwright::Cue;

TEST(Subtitles, TimesRoundHalvesAwayFromZeroAndHoursNeverWrap) {
  const std::vector<std::pair<double, std::string>> table = {
      {0, "00:00:00,000"},          {0.0005, "00:00:00,001"},      {1.5, "00:00:01,500"},
      {12.3456, "00:00:12,346"},    {3'599.9995, "01:00:00,000"},  {86'400, "24:00:00,000"},
      {360'000, "100:00:00,000"},   {-1, "00:00:00,000"},          {1e300, "5124095576030:25:51,615"},
  };
  for (const auto& [seconds, text] : table) EXPECT_EQ(clipwright::srt_time(seconds), text) << seconds;
}

TEST(Subtitles, BlocksAreNumberedFromOneWithAnEmptyLineAfterEach) {
  EXPECT_EQ(clipwright::srt({}), "");
  std::vector<Cue> cues = {{0, 1.5, "Hello"}, {2, 3, "<>"}};
  EXPECT_EQ(clipwright::srt(cues),
            "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n"
            "2\n00:00:02,000 --> 00:00:03,000\n\n\n");
}

TEST(Subtitles, TextsLoseCarriageReturnsAndBracketsAndDoubledLineFeeds) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"one\r\ntwo", "one\ntwo"},
      {"one\r\n\r\ntwo", "one\ntwo"},
      {"one\n\n\ntwo", "one\n\ntwo"},
      {"one\n\n\n\ntwo", "one\n\ntwo"},
      {"<i>Objection</i>", "iObjection/i"},
      {"tab\tand caf\xC3\xA9 & {braces}", "tab\tand caf\xC3\xA9 & {braces}"},
  };
  for (const auto& [text, cleaned] : table) {
    std::vector<Cue> cues = {{0, 1, text}};
    EXPECT_EQ(clipwright::srt(cues), "1\n00:00:00,000 --> 00:00:01,000\n" + cleaned + "\n\n") << text;
  }
}

}  // namespace
