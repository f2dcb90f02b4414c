// The user's locale, as GTK sets it at start, changes nothing that another
// program, a file or the wire reads: numbers for the encoder and for files
// keep their decimal point, and protocol names fold by ASCII rules (under
// Turkish rules 'I' is no upper-case 'i').
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/context/page_scripts.hpp"
#include "app/context/permission_catalogue.hpp"
#include "base/compact_json.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "framework/content_policy.hpp"
#include "framework/headers.hpp"
#include "framework/http_head.hpp"
#include "framework/mime.hpp"
#include "framework/wire.hpp"
#include "media/render.hpp"
#include "media/subtitles.hpp"
#include "presentation/streamdeck_bridge.hpp"
#include "support/scoped_locale.hpp"

namespace {

// One check: a label for the failure message, a function run afresh under each locale so the code
// under test reads the locale at call time, and the exact text it must give.
struct Row {
  const char* what;
  std::function<std::string()> text;
  std::string expected;
};

// The argument after `flag`.
std::string after(const std::vector<std::string>& list, const std::string& flag) {
  auto it = std::find(list.begin(), list.end(), flag);
  // Returns "(none)" when the flag is absent or is the last item, so a missing option fails as a
  // text mismatch instead of reading past the end; for example {"-ss","0.5"} with "-ss" gives
  // "0.5".
  return it == list.end() || it + 1 == list.end() ? "(none)" : *(it + 1);
}

void expect_in_every_user_locale(const std::vector<Row>& table) {
  for (const char* name : test_support::user_locales) {
    test_support::ScopedLocale locale(name);
    // ASSERT stops at the first locale that cannot be set, since the rows would otherwise run
    // under the wrong locale and pass for nothing.
    ASSERT_TRUE(locale.set()) << name << " is not installed: scripts/setup makes it";
    for (const auto& row : table) EXPECT_EQ(row.text(), row.expected) << row.what << " under " << name;
  }
}

// In the caption row 3723.5 seconds is 1 h, 2 min and 3.5 s, so 01:02:03,500: that comma belongs
// to the caption format and must stay in every locale, while every other number must keep '.' even
// where the locale writes ','.
TEST(UserLocale, NumbersForOtherProgramsKeepTheirDecimalPoint) {
  // A cut from 0.5 to 2.25 seconds: its start follows -ss as 0.500000, and its length, 2.25 minus
  // 0.5, follows -t as 1.750000.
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

TEST(UserLocale, ProtocolNamesFoldByAsciiRules) {
  // The lower-case hyphenated form that the URN row must produce from its capitalised input.
  const std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
  // Every row feeds in capitals: under Turkish rules lowering 'I' gives a dotless i and breaks
  // these matches, so each lookup must fold by ASCII.
  expect_in_every_user_locale({
      {"a channel header by name",
       [] { return framework::header({{"If-Range", "\"v1\""}}, "if-range").value_or("(none)"); }, "\"v1\""},
      {"a loopback request's header by name",
       [] {
         // A raw request head whose header name is all capitals, then looked up by its lower-case
         // name.
         auto headers = framework::RequestHeaders::parse("GET / HTTP/1.1\r\nIF-RANGE: \"v1\"\r\n\r\n");
         return std::string(headers.first("if-range").value_or("(none)"));
       },
       "\"v1\""},
      {"a UUID with its URN prefix in capitals",
       [] {
         // Both the URN:UUID: prefix and the hex digits are capitals; the parser must accept them,
         // and hyphenated() gives lower case.
         auto parsed = base::parse_uuid("URN:UUID:3B241101-E2BB-4255-8CAF-4136C566A962");
         return parsed ? parsed->hyphenated() : "(refused)";
       },
       uuid},
      {"a URL's scheme and host",
       [] {
         auto url = base::parse_url("HTTPS://EXHIBITS.INVALID/Index.html");
         // Scheme and host come back lower-cased while the path keeps its case, giving "https
         // exhibits.invalid/Index.html".
         return url ? url->scheme + " " + url->host + url->path : "(refused)";
       },
       "https exhibits.invalid/Index.html"},
      {"a file's media type", [] { return std::string(framework::mime_type_for("/c/EXHIBIT-7.GIF")); }, "image/gif"},
      {"a policy directive's name", [] { return framework::parse_policy("SCRIPT-SRC 'self'").at(0).name; },
       "script-src"},
      {"a JSON command body", [] { return framework::wire::json_body({{"content-type", "APPLICATION/JSON"}}) ? "json" : "not json"; },
       "json"},
      {"a control-deck command body",
       [] { return streamdeck::json_media_type("APPLICATION/VND.DECK-ACTION+JSON; charset=utf-8") ? "json" : "not json"; },
       "json"},
      {"a scope permission named after its folder",
       [] {
         auto catalogue = app_context::build_permission_catalogue();
         // The set name holds an 'i' that Turkish case rules would not produce from an 'I'.
         return catalogue.at("fs").sets.contains("allow-picture-read") ? "present" : "missing";
       },
       "present"},
      {"an inline script of a page",
       [] {
         auto scripts = app_context::inline_scripts("<HTML><SCRIPT>start()</SCRIPT><SCRIPT SRC=a.js></SCRIPT>");
         // Upper-case tags: only the SCRIPT without SRC counts as inline, so exactly one script,
         // start(), is expected; any other count is reported as "N scripts".
         return scripts.size() == 1 ? scripts[0] : std::to_string(scripts.size()) + " scripts";
       },
       "start()"},
  });
}

}  // namespace
