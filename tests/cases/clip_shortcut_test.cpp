/*
 * Checks cases::case_clipwright_shortcut, which writes a small file into the case's "Synced
 * Videos" folder. The file's name joins a cleaned display name with the first eight characters of
 * the project text, and its content is that text as sent. The fixture creates one case per test:
 * shortcut() calls through with that case's token, and files() lists the folder sorted. The tests
 * cover name cleaning and refusals, replacement on a second write, a failed replace, the order of
 * checks, and that the write does not hold up case_index.
 */
#include "cases/clip_shortcut.hpp"

#include "base/atomic_file.hpp"
#include "case_fixture.hpp"
#include "cases/case_path.hpp"
#include "cases/checkpoint.hpp"
#include "framework/caller_guard.hpp"

namespace {

using namespace case_test;
using test_support::read_file;

const std::string project = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

class ShortcutTest : public CaseFixture {
 protected:
  // Members initialise in declaration order, so info exists before folder and videos are built
  // from its name.
  cases::CaseInfo info = create();
  fs::path folder = parent / info.name;
  fs::path videos = folder / "Synced Videos";

  base::Status shortcut(const std::string& text, const std::string& name,
                        const std::string& token = "") {
    // An empty token argument means the fixture's own case, so this helper cannot send an empty
    // token through.
    return cases::case_clipwright_shortcut(main_page, state, token.empty() ? info.token : token, text, name);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // A missing folder yields an empty list instead of letting directory_iterator throw, which the
    // tests that remove the folder rely on; the sort keeps comparisons independent of directory
    // order.
    if (fs::exists(videos))
      for (const auto& entry : fs::directory_iterator(videos)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ShortcutTest, NamesAndContent) {
  const std::string braced = "{" + project + "}";
  const std::string upper = "0F1E2D3C4B5A49788695A4B3C2D1E0F0";
  struct Row {
    std::string name, text, file;  // file "" when refused
    std::string_view error = {};
  };
  const Row rows[] = {
      {"  My/Project:1\\ ", project, "MyProject1-0f1e2d3c.brevclipwright"},
      {std::string(60, 'a'), project, std::string(48, 'a') + "-0f1e2d3c.brevclipwright"},
      {"/:/:", project, "-0f1e2d3c.brevclipwright"},
      {"..Deposition..", project, "Deposition-0f1e2d3c.brevclipwright"},
      {"Tab\tand\xC2\x85" "controls", project, "Tabandcontrols-0f1e2d3c.brevclipwright"},
      {"Braced", braced, "Braced-{0f1e2d3.brevclipwright"},
      {"Simple", upper, "Simple-0F1E2D3C.brevclipwright"},
      {"Urn", "urn:uuid:" + project, "", cases::invalid_filename},
      {"What*", project, "", cases::invalid_filename},
      {"Why?", project, "", cases::invalid_filename},
      {"Name", "not-a-uuid", "", cases::invalid_project_identifier},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto before = files();
    auto result = shortcut(row.text, row.name);
    if (row.file.empty()) {
      EXPECT_EQ(result.error(), row.error);
      EXPECT_EQ(files(), before);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(videos / row.file), row.text);  // the text as sent, nothing more
    }
  }
}

TEST_F(ShortcutTest, WritingAgainReplacesAndTheFolderIsMadeWhenMissing) {
  fs::remove_all(videos);
  ASSERT_TRUE(shortcut(project, "Clip"));
  ASSERT_TRUE(shortcut(project, "Clip"));
  EXPECT_EQ(files(), std::vector<std::string>{"Clip-0f1e2d3c.brevclipwright"});
  // 36 bytes is the hyphenated project text (32 hex digits and 4 hyphens), so the second write
  // replaced the file instead of adding to it.
  EXPECT_EQ(fs::file_size(videos / "Clip-0f1e2d3c.brevclipwright"), 36u);

  // A failed write leaves the shortcut as it was and no temporary behind.
  base::set_replace_fault_for_testing(
      [](const fs::path&) -> base::Status { return base::fail("Input/output error (os error 5)"); });
  const std::string other = "ffffffff-4b5a-4978-8695-a4b3c2d1e0f0";
  // This text would name Clip-ffffffff.brevclipwright, so the list below shows that neither that
  // file nor a temporary appeared.
  auto failed = shortcut(other, "Clip");
  // Cleared straight after the call so the injected fault reaches no other write.
  base::set_replace_fault_for_testing(nullptr);
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
  EXPECT_EQ(files(), std::vector<std::string>{"Clip-0f1e2d3c.brevclipwright"});
}

TEST_F(ShortcutTest, TheProjectIsCheckedBeforeTheCaseAndTheCaller) {
  EXPECT_EQ(shortcut("nope", "Clip", "closed").error(), cases::invalid_project_identifier);
  EXPECT_EQ(shortcut(project, "Clip", "closed").error(), cases::open_case_first);
  const framework::Caller other{"presentation", "brevimark://localhost/index.html", {}};
  // With a foreign caller the bad project text is not what gets reported: the caller is checked
  // before it.
  EXPECT_EQ(cases::case_clipwright_shortcut(other, state, info.token, "nope", "Clip").error(),
            framework::caller_refused);
  EXPECT_TRUE(files().empty());
}

// The shortcut's file work holds no lock that the UI thread's commands
// take: the index is answered while the shortcut remakes its folder (one
// flush of a second here).
TEST_F(ShortcutTest, AShortcutDoesNotHoldUpTheIndex) {
  fs::remove_all(videos);
  // Both start as failures, so a task that never ran shows up as an error.
  base::Status written = base::fail("not written");
  base::Result<nlohmann::json> index = base::fail("not asked");
  int flushed = flushes_ended_during(
      std::chrono::seconds(1), [&] { written = shortcut(project, "Opening"); },
      [&] { index = cases::case_index(main_page, state, info.token); });
  EXPECT_EQ(flushed, 0) << "the index waited for the shortcut";
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace
