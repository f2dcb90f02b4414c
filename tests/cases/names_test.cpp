/*
 * Checks the case-naming rules: which file and folder names are portable, how stored paths are
 * shown, what form case ids take, and how a relative path is resolved inside a case folder. The
 * `ContainedTest` fixture opens the case root as a descriptor once in `SetUp`, and every `resolve`
 * call passes both that descriptor and the root path to `cases::contained`. Resolution is tested
 * for the error it reports, for spellings that must give the same result, for folders made only on
 * request, for symbolic links anywhere on the path, and for opening a FIFO.
 */
#include "cases/names.hpp"

#include <fcntl.h>

#include "case_fixture.hpp"
#include "cases/case_path.hpp"

namespace {

using namespace case_test;

// The rows show the rule: at most 240 characters, counted as characters and not bytes. Reserved
// device names are refused in any letter case, judged by the part before the first dot, so
// "nul.tar.gz" fails while COM0 and LPT0 pass. A name may not end in a dot or space or start with
// white space, and Unicode white space, control characters and invalid UTF-8 are refused anywhere
// in it.
TEST(CaseNames, PortableNameRule) {
  struct Row {
    std::string name;
    bool ok;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string long_ok;
  // 240 two-byte characters make 480 bytes, which still passes because the limit counts
  // characters.
  for (int i = 0; i < 240; ++i) long_ok += e_acute;
  const Row rows[] = {
      {"Exhibit 1.pdf", true},
      {".hidden", true},
      {"COM0.txt", true},
      {"LPT0", true},
      {"conference.txt", true},
      {"inner  spaces", true},
      {long_ok, true},
      {long_ok + "x", false},  // 241 characters
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"con.txt", false},
      {"CON", false},
      {"Lpt9.txt", false},
      {"nul.tar.gz", false},
      {"com1", false},
      {"trailing.", false},
      {" leading", false},
      {"trailing ", false},
      {"\xC2\xA0no-break", false},  // U+00A0 is white space
      {"tab\tinside", false},
      {"a\x7F", false},
      {"c1\xC2\x85", false},  // U+0085
      {"bad\xFF", false},     // not UTF-8
  };
  for (const auto& row : rows) EXPECT_EQ(cases::name_ok(row.name), row.ok) << row.name;
  // Each of the nine forbidden punctuation characters is tried in the middle of a name, so a
  // refusal cannot come from the start or end rules.
  for (char c : std::string("\\/:*?\"<>|"))
    EXPECT_FALSE(cases::name_ok(std::string("a") + c + "b")) << c;
}

// Valid UTF-8 passes through unchanged, while a lone bad byte and a truncated multi-byte sequence
// each become one replacement character. Extended-length path prefixes are stripped, even when
// stacked, and the UNC form becomes an ordinary double-backslash share path.
TEST(CaseNames, DisplayPathReplacesInvalidUtf8) {
  EXPECT_EQ(cases::display_path("/cases/Smith \xC3\xA9"), "/cases/Smith \xC3\xA9");
  EXPECT_EQ(cases::display_path("/cases/a\xFF" "b\xE2\x82"), "/cases/a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(cases::display_path(R"(\\?\\\?\C:\case)"), R"(C:\case)");
  EXPECT_EQ(cases::display_path(R"(\\?\UNC\server\share)"), R"(\\server\share)");
}

// Two calls must differ, the result must be 36 characters long, index 14 (the version digit) must
// be '4', and no hex letter may be upper case.
TEST(CaseNames, IdIsLowerCaseVersion4) {
  auto a = cases::id(), b = cases::id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(a.find_first_of("ABCDEF"), std::string::npos);
}

// Each test gets a case root holding Reports/a.pdf with the three bytes "pdf", and `root_fd` keeps
// that root open as a directory descriptor.
class ContainedTest : public CaseFixture {
 protected:
  fs::path root = temp / "case";
  base::UniqueFd root_fd;

  void SetUp() override {
    fs::create_directories(root / "Reports");
    test_support::write_file(root / "Reports" / "a.pdf", "pdf");
    root_fd = std::move(*cases::open_folder(root));
  }

  base::Result<cases::CasePath> resolve(std::string_view relative, bool create = false) {
    return cases::contained(root_fd.get(), root, relative, create);
  }
};

// Every refusal must give the same message whether or not folder creation is asked for, and the
// snapshot taken before and after shows that even create mode made nothing. A leading "." or "..",
// an absolute path, backslashes or no file name give invalid_case_path; a top folder with the
// wrong case or one not known gives outside_case_folders; and the name rule is applied to every
// component, including middle ones such as "a.pdf ".
TEST_F(ContainedTest, RefusesWithTheRuleItBreaks) {
  std::string long_name(241, 'x');
  const std::pair<std::string, std::string_view> rows[] = {
      {"Reports\\a.pdf", cases::invalid_case_path},
      {"Reports", cases::invalid_case_path},
      {"Reports/.", cases::invalid_case_path},
      {"../Reports/a.pdf", cases::invalid_case_path},
      {"Reports/../a.pdf", cases::invalid_case_path},
      {"/Reports/a.pdf", cases::invalid_case_path},
      {"./Reports/a.pdf", cases::invalid_case_path},
      {"", cases::invalid_case_path},
      {"reports/a.pdf", cases::outside_case_folders},
      {"Other/a.pdf", cases::outside_case_folders},
      {"Reports/a:b.pdf", cases::invalid_filename},
      {"Reports/con.pdf", cases::invalid_filename},
      {"Reports/Lpt9.txt", cases::invalid_filename},
      {"Reports/a.", cases::invalid_filename},
      {"Reports/ a.pdf", cases::invalid_filename},
      {"Reports/a.pdf /b", cases::invalid_filename},
      {"Reports/" + long_name, cases::invalid_filename},
  };
  auto before = snapshot(root);
  for (const auto& [relative, message] : rows) {
    for (bool create : {false, true}) {
      auto resolved = resolve(relative, create);
      ASSERT_FALSE(resolved) << relative;
      EXPECT_EQ(resolved.error(), message) << relative;
    }
  }
  EXPECT_EQ(snapshot(root), before);
}

// A "." component inside the path, a doubled slash and a trailing slash are all accepted and give
// the same path, final name and status. The size of 3 comes from the fixture's "pdf" file, which
// shows that `status` is filled for an existing file.
TEST_F(ContainedTest, SpellingsOfOnePathResolveAlike) {
  for (auto relative : {"Reports/a.pdf", "Reports/./a.pdf", "Reports//a.pdf", "Reports/a.pdf/"}) {
    auto resolved = resolve(relative);
    ASSERT_TRUE(resolved) << relative << ": " << resolved.error();
    EXPECT_EQ(resolved->path, root / "Reports" / "a.pdf");
    EXPECT_EQ(resolved->name, "a.pdf");
    ASSERT_TRUE(resolved->status);
    EXPECT_EQ(resolved->status->st_size, 3);
  }
  // Names that `name_ok` accepts, such as COM0, a leading dot and exactly 240 characters, also
  // resolve as path components.
  EXPECT_TRUE(resolve("Reports/COM0.txt"));
  EXPECT_TRUE(resolve("Reports/.hidden"));
  EXPECT_TRUE(resolve(std::string("Reports/") + std::string(240, 'x')));
}

// Without create, a path under folders that do not exist still resolves, but `folder_exists` is
// false and nothing appears on disk. With create, every missing folder is made, but the file
// itself never is.
TEST_F(ContainedTest, CreatesMissingFoldersOnlyWhenAsked) {
  auto plain = resolve("Designations/new/sub/file.pdf");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, root / "Designations/new/sub/file.pdf");
  EXPECT_FALSE(plain->folder_exists());
  EXPECT_FALSE(fs::exists(root / "Designations"));

  auto made = resolve("Designations/new/sub/file.pdf", true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->folder_exists());
  EXPECT_TRUE(fs::is_directory(root / "Designations/new/sub"));
  EXPECT_FALSE(fs::exists(root / "Designations/new/sub/file.pdf"));
}

// Each row reaches a link in a different place: a folder link, a file link as the final name, and
// dangling links used both as the final name and as a folder, each tried with and without create.
// All of them must fail with `traverses_link`, and the empty `outside` folder shows that no create
// step followed a link out of the case.
TEST_F(ContainedTest, AnyLinkOnTheWayIsRefusedAndNothingIsMadeOutside) {
  fs::create_directory_symlink(outside, root / "Outlines");           // a folder link
  fs::create_symlink(root / "Reports" / "a.pdf", root / "Reports" / "link.pdf");  // a file link
  fs::create_symlink(outside / "missing", root / "Reports" / "dangling");         // dangling
  fs::create_directories(root / "Sessions");
  fs::create_symlink(outside / "gone", root / "Sessions" / "folder");  // dangling, used as a folder
  const std::pair<std::string_view, bool> rows[] = {
      {"Outlines/a.json", false},       {"Outlines/new/a.json", true},
      {"Reports/link.pdf", false},      {"Reports/dangling", false},
      {"Reports/dangling", true},       {"Sessions/folder/x.json", true},
      {"Sessions/folder/x.json", false},
  };
  for (const auto& [relative, create] : rows) {
    auto resolved = resolve(relative, create);
    ASSERT_FALSE(resolved) << relative;
    EXPECT_EQ(resolved.error(), cases::traverses_link) << relative;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ContainedTest, OpeningRefusesFifosWithoutWaiting) {
  make_fifo(root / "Reports" / "pipe");
  auto resolved = resolve("Reports/pipe");
  ASSERT_TRUE(resolved);
  auto opened = cases::open_in(resolved->dir.get(), resolved->name, O_RDONLY);
  // If opening waited for a writer, this call would block and the test would hang instead of
  // failing.
  ASSERT_TRUE(opened);  // returns at once: nobody writes to the FIFO
  EXPECT_TRUE(S_ISFIFO(opened->status.st_mode));
}

}  // namespace
