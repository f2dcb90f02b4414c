#include "presentation/witness_diagnostics.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace witness_diagnostics;
using test_support::caller;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

struct Diagnostics : ::testing::Test {
  test_support::TempDir temp;
  fs::path folder = temp / "data" / "com.brevimark.desktop";
  fs::path log = folder / log_name;
  fs::path sample_file = folder / sample_name;

  base::Status call(std::string_view stage, std::vector<std::uint64_t> values = {},
                    std::optional<std::string> sample = std::nullopt, framework::Caller who = caller()) {
    return witness_diagnostic(who, stage, values, sample, [this]() -> base::Result<fs::path> { return folder; });
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = read_file(log), line;
    EXPECT_TRUE(text.ends_with('\n'));
    for (char c : text) {
      if (c == '\n') out.push_back(std::exchange(line, {}));
      else line.push_back(c);
    }
    return out;
  }
};

TEST_F(Diagnostics, OneCompactLinePerCall) {
  ASSERT_TRUE(call("sent", {3, 14}));
  ASSERT_TRUE(call("start"));
  auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(std::regex_match(written[0], std::regex(R"(\{"stage":"sent","time":[1-9][0-9]{12},"values":\[3,14\]\})")))
      << written[0];
  EXPECT_TRUE(std::regex_match(written[1], std::regex(R"(\{"stage":"start","time":[0-9]+,"values":\[\]\})")))
      << written[1];
  EXPECT_EQ(log_line("timeout", 5, {18446744073709551615ull}),
            R"({"stage":"timeout","time":5,"values":[18446744073709551615]})");
  EXPECT_EQ(now_ms(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'999'999))), 1u);
  EXPECT_EQ(now_ms(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST_F(Diagnostics, RefusalsWriteNothing) {
  EXPECT_EQ(call("sent", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "<svg/>").error(), invalid);
  EXPECT_EQ(call("Start", {}, "<svg/>").error(), invalid);
  EXPECT_EQ(call("done").error(), invalid);
  EXPECT_EQ(call("start", {}, "<svg/>", caller("presentation")).error(), unavailable);
  EXPECT_EQ(call("start", {}, "<svg/>", caller("main", "https://example.com/")).error(), unavailable);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(call("failed", {1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Diagnostics, SamplesAcceptedOrDropped) {
  ASSERT_TRUE(call("failed", {}, "<svg"));
  EXPECT_EQ(read_file(sample_file), "<svg");
  for (std::string dropped : {std::string("<sv"), std::string(" <svg>"), std::string("\xEF\xBB\xBF<svg>"),
                              std::string("<?xml version=\"1.0\"?><svg/>"), "<svg" + std::string(max_sample - 3, ' ')}) {
    ASSERT_TRUE(call("failed", {}, dropped));
    EXPECT_EQ(read_file(sample_file), "<svg");
  }
  std::string largest = "<svg" + std::string(max_sample - 4, ' ');
  ASSERT_TRUE(call("failed", {}, largest));
  EXPECT_EQ(fs::file_size(sample_file), max_sample);
  ASSERT_TRUE(call("failed", {}, "<svg/>"));
  EXPECT_EQ(read_file(sample_file), "<svg/>");  // replaced whole, in place
  EXPECT_EQ(lines().size(), 8u);
}

TEST_F(Diagnostics, OldLogKeepsItsLast99Lines) {
  fs::create_directories(folder);
  std::string old;
  for (int i = 0; i < 150; ++i) old += "line " + std::to_string(i) + "\r\n";
  write_file(log, old);
  ASSERT_TRUE(call("panes"));
  auto kept = lines();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "line 51");
  EXPECT_EQ(kept[98], "line 149");
  EXPECT_TRUE(kept.back().starts_with(R"({"stage":"panes")"));
}

TEST(DiagnosticsLog, SplittingTable) {
  struct Row {
    std::string name, old, expected;
  };
  for (const auto& row : std::vector<Row>{
           {"empty", "", "N\n"},
           {"not UTF-8", "a\n\xff\xfe\n", "N\n"},
           {"blank lines stay", "a\n\n\nb\n", "a\n\n\nb\nN\n"},
           {"CR before LF goes", "a\r\nb\r\n", "a\nb\nN\n"},
           {"lone CR stays", "a\rb\n", "a\rb\nN\n"},
           {"last line without LF", "a\nb", "a\nb\nN\n"},
           {"last line ending in CR without LF", "a\r", "a\r\nN\n"},
           {"one blank line", "\n", "\nN\n"},
       })
    EXPECT_EQ(next_log(row.old, "N"), row.expected) << row.name;
}

TEST_F(Diagnostics, FilesAreNeverWrittenThroughLinks) {
  fs::create_directories(folder);
  auto outside = temp / "outside.txt";
  write_file(outside, "keep me\n");
  fs::create_symlink(outside, log);
  EXPECT_FALSE(call("start"));
  EXPECT_EQ(read_file(outside), "keep me\n");

  fs::remove(log);
  fs::create_symlink(outside, sample_file);
  auto refused = call("failed", {}, "<svg/>");
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_file(outside), "keep me\n");
  EXPECT_FALSE(fs::exists(log));  // a failed sample write leaves the log alone
}

}  // namespace
