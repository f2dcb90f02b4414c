/*
 * Checks how outline titles become file names and when `case_archive_outline` moves an outline out
 * of the Outlines folder into ".brevimark/Removed Outlines". The rows show that a file is moved
 * only when its name is the cleaned title, a dash, the id and ".bmoutline.json", and its JSON
 * holds that same id and a string name. Any other outline, or a missing file, counts as success
 * and is left in place. Refusals (bad reference, link, folder, FIFO, bad JSON, closed case, wrong
 * caller) must return promptly and leave the case folder byte-for-byte as it was.
 */
#include "cases/outline_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "base/uuid.hpp"
#include "case_fixture.hpp"
#include "cases/case_path.hpp"
#include "cases/checkpoint.hpp"
#include "framework/caller_guard.hpp"

namespace {

using namespace case_test;
using test_support::read_file;
using test_support::write_file;

// The nine path-unsafe punctuation characters and ASCII controls, tab and DEL included, become
// '-'. Trailing dots and spaces are trimmed, an empty result becomes "Untitled", and the result is
// cut to 80 characters. For example, "Memo. . " trims to "Memo".
TEST(OutlineNames, AreCleanedForTheFileName) {
  const std::pair<std::string, std::string> rows[] = {
      {"Notes", "Notes"},
      {"a/b: c?", "a-b- c-"},
      {"x\\y*\"<>|z", "x-y-----z"},
      {"tab\there\x7f", "tab-here-"},
      {"Memo. . ", "Memo"},
      {"", "Untitled"},
      {". . .", "Untitled"},
      {std::string(100, 'n'), std::string(80, 'n')},
      {std::string(79, 'n') + ". y", std::string(79, 'n') + "."},  // cut after the trim
      {"\xC3\xA9" + std::string(99, 'e'), "\xC3\xA9" + std::string(79, 'e')},  // characters, not bytes
      {"keep\xC2\x85", "keep\xC2\x85"},  // non-ASCII controls stay
  };
  for (const auto& [title, cleaned] : rows) EXPECT_EQ(cases::clean_outline_name(title), cleaned) << title;
}

// `create()` opens a fresh case, and `folder` and `archive` are that case's folder and its
// removed-outlines folder on disk.
class OutlineTest : public CaseFixture {
 protected:
  cases::CaseInfo info = create();
  fs::path folder = parent / info.name;
  fs::path archive = folder / ".brevimark/Removed Outlines";

  base::Status archive_outline(const std::string& filename, const std::string& id) {
    return cases::case_archive_outline(main_page, state, info.token, filename, id);
  }
  // Returns the exact bytes written, so a test can check that an archived file kept its contents
  // unchanged.
  std::string outline(const std::string& filename, nlohmann::json id, nlohmann::json name) {
    std::string bytes = nlohmann::json{{"id", id}, {"name", name}, {"body", "text"}}.dump();
    write_file(folder / "Outlines" / filename, bytes);
    return bytes;
  }
  // Collects file contents, not names, because archived files are renamed; gives an empty list if
  // the archive folder was never made.
  std::vector<std::string> archived() const {
    std::vector<std::string> names;
    if (fs::exists(archive))
      for (const auto& entry : fs::directory_iterator(archive)) names.push_back(read_file(entry.path()));
    return names;
  }
};

TEST_F(OutlineTest, OnlyTheOutlineItselfIsArchived) {
  std::string notes = outline("Notes-o-17.bmoutline.json", "o-17", "Notes");
  std::string odd = outline("a-b- c--x1.bmoutline.json", "x1", "a/b: c?");
  std::string other_id = outline("Memo-x2.bmoutline.json", "x3", "Memo");
  std::string untitled = outline("Untitled-x4.bmoutline.json", "x4", ". .");
  // A numeric name cannot match any cleaned title, so this file is never archived even though its
  // file name and id agree.
  std::string numeric = outline("1-x5.bmoutline.json", "x5", 1);

  // Not this outline: success, and the file stays.
  EXPECT_TRUE(archive_outline("Notes-o-17.bmoutline.json", "o-18"));
  EXPECT_TRUE(archive_outline("Memo-x2.bmoutline.json", "x2"));
  EXPECT_TRUE(archive_outline("1-x5.bmoutline.json", "x5"));
  EXPECT_TRUE(archive_outline("Missing-x6.bmoutline.json", "x6"));
  // Calls that archive nothing must not even create the archive folder.
  EXPECT_FALSE(fs::exists(archive));

  for (auto [file, id] : {std::pair{"Notes-o-17.bmoutline.json", "o-17"}, {"a-b- c--x1.bmoutline.json", "x1"},
                          {"Untitled-x4.bmoutline.json", "x4"}}) {
    EXPECT_TRUE(archive_outline(file, id)) << file;
    EXPECT_FALSE(fs::exists(folder / "Outlines" / file));
  }
  auto moved = archived();
  std::sort(moved.begin(), moved.end());
  std::vector<std::string> expected{notes, odd, untitled};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(moved, expected);
  for (const auto& entry : fs::directory_iterator(archive)) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name.ends_with(".bmoutline.json"));
    // 15 is the length of ".bmoutline.json", so what remains must parse as a UUID.
    EXPECT_TRUE(base::parse_uuid(name.substr(0, name.size() - 15))) << name;
  }
  EXPECT_EQ(read_file(folder / "Outlines/Memo-x2.bmoutline.json"), other_id);
  EXPECT_EQ(read_file(folder / "Outlines/1-x5.bmoutline.json"), numeric);
}

// Besides the usual setup, this creates a broken-JSON file, a file with an embedded NUL, a link to
// a file outside the case, a directory and a FIFO, all carrying outline-style names.
TEST_F(OutlineTest, RefusalsLeaveTheOutlineWhereItWas) {
  outline("Notes-o-17.bmoutline.json", "o-17", "Notes");
  write_file(folder / "Outlines/Broken-b.bmoutline.json", "{not json");
  write_file(folder / "Outlines/Nul-n.bmoutline.json", R"({"id":"n","name":"Nul"})" + std::string(1, '\0') + "x");
  write_file(outside / "Linked-l.bmoutline.json", R"({"id":"l","name":"Linked"})");
  fs::create_symlink(outside / "Linked-l.bmoutline.json", folder / "Outlines/Linked-l.bmoutline.json");
  fs::create_directory(folder / "Outlines/Folder-f.bmoutline.json");
  make_fifo(folder / "Outlines/Pipe-p.bmoutline.json");
  auto before = snapshot(folder);

  struct Row {
    std::string filename, id, expected;
  };
  const Row rows[] = {
      {"Notes-o-17.json", "o-17", std::string(cases::invalid_outline_reference)},
      {"Notes-o-17.bmoutline.json", "", std::string(cases::invalid_outline_reference)},
      {"../Notes-o-17.bmoutline.json", "o-17", std::string(cases::invalid_outline_reference)},
      {"Linked-l.bmoutline.json", "l", std::string(cases::traverses_link)},
      {"Folder-f.bmoutline.json", "f", std::string(cases::invalid_outline_reference)},
      {"Pipe-p.bmoutline.json", "p", std::string(cases::invalid_outline_reference)},
  };
  for (const auto& row : rows) {
    // A FIFO must be refused at once, not waited on for a writer.
    auto pending = std::async(std::launch::async, [&] { return archive_outline(row.filename, row.id); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << row.filename;
    EXPECT_EQ(pending.get().error(), row.expected) << row.filename;
  }
  auto broken = archive_outline("Broken-b.bmoutline.json", "b");
  // The JSON library's own parse error message is passed back as the error.
  EXPECT_TRUE(broken.error().starts_with("[json.exception.parse_error")) << broken.error();
  EXPECT_EQ(archive_outline("Nul-n.bmoutline.json", "n").error(), "invalid JSON");
  EXPECT_EQ(cases::case_archive_outline(main_page, state, "closed", "Notes-o-17.bmoutline.json", "o-17").error(),
            cases::case_closed);
  // Any caller other than `main_page` is refused before the token or the file is looked at.
  const framework::Caller other{"presentation", "brevimark://localhost/index.html", {}};
  EXPECT_EQ(cases::case_archive_outline(other, state, info.token, "Notes-o-17.bmoutline.json", "o-17").error(),
            framework::caller_refused);
  EXPECT_EQ(snapshot(folder), before);
}

}  // namespace
