// Report save destinations against real folders: pick (with a scripted
// panel), save, open (with a recording opener).
#include "workspace/report_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <latch>
#include <thread>

#include "base/digest.hpp"
#include "framework/caller_guard.hpp"
#include "support/folder_flush.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace report_files;
using test_support::read_file;
using test_support::write_file;

// The caller passed to every command in this file. A caller with another name and an empty origin
// is refused with caller_refused before any panel is shown.
const framework::Caller main_page{"main", "brevimark://localhost/index.html", "brevimark://localhost"};
// A short body that passes the PDF check. The bare "%PDF" case below is refused as a format
// mismatch, so a body needs more than the header.
const std::string pdf_bytes = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
const std::string zip_bytes = std::string("PK\x03\x04", 4) + "rest of the archive";

// Records every path report_open hands over and answers success without opening anything. Tests
// compare the whole list, so both the order and the count of opens matter.
struct RecordingOpener : platform::FileOpener {
  std::vector<fs::path> opened;
  base::Status open(const fs::path& path) override {
    opened.push_back(path);
    return {};
  }
};

// Builds a raw-bytes payload whose headers are empty unless a token is given, in which case it
// goes under token_header. A missing token means no header at all, which save reports as
// no_destination; an empty string still sends the header, which save reports as
// destination_expired.
framework::Payload report_body(std::string bytes, std::optional<std::string> token) {
  framework::RawBody body{std::move(bytes), {}};
  if (token) body.headers[std::string(token_header)] = *token;
  return body;
}

// Each test gets a fresh temporary folder and an empty destination table. root is the canonical
// form of that folder, and every chosen path and expected result is built from it.
class ReportFilesTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  ReportFiles state;
  RecordingOpener opener;
  // Scripted panel replies, used one per panel call. nullopt stands for a cancelled panel.
  std::deque<std::optional<fs::path>> answers;
  // Every SaveOptions the panel received, in order, including calls that found no answer left.
  std::vector<framework::SaveOptions> shown;

  // The options are recorded before the queue is checked, so a test can see that the panel was
  // shown even when it had nothing to answer. An empty queue makes the panel itself fail.
  SavePanel panel() {
    return [this](const framework::SaveOptions& options) -> base::Result<std::optional<fs::path>> {
      shown.push_back(options);
      if (answers.empty()) return base::fail("no panel answer left");
      auto answer = answers.front();
      answers.pop_front();
      return answer;
    };
  }

  // Queues exactly one answer and runs report_pick. A folder of nullopt means no start folder is
  // asked for.
  base::Result<nlohmann::ordered_json> pick(std::optional<fs::path> chosen, std::string filename = "Report.pdf",
                                            std::optional<std::string> folder = std::nullopt) {
    answers.push_back(std::move(chosen));
    return report_pick(main_page, state, filename, folder, panel());
  }
  // Offers the chosen path's own file name so that its extension matches the filter. On failure it
  // records a test failure and returns an empty token, which save then answers with
  // destination_expired.
  std::string pick_token(const fs::path& chosen) {
    auto picked = pick(chosen, chosen.filename().string());
    EXPECT_TRUE(picked && picked->is_object()) << (picked ? picked->dump() : picked.error());
    return picked && picked->is_object() ? (*picked)["token"].get<std::string>() : std::string();
  }
  // The headers are taken from the same body that is passed as the payload, so the token and the
  // bytes always travel together.
  base::Result<nlohmann::ordered_json> save(const std::string& token, std::string bytes) {
    auto body = report_body(std::move(bytes), token);
    return report_save(main_page, state, std::get<framework::RawBody>(body).headers, body);
  }
  // The guard returned by lock() lives until the end of this expression, so the table is locked
  // only while it is counted.
  std::size_t stored() { return (*state.destinations.lock())->size(); }
  // Lists temporaries left in root under the save prefix. Every save path, whether it succeeds or
  // fails, is expected to leave none behind except one the test plants itself.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().filename().string().starts_with(".brevimark-report-"))
        names.push_back(entry.path().filename().string());
    return names;
  }
};

// Names with either kind of separator or with control bytes (ASCII or multi-byte) are refused as
// containing a folder. An empty stem, a missing or trailing-dot extension, another extension, or a
// supported extension that is not the last one is refused as unsupported.
TEST_F(ReportFilesTest, FilenamesAreCheckedBeforeAnyPanel) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"a/b.pdf", filename_with_folder}, {"a\\b.pdf", filename_with_folder},
      {"x\x01.pdf", filename_with_folder}, {"x\x7f.pdf", filename_with_folder},
      {"x\xc2\x85.pdf", filename_with_folder}, {"", unsupported_extension},
      {"x", unsupported_extension}, {".pdf", unsupported_extension},
      {"x.", unsupported_extension}, {"x.txt", unsupported_extension},
      {"x.pdf.exe", unsupported_extension}};
  for (const auto& [name, message] : cases) {
    auto picked = report_pick(main_page, state, name, std::nullopt, panel());
    ASSERT_FALSE(picked) << name;
    EXPECT_EQ(picked.error(), message) << name;
  }
  // No refused name reached the panel.
  EXPECT_TRUE(shown.empty());
  // A caller that is not the main page is also refused before the panel opens.
  auto refused = report_pick({"presentation", "brevimark://localhost/index.html", ""}, state, "x.pdf", std::nullopt,
                             panel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ::framework::caller_refused);
  EXPECT_TRUE(shown.empty());
}

// All three picks are cancelled, yet each pick still succeeds.
TEST_F(ReportFilesTest, ThePanelOffersTheLowerCasedExtensionAndAnExistingStartFolderOnly) {
  ASSERT_TRUE(pick(std::nullopt, "Smith Report.PDF", root.string()));
  ASSERT_TRUE(pick(std::nullopt, "Smith.Docx", (root / "missing").string()));
  // A start folder that is missing or is a file is dropped rather than failing the pick.
  ASSERT_TRUE(pick(std::nullopt, "Smith.zip", (root / "file.txt").string()));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Save Brevimark document");
  // The panel keeps the name exactly as offered, while the filter carries the extension
  // lower-cased.
  EXPECT_EQ(shown[0].current_name, "Smith Report.PDF");
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].name, "Report");
  EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(shown[0].default_path, root);
  EXPECT_EQ(shown[0].parent, "");
  EXPECT_EQ(shown[1].filters[0].extensions, std::vector<std::string>{"docx"});
  EXPECT_EQ(shown[1].default_path, std::nullopt);
  EXPECT_EQ(shown[2].default_path, std::nullopt);
  // Cancelled every time: null, nothing kept.
  EXPECT_EQ(stored(), 0u);
}

// Each chosen path is checked after the panel answers: a folder named like a report, a file one
// byte over the limit, a FIFO, a path under a linked folder, and an extension other than the
// offered one.
TEST_F(ReportFilesTest, ChosenPathsAreChecked) {
  fs::create_directory(root / "folder.pdf");
  {
    std::ofstream big(root / "big.pdf");
  }
  // resize_file sets the size without writing any content, which is enough for the size check.
  fs::resize_file(root / "big.pdf", max_report_size + 1);
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  ASSERT_EQ(::mkfifo((root / "pipe.pdf").c_str(), 0600), 0);
  const std::vector<std::pair<fs::path, std::string_view>> cases = {
      {root / "folder.pdf", unsupported_file}, {root / "big.pdf", unsupported_file},
      {root / "pipe.pdf", unsupported_file},  // answered without waiting for a writer
      {root / "linked" / "new.pdf", folder_with_link}, {root / "notes.txt", unsupported_extension}};
  for (const auto& [path, message] : cases) {
    auto picked = pick(path);
    ASSERT_FALSE(picked) << path;
    EXPECT_EQ(picked.error(), message) << path;
  }
  // No refused choice left an entry in the table.
  EXPECT_EQ(stored(), 0u);

  // A name typed without an extension gets the offered one.
  auto typed = pick(root / "typed", "Report.docx");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ((*typed)["path"], (root / "typed.docx").string());
  // The token has 36 characters, the same length as the UUID-shaped token used in the save test.
  EXPECT_EQ((*typed)["token"].get<std::string>().size(), 36u);
}

// Two picks give one token of each kind. These tokens are reused after every refusal to show that
// a failed save does not use them up.
TEST_F(ReportFilesTest, SaveChecksTheBodyAndTheToken) {
  std::string pdf = pick_token(root / "a.pdf");
  std::string docx = pick_token(root / "b.docx");
  struct Case {
    framework::Payload payload;
    std::string_view message;
  };
  std::vector<Case> cases;
  cases.push_back({report_body(zip_bytes, pdf), format_mismatch});
  cases.push_back({report_body("%PDF", pdf), format_mismatch});
  // An empty body and a body one byte over the limit both fail on size even though neither passes
  // the format check, so size is checked before format.
  cases.push_back({report_body("", pdf), invalid_size});
  cases.push_back({report_body(std::string(max_report_size + 1, '%'), pdf), invalid_size});
  cases.push_back({report_body(pdf_bytes, std::nullopt), no_destination});
  // A token header holding control bytes counts as no destination, not as an unknown one.
  cases.push_back({report_body(pdf_bytes, "tab\tbut \x01 control"), no_destination});
  cases.push_back({report_body(pdf_bytes, ""), destination_expired});
  cases.push_back({report_body(pdf_bytes, "00000000-0000-4000-8000-000000000000"), destination_expired});
  // A valid .docx token with PDF bytes fails, so the format is judged by the token's picked
  // extension, not by the body alone.
  cases.push_back({report_body(pdf_bytes, docx), format_mismatch});
  for (auto& c : cases) {
    auto saved = report_save(main_page, state, std::get<framework::RawBody>(c.payload).headers, c.payload);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.message);
  }
  // The token header is read first, whatever the payload.
  framework::Payload json = nlohmann::json::object();
  EXPECT_EQ(report_save(main_page, state, {}, json).error(), no_destination);
  EXPECT_EQ(report_save(main_page, state, {{std::string(token_header), pdf}}, json).error(), binary_required);
  // None of the refusals created the target or left a temporary.
  EXPECT_FALSE(fs::exists(root / "a.pdf"));
  EXPECT_TRUE(leftovers().empty());

  // After failures the same tokens still save, once.
  auto saved = save(pdf, pdf_bytes);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["path"], (root / "a.pdf").string());
  // The reply gives the destination, the SHA-256 hex of the bytes written, and their count.
  EXPECT_EQ((*saved)["sha256"], base::sha256_hex(pdf_bytes));
  EXPECT_EQ((*saved)["size"], pdf_bytes.size());
  EXPECT_EQ(read_file(root / "a.pdf"), pdf_bytes);
  // A saved token refuses a second save, even with identical bytes.
  auto again = save(pdf, pdf_bytes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), already_saved);
  ASSERT_TRUE(save(docx, zip_bytes));  // any body after the ZIP signature
  EXPECT_EQ(read_file(root / "b.docx"), zip_bytes);
  EXPECT_TRUE(leftovers().empty());
}

// The pick fingerprints the target. A save goes ahead only if the target still matches: the same
// content replaces it, and a file that appeared or changed after the pick is kept and the save is
// refused.
TEST_F(ReportFilesTest, AnUnchangedFileIsReplacedAndAChangedOneIsNot) {
  write_file(root / "old.pdf", "%PDF-old");
  std::string replace = pick_token(root / "old.pdf");
  // A leftover temporary of an earlier save is no obstacle.
  write_file(root / ".brevimark-report-leftover.partial", "x");
  auto saved = save(replace, pdf_bytes);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(root / "old.pdf"), pdf_bytes);

  std::string fresh = pick_token(root / "new.pdf");
  write_file(root / "new.pdf", "made meanwhile");
  auto refused = save(fresh, pdf_bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed_after_pick);
  EXPECT_EQ(read_file(root / "new.pdf"), "made meanwhile");

  write_file(root / "edited.pdf", "%PDF-1");
  std::string edited = pick_token(root / "edited.pdf");
  write_file(root / "edited.pdf", "%PDF-2");
  refused = save(edited, pdf_bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed_after_pick);
  EXPECT_EQ(leftovers(), std::vector<std::string>{".brevimark-report-leftover.partial"});
}

// The hook runs after the temporary is written beside the target and before it is published.
// Writing the target at that point makes both the new-file save and the replacing save fail with
// changed_during_save, and the other writer's content stays in place.
TEST_F(ReportFilesTest, AFileThatAppearsDuringTheSaveIsNeverReplaced) {
  std::string token = pick_token(root / "race.pdf");
  std::string existing_token;
  write_file(root / "kept.pdf", "%PDF-kept");
  existing_token = pick_token(root / "kept.pdf");
  fs::path made;
  // The hook is process-wide, so it is cleared right after both saves to keep it out of later
  // tests.
  set_save_fault_for_testing([&](const fs::path& temporary) {
    EXPECT_EQ(temporary.parent_path(), root);
    EXPECT_EQ(read_file(temporary), pdf_bytes);
    // Nothing is written while made is empty.
    if (!made.empty()) write_file(made, "someone else's");
  });
  made = root / "race.pdf";
  auto refused = save(token, pdf_bytes);
  made = root / "kept.pdf";
  auto refused_existing = save(existing_token, pdf_bytes);
  set_save_fault_for_testing({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed_during_save);
  EXPECT_EQ(read_file(root / "race.pdf"), "someone else's");
  ASSERT_FALSE(refused_existing);
  EXPECT_EQ(refused_existing.error(), changed_during_save);
  EXPECT_EQ(read_file(root / "kept.pdf"), "someone else's");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReportFilesTest, PublishingNeverReplacesAFileTheChecksMissed) {
  // The last check passes, then a file appears before the rename: only the
  // no-replace rename can tell, so the fault swaps it in after verifying.
  std::string token = pick_token(root / "late.pdf");
  // Makes the hook act only on its first call.
  bool armed = true;
  set_save_fault_for_testing([&](const fs::path&) {
    if (!armed) return;
    armed = false;
    // A dangling link passes the fingerprint as "absent" but occupies the name.
    fs::create_symlink(root / "nowhere", root / "late.pdf");
  });
  auto refused = save(token, pdf_bytes);
  set_save_fault_for_testing({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed_during_save);
  // The link that took the name is still in place; the report was not renamed over it.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "late.pdf")));
  EXPECT_TRUE(leftovers().empty());
}

// The hook overwrites the temporary after it is written. Re-reading it before publishing catches
// the difference, and the temporary is removed.
TEST_F(ReportFilesTest, ATemporaryThatDiffersFromTheReportIsNotPublished) {
  std::string token = pick_token(root / "verified.pdf");
  set_save_fault_for_testing([](const fs::path& temporary) { write_file(temporary, "%PDF-other"); });
  auto refused = save(token, pdf_bytes);
  set_save_fault_for_testing({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), verification_failed);
  EXPECT_FALSE(fs::exists(root / "verified.pdf"));
  EXPECT_TRUE(leftovers().empty());
  // Once the hook is cleared, the same token saves, because a verification failure leaves the
  // destination picked and unsaved.
  ASSERT_TRUE(save(token, pdf_bytes));  // still picked, so it can be tried again
}

// Once the report has replaced the file, a failing flush of its folder
// cannot undo that: the save answers success, the destination is saved
// with the new digest, and it opens.
TEST_F(ReportFilesTest, AFolderFlushFailingAfterThePublishStillSavesTheReport) {
  // new.pdf covers publishing a new file and existing.pdf covers replacing one, both under the
  // same flush fault.
  write_file(root / "existing.pdf", "%PDF-old");
  for (const char* name : {"new.pdf", "existing.pdf"}) {
    SCOPED_TRACE(name);
    std::string token = pick_token(root / name);
    // This starts as a failure, so a save that never ran cannot pass the checks below.
    base::Result<nlohmann::ordered_json> saved = base::fail("not run");
    int flushes = 0;
    {
      // The fault fails every flush of root with EIO while it is in scope, and counts how many
      // flushes were attempted.
      test_support::FolderFlushFault fault(root, EIO);
      saved = save(token, pdf_bytes);
      flushes = fault.hits();
    }
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["sha256"], base::sha256_hex(pdf_bytes));
    EXPECT_EQ(flushes, 1) << "the folder is still flushed";
    EXPECT_EQ(read_file(root / name), pdf_bytes);
    // The saved digest matches the file, so opening the report and then its folder both succeed.
    EXPECT_TRUE(report_open(main_page, state, token, false, opener));
    EXPECT_TRUE(report_open(main_page, state, token, true, opener));
    auto again = save(token, pdf_bytes);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), already_saved);
    EXPECT_TRUE(leftovers().empty());
  }
  // Each round opens the report and then its folder, giving four paths in that order.
  EXPECT_EQ(opener.opened, (std::vector<fs::path>{root / "new.pdf", root, root / "existing.pdf", root}));
}

// The save of slow.pdf pauses in the hook while the table is checked to be free and other commands
// run. A second save of the same token, started from inside the hook, must wait and then find it
// already saved.
TEST_F(ReportFilesTest, OtherCommandsRunWhileASaveWritesAndItsTokenStillSavesOnce) {
  std::string done = pick_token(root / "done.pdf");
  // done is saved first so that it can be opened from inside the hook.
  ASSERT_TRUE(save(done, pdf_bytes));
  std::string token = pick_token(root / "slow.pdf");
  std::string other = pick_token(root / "other.docx");
  std::thread same_token;
  base::Result<nlohmann::ordered_json> second = base::fail("not run");
  bool inside = false;
  set_save_fault_for_testing([&](const fs::path&) {
    if (inside) return;  // the save of `other` below passes here too
    inside = true;
    // try_lock succeeds only if the save in progress does not hold the table lock while it writes.
    bool free = state.destinations.try_lock().has_value();
    ASSERT_TRUE(free);  // else every call below would wait for this save
    EXPECT_TRUE(report_open(main_page, state, done, false, opener));
    EXPECT_TRUE(save(other, zip_bytes));
    // A full table is pruned of unsaved tokens; the one being saved stays.
    for (int i = 0; i < 30; ++i) pick_token(root / ("p" + std::to_string(i) + ".pdf"));
    // There were three entries before the loop (done, slow, other). Twenty-nine picks fill the
    // table to 32, and the thirtieth prunes the unsaved picks. That leaves done, other, the
    // slow.pdf being saved, and that last pick, four in all.
    EXPECT_EQ(stored(), 4u);
    // A second save of the same token waits for this one, then finds it saved.
    same_token = std::thread([&] { second = save(token, pdf_bytes); });
  });
  auto saved = save(token, pdf_bytes);
  set_save_fault_for_testing({});
  // The thread exists only if the hook ran, so it is joined only when joinable.
  if (same_token.joinable()) same_token.join();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(root / "slow.pdf"), pdf_bytes);
  EXPECT_EQ(read_file(root / "other.docx"), zip_bytes);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), already_saved);
  EXPECT_TRUE(report_open(main_page, state, token, false, opener));
  // The open inside the hook and the one after the save are the only two.
  EXPECT_EQ(opener.opened, (std::vector<fs::path>{root / "done.pdf", root / "slow.pdf"}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReportFilesTest, TwoSavesOverOnePickedFileTakeTurns) {
  // Two picks of one file, saved at the same moment: the first save to run
  // replaces the file, so the other finds it changed since its pick and
  // writes nothing. Several rounds, as the order is left to the threads.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    write_file(root / "shared.pdf", "%PDF-before");
    // Both picks fingerprint the same "%PDF-before" content.
    const std::array<std::string, 2> tokens{pick_token(root / "shared.pdf"), pick_token(root / "shared.pdf")};
    // Different bytes show which save won.
    const std::array<std::string, 2> reports{pdf_bytes + "first", pdf_bytes + "second"};
    std::array<base::Result<nlohmann::ordered_json>, 2> results{base::fail("not run"), base::fail("not run")};
    // The latch releases both threads together.
    std::latch start(2);
    {
      // The jthreads join at the end of this block, so both results are set before they are
      // checked.
      std::array<std::jthread, 2> savers;
      for (std::size_t i = 0; i < 2; ++i)
        savers[i] = std::jthread([&, i] {
          start.arrive_and_wait();
          results[i] = save(tokens[i], reports[i]);
        });
    }
    // Exactly one of the two saves succeeded.
    ASSERT_NE(results[0].has_value(), results[1].has_value())
        << (results[0] ? "both saved" : results[0].error() + " / " + results[1].error());
    std::size_t winner = results[0] ? 0 : 1;
    // The loser reports changed_after_pick rather than changed_during_save, so the two saves ran
    // one after the other and the loser checked the file after the winner had published it.
    EXPECT_EQ(results[1 - winner].error(), changed_after_pick);
    EXPECT_EQ((*results[winner])["sha256"], base::sha256_hex(reports[winner]));
    EXPECT_EQ(read_file(root / "shared.pdf"), reports[winner]);
    EXPECT_TRUE(leftovers().empty());
  }
}

// Opening needs a saved token whose file still matches the saved digest. An edited or removed file
// is refused for both the file and the folder, and nothing more reaches the opener.
TEST_F(ReportFilesTest, OpenHandsTheReportOrItsFolderToTheOpenerWhileUnchanged) {
  std::string token = pick_token(root / "open.pdf");
  auto early = report_open(main_page, state, token, false, opener);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), save_first);
  ASSERT_TRUE(save(token, pdf_bytes));
  ASSERT_TRUE(report_open(main_page, state, token, false, opener));
  ASSERT_TRUE(report_open(main_page, state, token, true, opener));
  EXPECT_EQ(opener.opened, (std::vector<fs::path>{root / "open.pdf", root}));

  write_file(root / "open.pdf", "%PDF-edited");
  for (bool folder : {false, true}) {
    auto changed = report_open(main_page, state, token, folder, opener);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), saved_report_changed);
  }
  // A missing file also counts as a changed report, even when only the folder is asked for.
  fs::remove(root / "open.pdf");
  auto gone = report_open(main_page, state, token, true, opener);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), saved_report_changed);
  EXPECT_EQ(opener.opened.size(), 2u);
  // An unknown token gets the same answer as one that was picked but never saved.
  auto unknown = report_open(main_page, state, "nothing", true, opener);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), save_first);
}

TEST_F(ReportFilesTest, PruningKeepsAtMost32Destinations) {
  int made = 0;
  // Picks count fresh files, with names unique across calls thanks to made, and saves the first
  // saved of them. It returns the tokens in pick order.
  auto fill = [&](int count, int saved) {
    std::vector<std::string> tokens;
    for (int i = 0; i < count; ++i) {
      std::string token = pick_token(root / ("r" + std::to_string(++made) + ".pdf"));
      if (i < saved) {
        EXPECT_TRUE(save(token, pdf_bytes));
      }
      tokens.push_back(token);
    }
    return tokens;
  };
  // Thirty-one picks plus one more reach 32 without any pruning.
  fill(31, 0);
  pick_token(root / "32nd.pdf");
  EXPECT_EQ(stored(), 32u);  // 31 kept
  (*state.destinations.lock())->clear();

  // With 32 entries, 5 of them saved, the next pick drops the 27 unsaved ones, leaving 5 plus the
  // newest, 6 in all.
  auto tokens = fill(32, 5);
  std::string newest = pick_token(root / "newest.pdf");
  EXPECT_EQ(stored(), 6u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ((*state.destinations.lock())->contains(tokens[i]), i < 5) << i;
  }
  EXPECT_TRUE((*state.destinations.lock())->contains(newest));
  (*state.destinations.lock())->clear();

  // When all 32 are saved, dropping unsaved entries frees nothing, and the next pick leaves only
  // itself. The saved destinations are forgotten too.
  tokens = fill(32, 32);
  newest = pick_token(root / "alone.pdf");
  EXPECT_EQ(stored(), 1u);
  // A forgotten saved token can no longer be opened.
  auto forgotten = report_open(main_page, state, tokens[0], false, opener);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), save_first);
}

// fingerprint gives nullopt for an absent file and the SHA-256 hex for a present one. It refuses a
// link with folder_with_link, as plain does, while plain accepts a path whose folders do not exist
// yet.
TEST(ReportFingerprint, FollowsTheRules) {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  EXPECT_EQ(fingerprint(root / "none.pdf").value(), std::nullopt);
  write_file(root / "a.pdf", "abc");
  EXPECT_EQ(fingerprint(root / "a.pdf").value(), base::sha256_hex("abc"));
  fs::create_symlink(root / "a.pdf", root / "link.pdf");
  EXPECT_EQ(fingerprint(root / "link.pdf").error(), folder_with_link);
  EXPECT_EQ(plain(root / "link.pdf").error(), folder_with_link);
  EXPECT_TRUE(plain(root / "missing" / "deeper.pdf"));
  // Exactly 128 MiB still has a fingerprint.
  {
    std::ofstream limit(root / "limit.pdf");
  }
  fs::resize_file(root / "limit.pdf", max_report_size);
  // Together with big.pdf above, this puts the size limit inclusive: max_report_size itself
  // passes, and one byte more is refused.
  EXPECT_TRUE(fingerprint(root / "limit.pdf").value().has_value());
  // extension returns the last suffix, lower-cased.
  EXPECT_EQ(extension("A.B.PDF").value(), "pdf");
  EXPECT_EQ(extension("x.Zip").value(), "zip");
}

}  // namespace
