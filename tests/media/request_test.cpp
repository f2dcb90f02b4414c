// The export request: both JSON forms, the extension map and every check of
// the validation in its order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "media/request.hpp"

namespace {

using namespace clipwright;
using nlohmann::json;

// Canonical hyphenated form; the cases below rewrite it into other accepted forms.
const std::string job = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";

// Two cuts of 10 s and 5 s make a 15 s clip, and the cue ends at 15.01, just past it yet accepted.
Request valid() {
  return Request{job, "token", "separate", "selectable",
                 {Clip{"Smith-Day1", {Cut{"/r/a.mp4", 10, 20}, Cut{"/r/b.mov", 0, 5}}, {Cue{0, 15.01, "Hello"}}}}};
}

// "ok" or the first failure validate reports, so each case names exactly which check fired.
std::string outcome(const Request& request) {
  auto checked = validate(request);
  return checked ? "ok" : checked.error();
}

// The cases follow the order of the checks: job, options, clip count, names, cuts, cues, then the
// totals.
TEST(ExportRequest, ValidationChecksInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    std::string_view expected;
  };
  // Where a case breaks two things, the expected code shows which check runs first.
  const std::vector<Case> cases = {
      {"as built", [](Request&) {}, "ok"},
      {"simple job id", [](Request& r) { r.job = "6F1C2A3B4D5E4F608A9B0C1D2E3F4A5B"; }, "ok"},
      {"braced job id", [](Request& r) { r.job = "{" + job + "}"; }, "ok"},
      {"urn job id", [](Request& r) { r.job = "urn:uuid:" + job; }, "ok"},
      {"job not a uuid", [](Request& r) { r.job = "export-1"; }, invalid_job},
      {"job with a bad digit", [](Request& r) { r.job[0] = 'g'; }, invalid_job},
      {"job checked before options", [](Request& r) { r.job = ""; r.grouping = "x"; }, invalid_job},
      {"continuous", [](Request& r) { r.grouping = "continuous"; }, "ok"},
      {"grouping capitalised", [](Request& r) { r.grouping = "Separate"; }, invalid_options},
      {"captions burned", [](Request& r) { r.captions = "burned"; }, "ok"},
      {"captions none", [](Request& r) { r.captions = "none"; }, "ok"},
      {"captions unknown", [](Request& r) { r.captions = "NONE"; }, invalid_options},
      {"no clips", [](Request& r) { r.clips.clear(); }, invalid_options},
      {"10,000 clips",
       [](Request& r) {
         // Each copy gets its own name and one 1 s cut with no cues, so only the clip count is at
         // its limit.
         auto clip = r.clips[0];
         r.clips.clear();
         for (int i = 0; i < 10'000; ++i) {
           clip.name = "c" + std::to_string(i);
           clip.segments = {Cut{"/r/a.mp4", 0, 1}};
           clip.cues = {};
           r.clips.push_back(clip);
         }
       },
       "ok"},
      {"10,001 clips", [](Request& r) { r.clips.resize(10'001, r.clips[0]); }, invalid_options},
      {"80-byte name", [](Request& r) { r.clips[0].name = std::string(80, 'a'); }, "ok"},
      {"81-byte name", [](Request& r) { r.clips[0].name = std::string(81, 'a'); }, invalid_name},
      {"empty name", [](Request& r) { r.clips[0].name = ""; }, invalid_name},
      {"leading full stop", [](Request& r) { r.clips[0].name = ".hidden"; }, invalid_name},
      {"two full stops inside", [](Request& r) { r.clips[0].name = "a..b"; }, "ok"},
      {"a space", [](Request& r) { r.clips[0].name = "Smith Day1"; }, invalid_name},
      {"a slash", [](Request& r) { r.clips[0].name = "a/b"; }, invalid_name},
      {"non-ASCII", [](Request& r) { r.clips[0].name = "caf\xC3\xA9"; }, invalid_name},
      {"duplicate in another case",
       [](Request& r) {
         // A second clip whose name differs only in letter case counts as a duplicate.
         r.clips.push_back(r.clips[0]);
         r.clips[1].name = "smith-day1";
       },
       invalid_name},
      {"no cuts", [](Request& r) { r.clips[0].segments.clear(); }, invalid_name},
      {"upper-case MOV", [](Request& r) { r.clips[0].segments[0].path = "/r/a.MOV"; }, "ok"},
      {"txt before bad times",
       [](Request& r) {
         // The .txt path is reported even though the end is also bad, so the extension is checked
         // before the times.
         r.clips[0].segments[0].path = "/r/a.txt";
         r.clips[0].segments[0].end = -1;
       },
       unsupported_recording},
      {"path of 32,767 bytes",
       [](Request& r) { r.clips[0].segments[0].path = "/" + std::string(32'762, 'a') + ".mp4"; }, "ok"},
      {"path of 32,768 bytes",
       [](Request& r) { r.clips[0].segments[0].path = "/" + std::string(32'763, 'a') + ".mp4"; }, invalid_timing},
      {"start NaN", [nan](Request& r) { r.clips[0].segments[0].start = nan; }, invalid_timing},
      {"end infinite", [inf](Request& r) { r.clips[0].segments[0].end = inf; }, invalid_timing},
      {"negative start", [](Request& r) { r.clips[0].segments[0].start = -0.5; }, invalid_timing},
      {"start equals end", [](Request& r) { r.clips[0].segments[0].start = 20; }, invalid_timing},
      {"end 604,800",
       [](Request& r) {
         // A cut ending exactly at 604,800 passes; half a second more fails.
         r.clips[0].segments[0] = Cut{"/r/a.mp4", 604'790, 604'800};
       },
       "ok"},
      {"end 604,800.5", [](Request& r) { r.clips[0].segments[0] = Cut{"/r/a.mp4", 604'790, 604'800.5}; },
       invalid_timing},
      {"100,001 cues", [](Request& r) { r.clips[0].cues.resize(100'001, Cue{0, 1, ""}); }, too_many_cues},
      {"cue ending at the duration + 0.02", [](Request& r) { r.clips[0].cues[0].end = 15.02; }, invalid_cue},
      {"cue start NaN", [nan](Request& r) { r.clips[0].cues[0].start = nan; }, invalid_cue},
      {"cue negative start", [](Request& r) { r.clips[0].cues[0].start = -1; }, invalid_cue},
      {"cue start equals end", [](Request& r) { r.clips[0].cues[0].start = 15.01; }, invalid_cue},
      {"cue text 20,000 bytes", [](Request& r) { r.clips[0].cues[0].text = std::string(20'000, 'x'); }, "ok"},
      {"cue text 10,000 two-byte characters",
       [](Request& r) {
         // 10,000 two-byte characters are 20,000 bytes and pass, while 20,001 one-byte characters
         // fail: the cue limit counts bytes.
         r.clips[0].cues[0].text.clear();
         for (int i = 0; i < 10'000; ++i) r.clips[0].cues[0].text += "\xC3\xA9";
       },
       "ok"},
      {"cue text 20,001 bytes", [](Request& r) { r.clips[0].cues[0].text = std::string(20'001, 'x'); }, invalid_cue},
      {"20,001 cuts",
       [](Request& r) {
         // 20,001 one-second cuts total only 20,001 s, so too_large here comes from the number of
         // cuts, not the duration.
         r.clips[0].segments.assign(20'001, Cut{"/r/a.mp4", 0, 1});
         r.clips[0].cues.clear();
       },
       too_large},
      {"20,001 cuts and a later bad name",
       [](Request& r) {
         // The later clip's bad name wins over the earlier clip's cut count, so every clip's own
         // checks run before the totals.
         r.clips[0].segments.assign(20'001, Cut{"/r/a.mp4", 0, 1});
         r.clips[0].cues.clear();
         r.clips.push_back(Clip{"bad name", {Cut{"/r/a.mp4", 0, 1}}, {}});
       },
       invalid_name},
      {"exactly 86,400 s",
       [](Request& r) {
         // Two 43,200 s cuts make exactly 86,400 s and pass; 0.5 s more is too large.
         r.clips[0].segments = {Cut{"/r/a.mp4", 0, 43'200}, Cut{"/r/a.mp4", 0, 43'200}};
       },
       "ok"},
      {"86,400.5 s",
       [](Request& r) {
         r.clips[0].segments = {Cut{"/r/a.mp4", 0, 43'200}, Cut{"/r/a.mp4", 0, 43'200.5}};
       },
       too_large},
      {"33,554,433 caption bytes",
       [](Request& r) {
         // A 10,000 s cut leaves every 0–1 cue in range; 1,677 cues of 20,000 bytes are 33,540,000
         // bytes.
         r.clips[0].segments = {Cut{"/r/a.mp4", 0, 10'000}};
         r.clips[0].cues.assign(1'677, Cue{0, 1, std::string(20'000, 'x')});
         // The last cue adds 14,433 bytes, under the per-cue limit, bringing the total to
         // 33,554,433, one over 33,554,432.
         r.clips[0].cues.push_back(Cue{0, 1, std::string(33'554'433 - 1'677 * 20'000, 'x')});
       },
       too_large},
  };
  // Each case starts from a fresh valid() so the changes never stack.
  for (const auto& c : cases) {
    Request request = valid();
    c.change(request);
    // The case's label follows a failure so the broken row is named.
    EXPECT_EQ(outcome(request), c.expected) << c.what;
  }
}

// The format comes from the last extension, in any letter case; a dot-file name, a trailing dot, a
// folder's extension, a non-ASCII byte or an empty path all give unsupported_recording.
TEST(ExportRequest, FormatFromTheExtensionAlone) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/a/b.mp4", "mov"},      {"/a/b.M4V", "mov"},       {"b.mov", "mov"},     {"/a/b.mkv", "matroska"},
      {"/a/b.WebM", "matroska"}, {"/a/b.wmv", "asf"},       {"/a/b.avi", "avi"},  {"/a/b.mpg", "mpeg"},
      {"/a/b.mpeg", "mpeg"},    {"/a/b.mts", "mpegts"},    {"/a/b.M2TS", "mpegts"}, {"/a.mp4/b", ""},
      {"/a/b", ""},             {"/a/b.", ""},             {"/a/.mp4", ""},      {"/a/b.txt", ""},
      {"/a/b.mp4.txt", ""},     {"/a/b.\xFF", ""},         {"", ""},
  };
  for (const auto& [path, format] : table) {
    auto found = format_for(path);
    if (format.empty()) {
      ASSERT_FALSE(found) << path;
      EXPECT_EQ(found.error(), unsupported_recording) << path;
    } else {
      // value_or makes a refusal show up as "refused" in the mismatch message.
      EXPECT_EQ(found.value_or("refused"), format) << path;
    }
  }
}

// Each level may use either form on its own: the object request holds array cues, and the array
// request holds object cuts and cues.
TEST(ExportRequest, DecodesObjectAndArrayFormsMixedByLevel) {
  json object = {{"job", job},
                 {"token", "t"},
                 {"grouping", "continuous"},
                 {"captions", "none"},
                 {"clips", json::array({{{"name", "A"},
                                         {"segments", json::array({{{"path", "/r/a.mp4"}, {"start", 12}, {"end", 13.5}}})},
                                         {"cues", json::array({json::array({0, 1, "Hi"})})}}})}};
  json array = json::array({job, "t", "continuous", "none",
                            json::array({json::array({"A", json::array({{{"path", "/r/a.mp4"}, {"start", 12.0}, {"end", 13.5}}}),
                                                      json::array({{{"start", 0}, {"end", 1}, {"text", "Hi"}}})})})});
  // Both forms must decode to the same values and pass validation.
  for (const auto& form : {object, array}) {
    auto request = decode_request(form);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->grouping, "continuous");
    ASSERT_EQ(request->clips.size(), 1u);
    // The start written as the integer 12 in the object form and as 12.0 in the array form both
    // read as 12.0.
    EXPECT_EQ(request->clips[0].segments[0].start, 12.0);
    EXPECT_EQ(request->clips[0].segments[0].end, 13.5);
    EXPECT_EQ(request->clips[0].cues[0].text, "Hi");
    EXPECT_TRUE(validate(*request));
  }
}

TEST(ExportRequest, DecodingFaultsAreRefusedWithTheReadersReason) {
  // The all-array form: job, token, grouping, captions, then clips, where each clip is name, cuts,
  // cues and each cut is path, start, end.
  json good = json::array({job, "t", "separate", "none", json::array({json::array({"A", json::array({json::array({"/r/a.mp4", 0, 1})}), json::array()})})});
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string_view words;
  };
  // Within good, j[4][0][1][0] is the first cut of the first clip and index 1 of it is the start.
  const std::vector<Case> cases = {
      {"request of 4 elements", [](json& j) { j.erase(4); }, "invalid length 4"},
      {"request of 6 elements", [](json& j) { j.push_back("x"); }, "invalid length 6"},
      {"cut of 2 elements", [](json& j) { j[4][0][1][0].erase(2); }, "invalid length 2"},
      {"null token", [](json& j) { j[1] = nullptr; }, "expected a string"},
      {"number as job", [](json& j) { j[0] = 5; }, "expected a string"},
      {"string as start", [](json& j) { j[4][0][1][0][1] = "0"; }, "expected f64"},
      {"null start", [](json& j) { j[4][0][1][0][1] = nullptr; }, "expected f64"},
      {"clip as a string", [](json& j) { j[4][0] = "A"; }, "expected Clip as an object or an array"},
      {"clips not a list", [](json& j) { j[4] = json::object(); }, "expected a sequence"},
      {"request null", [](json& j) { j = nullptr; }, "expected Request"},
      {"extra key",
       [](json& j) {
         // Rebuilt in the object form, where fields are named, keeping good's clips.
         j = {{"job", job}, {"token", "t"}, {"grouping", "separate"}, {"captions", "none"}, {"clips", j[4]},
              {"extra", 1}};
       },
       "unknown field `extra`"},
      {"missing key",
       [](json& j) { j = {{"job", job}, {"token", "t"}, {"grouping", "separate"}, {"clips", j[4]}}; },
       "missing field `captions`"},
  };
  // The base must decode, so each failure below comes from its change alone.
  ASSERT_TRUE(decode_request(good));
  for (const auto& c : cases) {
    json changed = good;
    c.change(changed);
    auto decoded = decode_request(changed);
    ASSERT_FALSE(decoded) << c.what;
    // Only a phrase of the reader's message is matched, so the text around it may vary.
    EXPECT_NE(decoded.error().find(c.words), std::string::npos) << c.what << ": " << decoded.error();
  }
}

}  // namespace
