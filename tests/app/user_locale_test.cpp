// The user's locale, as GTK sets it at start, changes nothing that another
// program, a file or the wire reads: numbers for the encoder and for files
// keep their decimal point.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/compact_json.hpp"
#include "media/render.hpp"
#include "media/subtitles.hpp"
#include "support/scoped_locale.hpp"

namespace {

struct Row {
  const char* what;
  std::function<std::string()> text;
  std::string expected;
};

// The argument after `flag`.
std::string after(const std::vector<std::string>& list, const std::string& flag) {
  auto it = std::find(list.begin(), list.end(), flag);
  return it == list.end() || it + 1 == list.end() ? "(none)" : *(it + 1);
}

void expect_in_every_user_locale(const std::vector<Row>& table) {
  for (const char* name : test_support::user_locales) {
    test_support::ScopedLocale locale(name);
    ASSERT_TRUE(locale.set()) << name << " is not installed: scripts/setup makes it";
    for (const auto& row : table) EXPECT_EQ(row.text(), row.expected) << row.what << " under " << name;
  }
}

TEST(UserLocale, NumbersForOtherProgramsKeepTheirDecimalPoint) {
  const clipwright::Cut cut{"/videos/deposition.mp4", 0.5, 2.25};
  expect_in_every_user_locale({
      {"seconds for the encoder", [] { return clipwright::seconds_text(12.5); }, "12.500000"},
      {"a cut's start", [&] { return after(clipwright::cut_arguments(cut, "mov", true, "cut.mp4"), "-ss"); },
       "0.500000"},
      {"a cut's length", [&] { return after(clipwright::cut_arguments(cut, "mov", false, "cut.mp4"), "-t"); },
       "1.750000"},
      {"a joined video's length", [] { return after(clipwright::join_arguments(0, 3.25), "-t"); }, "3.250000"},
      {"a caption's time", [] { return clipwright::srt_time(3723.5); }, "01:02:03,500"},
      {"a number in compact JSON", [] { return base::compact_number(-0.25); }, "-0.25"},
  });
}

}  // namespace
