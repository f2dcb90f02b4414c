/*
 * Tests witness_diagnostic, which writes a JSON line into a log inside a data folder given by the
 * caller and can replace a separate SVG sample file beside it. The log keeps at most the last 100
 * lines. The Diagnostics fixture points the folder into a temporary directory and forwards stage,
 * values, sample and caller, and lines() splits the log back into lines. Around it sit checks of
 * refusals, sample rules, trimming and splitting of an older log, writes that do not follow
 * symbolic links, injected failures through base's replace hook, and concurrent writers.
 */
#include "presentation/witness_diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace witness_diagnostics;
using test_support::caller;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

// Fails base's replacements of files whose temporary name holds `failing`.
std::atomic<const char*> failing{nullptr};
// Installed with base::set_replace_fault_for_testing, this hook gets each temporary path. It fails
// with "injected" when the file name contains the current failing text, and passes otherwise.
base::Status fail_named(const fs::path& temporary) {
  const char* name = failing.load();
  if (name && temporary.filename().string().find(name) != std::string::npos) return base::fail("injected");
  return {};
}

struct Diagnostics : ::testing::Test {
  test_support::TempDir temp;
  // The folder is not created here; calls create it on their first accepted write.
  fs::path folder = temp / "data" / "com.brevimark.desktop";
  fs::path log = folder / log_name;
  fs::path sample_file = folder / sample_name;

  base::Status call(std::string_view stage, std::vector<std::uint64_t> values = {},
                    std::optional<std::string> sample = std::nullopt, framework::Caller who = caller()) {
    // The folder comes from a callback returning base::Result, so every call resolves the same
    // temporary folder.
    return witness_diagnostic(who, stage, values, sample, [this]() -> base::Result<fs::path> { return folder; });
  }
  // Removes the hook so a fault injected in one test cannot reach later ones.
  void TearDown() override { base::set_replace_fault_for_testing(nullptr); }
  // Splits only on LF, so a CR stays part of its line, and the empty piece after the final LF is
  // not kept.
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
  // Keys come in the order stage, time, values. time is milliseconds since the epoch, thirteen
  // digits for present dates.
  EXPECT_TRUE(std::regex_match(written[0], std::regex(R"(\{"stage":"sent","time":[1-9][0-9]{12},"values":\[3,14\]\})")))
      << written[0];
  EXPECT_TRUE(std::regex_match(written[1], std::regex(R"(\{"stage":"start","time":[0-9]+,"values":\[\]\})")))
      << written[1];
  // Values print as unsigned 64-bit numbers, so the largest one appears in full.
  EXPECT_EQ(log_line("timeout", 5, {18446744073709551615ull}),
            R"({"stage":"timeout","time":5,"values":[18446744073709551615]})");
  // now_ms truncates, so 1,999,999 ns gives 1 ms, and a time before the epoch gives 0.
  EXPECT_EQ(now_ms(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'999'999))), 1u);
  EXPECT_EQ(now_ms(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST_F(Diagnostics, RefusalsWriteNothing) {
  // Nine values, the stage "Start" and the unknown stage "done" give invalid. A non-main window or
  // a main page at a web origin gives unavailable. Eight values are accepted, and no refused call
  // creates the folder.
  EXPECT_EQ(call("sent", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "<svg/>").error(), invalid);
  EXPECT_EQ(call("Start", {}, "<svg/>").error(), invalid);
  EXPECT_EQ(call("done").error(), invalid);
  EXPECT_EQ(call("start", {}, "<svg/>", caller("presentation")).error(), unavailable);
  EXPECT_EQ(call("start", {}, "<svg/>", caller("main", "https://example.com/")).error(), unavailable);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(call("failed", {1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Diagnostics, SamplesAcceptedOrDropped) {
  // A sample is kept only when it begins exactly with "<svg" and is at most max_sample bytes long.
  // A dropped sample still lets the call succeed and leaves the earlier file.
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
  EXPECT_EQ(read_file(sample_file), "<svg/>");  // replaced whole
  // Every call above logged a line whether its sample was kept or dropped: 1 + 5 + 1 + 1 = 8.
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

// next_log(old, line) gives the whole new log text. Old text that is not UTF-8 is dropped, and a
// CR goes only when an LF follows it. A missing final LF is added before the new line.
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
  // Both paths are symbolic links to one file outside the folder, so a write that followed them
  // would change outside.txt.
  fs::create_symlink(outside, log);
  fs::create_symlink(outside, sample_file);
  ASSERT_TRUE(call("failed", {}, "<svg/>"));
  EXPECT_EQ(read_file(outside), "keep me\n");
  // Each link was replaced by a file of its own; the old log read as missing.
  EXPECT_FALSE(fs::is_symlink(log));
  EXPECT_FALSE(fs::is_symlink(sample_file));
  EXPECT_EQ(read_file(sample_file), "<svg/>");
  EXPECT_EQ(lines().size(), 1u);
}

// A write that stops before its rename (a crash, a full disk) leaves the
// earlier file whole, and no temporary beside it.
TEST_F(Diagnostics, AnUnfinishedWriteLeavesTheEarlierFiles) {
  // The first call writes both files, giving known contents to compare against after each failure.
  ASSERT_TRUE(call("failed", {1}, "<svg>first</svg>"));
  const std::string log_before = read_file(log);
  base::set_replace_fault_for_testing(fail_named);

  failing = sample_name.data();
  // With the sample's temporary failing, the call fails and neither file changes, so the sample is
  // replaced before the log.
  auto refused = call("failed", {2}, "<svg>second</svg>");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "injected");
  EXPECT_EQ(read_file(sample_file), "<svg>first</svg>");
  EXPECT_EQ(read_file(log), log_before);  // a failed sample write leaves the log alone

  failing = log_name.data();
  // With the log's temporary failing, the sample has already been replaced while the log keeps its
  // earlier text.
  refused = call("failed", {3}, "<svg>third</svg>");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "injected");
  EXPECT_EQ(read_file(sample_file), "<svg>third</svg>");  // the sample stays written
  EXPECT_EQ(read_file(log), log_before);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Only the two final names remain, so neither failed write left a temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(log_name), std::string(sample_name)}));
}

// Calls run on workers at once: each reads and rewrites the whole log, so
// they take turns, and a reader meanwhile sees one whole log or another.
TEST_F(Diagnostics, ConcurrentCallsKeepTheLogWhole) {
  constexpr int writers = 8, calls = 40;
  // What is wrong with a log text; nothing when it is whole.
  auto flaw = [](const std::string& text) -> std::string {
    if (text.empty() || !text.ends_with('\n')) return "not ended by a line feed";
    std::size_t count = 0, at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      auto line = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
      if (!line.is_object() || !line.contains("stage")) return "not a log line: " + text.substr(at, end - at);
      ++count;
      at = end + 1;
    }
    return count > 100 ? std::to_string(count) + " lines" : "";
  };

  std::atomic<bool> done{false};
  std::string torn;
  // The reader reads the log as often as it can until writers finish or it finds a flaw. torn is
  // written only here and read after join.
  std::thread reader([&] {
    while (!done && torn.empty()) {
      std::ifstream in(log, std::ios::binary);
      if (!in) continue;  // not written yet
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      torn = flaw(text);
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i)
        if (!call(i % 2 ? "sent" : "panes", {static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(i)}))
          ++failures;
    });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, "");
  EXPECT_EQ(flaw(read_file(log)), "");
  // 8 writers times 40 calls is 320 lines written, of which the last 100 remain.
  EXPECT_EQ(lines().size(), 100u);  // 320 calls, the last 100 kept
}

}  // namespace
