// SubRip text: numbering, time rounding and the cleaning of caption texts,
// read back by a strict reader and by ffmpeg.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/subtitles.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using clipwright::Cue;

// Rows trace the rounding: 0.0005 s rounds up to 1 ms, 3599.9995 s carries through to a whole
// hour, a negative time clamps to zero, and the hours field only grows, reaching three digits at
// 360000 s and thirteen at 1e300.
TEST(Subtitles, TimesRoundHalvesAwayFromZeroAndHoursNeverWrap) {
  const std::vector<std::pair<double, std::string>> table = {
      {0, "00:00:00,000"},          {0.0005, "00:00:00,001"},      {1.5, "00:00:01,500"},
      {12.3456, "00:00:12,346"},    {3'599.9995, "01:00:00,000"},  {86'400, "24:00:00,000"},
      {360'000, "100:00:00,000"},   {-1, "00:00:00,000"},          {1e300, "5124095576030:25:51,615"},
  };
  for (const auto& [seconds, text] : table) EXPECT_EQ(clipwright::srt_time(seconds), text) << seconds;
}

// No cues give an empty text; a cue whose text cleans down to nothing, as "<>" does, is written as
// the nbsp placeholder so that its block still has a text line.
TEST(Subtitles, BlocksAreNumberedFromOneWithAnEmptyLineAfterEach) {
  EXPECT_EQ(clipwright::srt({}), "");
  std::vector<Cue> cues = {{0, 1.5, "Hello"}, {2, 3, "<>"}};
  EXPECT_EQ(clipwright::srt(cues),
            "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n"
            "2\n00:00:02,000 --> 00:00:03,000\n\xC2\xA0\n\n");
}

// Each row is one cue's text and the line its block must carry: CRLF becomes LF, runs of blank
// lines collapse to one line break, angle brackets are dropped while what they enclose stays, and
// tabs, ampersands, braces and non-ASCII bytes pass unchanged.
TEST(Subtitles, TextsLoseCarriageReturnsBracketsAndBlankLines) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"one\r\ntwo", "one\ntwo"},
      {"one\r\n\r\ntwo", "one\ntwo"},
      {"one\n\n\ntwo", "one\ntwo"},
      {"one\n\n\n\ntwo", "one\ntwo"},
      {"<i>Objection</i>", "iObjection/i"},
      {"tab\tand caf\xC3\xA9 & {braces}", "tab\tand caf\xC3\xA9 & {braces}"},
  };
  for (const auto& [text, cleaned] : table) {
    std::vector<Cue> cues = {{0, 1, text}};
    EXPECT_EQ(clipwright::srt(cues), "1\n00:00:00,000 --> 00:00:01,000\n" + cleaned + "\n\n") << text;
  }
}

// Reads a SubRip file as a strict player does: a blank line ends a block,
// and a block is its number, its times and at least one line of text.
std::vector<std::string> strict_read(const std::string& text) {
  std::vector<std::string> texts;
  std::vector<std::string> block;
  std::size_t from = 0;
  // Only lines ended by a newline are looked at; a final unterminated line stays in the block and
  // is reported after the loop.
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = text.substr(from, end - from);
    // A line with anything besides spaces and tabs belongs to the current block; a whitespace-only
    // line counts as blank, as a strict player treats it.
    if (line.find_first_not_of(" \t") != std::string::npos) {
      block.push_back(line);
      continue;
    }
    // Blank lines between blocks, or several in a row, end nothing.
    if (block.empty()) continue;
    std::string joined;
    // Lines from index 2 on are the text, joined with newlines; for "1", a time line and "Hello"
    // this gives "Hello".
    for (std::size_t i = 2; i < block.size(); ++i) joined += (i > 2 ? "\n" : "") + block[i];
    // A block without a number, times or text is one the player misreads.
    if (block.size() < 3 || block[0] != std::to_string(texts.size() + 1) || block[1].find(" --> ") == std::string::npos)
      joined = "<misread: " + block[0] + ">";
    texts.push_back(joined);
    block.clear();
  }
  // Text that does not end in a blank line leaves its last block open, which shows up as "<unended
  // block>".
  if (!block.empty()) texts.push_back("<unended block>");
  return texts;
}

// The cue texts as ffmpeg's own SubRip reader hands them on, one per packet.
std::vector<std::string> ffmpeg_read(const std::filesystem::path& file) {
  // "-f srt" forces the SubRip reader, and "-show_data" puts each packet's payload into the JSON
  // as a hex dump.
  auto probed = test_support::run_program(
      {"/usr/bin/ffprobe", "-v", "error", "-f", "srt", "-show_packets", "-show_data", "-of", "json", file.string()});
  EXPECT_EQ(probed.exit_status, 0);
  std::vector<std::string> texts;
  // Parsing with exceptions off yields a discarded value on bad output, turned into a single
  // marker that fails the comparison.
  auto json = nlohmann::json::parse(probed.out, nullptr, false);
  if (json.is_discarded()) return {"<no json>"};
  for (const auto& packet : json.value("packets", nlohmann::json::array())) {
    // Hex dump lines: "00000000: 6f6e 650a ...  one.", 16 bytes a line.
    std::string dump = packet.value("data", ""), bytes;
    std::size_t from = 0;
    for (std::size_t end; (end = dump.find('\n', from)) != std::string::npos; from = end + 1) {
      std::string line = dump.substr(from, end - from);
      // Lines shorter than the offset prefix carry no bytes.
      if (line.size() < 10) continue;
      // Past the 10-character offset prefix, 40 characters hold the eight four-digit groups with
      // their spaces; spaces are erased and each remaining pair of hex digits becomes one byte.
      std::string hex = line.substr(10, 40);
      std::erase(hex, ' ');
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    texts.push_back(bytes);
  }
  return texts;
}

TEST(Subtitles, EveryCueReadsBackWholeAsAPlayerAndAsFfmpegReadIt) {
  const std::string nbsp = "\xC2\xA0";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"one\n\n\ntwo", "one\ntwo"},
      {"one\n\n\n\n\ntwo", "one\ntwo"},
      {"one\n \t\ntwo", "one\ntwo"},
      {"\nleading", "leading"},
      {"trailing\n", "trailing"},
      {"\r\n\r\nboth\r\n\r\n", "both"},
      {"", nbsp},
      {"<>", nbsp},
      {"   ", nbsp},
      {"\t< >\n\n", nbsp},
      {"<i>Objection</i>\r\n\r\nSustained.", "iObjection/i\nSustained."},
      {"caf\xC3\xA9  au lait", "caf\xC3\xA9  au lait"},
      {"last", "last"},
  };
  std::vector<Cue> cues;
  std::vector<std::string> expected;
  for (const auto& [text, kept] : table) {
    // Cue k runs from k to k + 0.5 seconds, so times stay ordered and never overlap.
    cues.push_back({static_cast<double>(cues.size()), cues.size() + 0.5, text});
    expected.push_back(kept);
  }
  const std::string text = clipwright::srt(cues);
  test_support::TempDir dir;
  test_support::write_file(dir / "captions.srt", text);
  // Both readers must see exactly one text per cue, in order, equal to the cleaned form; a text
  // left blank-looking would end its block early or empty it.
  EXPECT_EQ(strict_read(text), expected) << text;
  EXPECT_EQ(ffmpeg_read(dir / "captions.srt"), expected) << text;
}

}  // namespace
