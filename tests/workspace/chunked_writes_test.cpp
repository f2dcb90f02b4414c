// Chunked release and recovery writes over real folders.
#include <cerrno>

#include "base/digest.hpp"
#include "support/folder_flush.hpp"
#include "support/temp_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace workspace_test;
using test_support::read_file;
using test_support::write_file;
namespace wf = workspace_files;

// Fixed UUID-form ids. copy_id serves as a recovery snapshot and, once, as a case reference that
// has no release folder. record_id serves as a record file stem and later as the name of an
// unmarked folder.
constexpr const char* copy_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* record_id = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";

// Byte i is (i * 31 + 7) mod 256, giving 7, 38, 69 and so on, with i = 8 giving 255 and i = 9
// giving 30. Because 31 is odd the sequence repeats only every 256 bytes. A piece written at a
// wrong offset, unless the error is a multiple of 256, therefore changes the content.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
  return bytes;
}

// 175 'a's plus ".pdf" is 179 characters and passes; one more makes 180 and fails. Reserved device
// names are refused whatever their case or extension (con.pdf, Com1.pdf, lpt9), while COM0 and
// CONSOLE pass, as does non-ASCII text. Also refused are leading or trailing spaces (the
// ideographic one included), a trailing dot, control characters, and the path and wildcard
// punctuation.
TEST(WorkspaceNames, FileNameRule) {
  EXPECT_TRUE(wf::filename_ok(std::string(175, 'a') + ".pdf"));
  EXPECT_FALSE(wf::filename_ok(std::string(176, 'a') + ".pdf"));
  for (const char* ok : {"Report.PDF", "COM0.pdf", "CONSOLE.pdf", "a", "résumé.csv"}) EXPECT_TRUE(wf::filename_ok(ok)) << ok;
  for (const char* bad : {"", " a.pdf", "a.pdf ", "a.pdf\u3000", "a.", "con.pdf", "Com1.pdf", "lpt9", "a\tb.pdf",
                          "a\u0085b.pdf", "a\x7f.pdf", "a/b.pdf", "a\\b.pdf", "a:b.pdf", "a*b.pdf", "a?b.pdf",
                          "a\"b.pdf", "a<b.pdf", "a>b.pdf", "a|b.pdf"})
    EXPECT_FALSE(wf::filename_ok(bad)) << bad;
  // Record names are case-sensitive. index.json passes only in exactly that form, and record_id +
  // ".bin.bin" passes. A bare UUID, a UUID with .txt, and x.bin all fail.
  EXPECT_TRUE(wf::record_name_ok("index.json"));
  EXPECT_TRUE(wf::record_name_ok(std::string(record_id) + ".bin.bin"));
  for (const std::string& bad : std::vector<std::string>{"Index.json", "x.bin", record_id, std::string(record_id) + ".txt"})
    EXPECT_FALSE(wf::record_name_ok(bad)) << bad;
}

TEST_F(WorkspaceFixture, ReleaseBeginRefusals) {
  struct Case {
    std::string kind, case_id, filename, error;
  };
  // No release folder yet: that refusal comes before the extension's.
  EXPECT_EQ(begin("release", "workspace", "notes.txt").error(), "Choose a release folder first");
  // Sets the release folder for the "workspace" case only. That is why copy_id used as the case
  // reference below still gets the no-folder refusal.
  choose_release("workspace", chosen);
  // Each row trips a different check: format (no extension, or an extension alone), filename, case
  // reference, and destination kind. The last two are case-sensitive.
  const std::vector<Case> cases = {
      {"release", "workspace", "notes.txt", "Unsupported release format"},
      {"release", "workspace", "pdf", "Unsupported release format"},
      {"release", "workspace", ".pdf", "Unsupported release format"},
      {"release", "workspace", "x.", "Invalid filename"},
      {"release", "workspace", std::string(176, 'a') + ".pdf", "Invalid filename"},
      {"release", "Workspace", "a.pdf", "Invalid case reference"},
      {"Release", "workspace", "a.pdf", "Invalid destination"},
      {"release", copy_id, "a.pdf", "Choose a release folder first"},
  };
  for (const auto& c : cases) {
    auto begun = begin(c.kind, c.case_id, c.filename);
    ASSERT_FALSE(begun) << c.filename;
    EXPECT_EQ(begun.error(), c.error) << c.filename;
  }
  // None of the refusals created a temporary in the chosen folder.
  EXPECT_TRUE(listing(chosen).empty());
  // Calling as other_window is refused with the main-window-only message, even with a valid kind,
  // case and name.
  EXPECT_EQ(wf::workspace_write_begin(other_window, files, "release", "workspace", "a.pdf", {}).error(),
            "This action is only available in the Brevimark window.");
}

TEST_F(WorkspaceFixture, ReleaseIsWrittenVerifiedAndNamedWithItsId) {
  fs::path folder = choose_release("workspace", chosen);
  // An odd size: the loop's last substr takes whatever is left, however the limit falls.
  std::string bytes = pattern(10 * 1024 * 1024 + 17);
  auto begun = begin("release", "workspace", "Report.PDF");
  ASSERT_TRUE(begun) << begun.error();
  std::string id = (*begun)["id"];
  EXPECT_EQ(id.size(), 36u);
  // The published name keeps the stem and the extension's case and puts the id between them:
  // Report.PDF becomes Report-<id>.PDF.
  EXPECT_EQ((*begun)["path"], (folder / ("Report-" + id + ".PDF")).string());
  // Until finish, the bytes go to a hidden .<id>.partial beside the final name.
  EXPECT_TRUE(fs::exists(folder / ("." + id + ".partial")));
  const std::size_t piece = wf::write_chunk_limit;
  // Offsets go as decimal strings: 0, piece, 2 × piece and so on. Each must match the bytes
  // received so far.
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    ASSERT_TRUE(send_chunk(files, chunk(bytes.substr(at, piece), id, std::to_string(at))));
  // The caller states the total. The result carries the path, the size and the SHA-256 of what was
  // read back.
  auto done = wf::workspace_write_finish(main_page, files, id, bytes.size());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["sha256"], base::sha256_hex(bytes));
  EXPECT_EQ((*done)["size"], bytes.size());
  EXPECT_EQ(read_file((*done)["path"].get<std::string>()), bytes);
  EXPECT_EQ(listing(folder).size(), 1u) << "the temporary is gone";
  // A finished write is forgotten: finishing again or sending more is refused as expired. Aborting
  // the forgotten id still succeeds.
  EXPECT_EQ(wf::workspace_write_finish(main_page, files, id, bytes.size()).error(), "Write expired");
  EXPECT_EQ(send_chunk(files, chunk("x", id, std::to_string(bytes.size()))).error(),
            "Write expired");
  EXPECT_TRUE(wf::workspace_write_abort(main_page, files, id));

  // write() with no bytes still publishes a zero-length file, whose hash is that of the empty
  // string.
  auto empty = write("release", "workspace", "empty.csv", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["sha256"], base::sha256_hex(""));
  EXPECT_EQ(fs::file_size((*empty)["path"].get<std::string>()), 0u);
}

TEST_F(WorkspaceFixture, ChunkHeadersBodiesAndOffsets) {
  choose_release("workspace", chosen);
  auto begun = begin("release", "workspace", "a.eml");
  ASSERT_TRUE(begun);
  std::string id = (*begun)["id"];
  struct Case {
    ChunkCall call;
    std::string error;
  };
  // Every malformed header maps to one of two messages. A write id containing a control character
  // counts as missing. An offset with a minus sign, a hex prefix, nothing at all, a lone plus, or
  // 2^64 (one past the largest 64-bit value) counts as a missing offset. A JSON body, an oversized
  // chunk, an unknown id, and an offset past the 0 bytes received each get their own refusal.
  const std::vector<Case> cases = {
      {chunk("0123456789", std::nullopt, "0"), "Missing write id"},
      {chunk("0123456789", id + "\x01", "0"), "Missing write id"},
      {chunk("0123456789", id, std::nullopt), "Missing offset"},
      {chunk("0123456789", id, "-10"), "Missing offset"},
      {chunk("0123456789", id, "0x10"), "Missing offset"},
      {chunk("0123456789", id, ""), "Missing offset"},
      {chunk("0123456789", id, "+"), "Missing offset"},
      {chunk("0123456789", id, "18446744073709551616"), "Missing offset"},
      {{{{"x-write-id", id}, {"x-offset", "0"}}, nlohmann::json{{"bytes", "0123456789"}}}, "Binary write required"},
      {chunk(std::string(wf::write_chunk_limit + 1, 'x'), id, "0"), "Chunk too large"},
      {chunk("0123456789", "00000000-0000-4000-8000-000000000000", "0"), "Write expired"},
      {chunk("0123456789", id, "5"), "Invalid write offset or size"},
  };
  for (const auto& c : cases) {
    auto sent = send_chunk(files, c.call);
    ASSERT_FALSE(sent) << c.error;
    EXPECT_EQ(sent.error(), c.error);
  }
  // Offsets must equal the count received. After these 10 bytes a resend at 0 is refused, and
  // "+10" is read as 10. An empty chunk at 20 is accepted without moving the count. A full-limit
  // chunk at 20 then brings the count to 20 + write_chunk_limit.
  ASSERT_TRUE(send_chunk(files, chunk("0123456789", id, "0")));
  EXPECT_EQ(send_chunk(files, chunk("0123456789", id, "0")).error(),
            "Invalid write offset or size");
  ASSERT_TRUE(send_chunk(files, chunk("abcdefghij", id, "+10")));
  ASSERT_TRUE(send_chunk(files, chunk("", id, "20")));
  ASSERT_TRUE(send_chunk(files, chunk(std::string(wf::write_chunk_limit, 'z'), id, "20")));

  // Finishing with one byte fewer than sent ends the write and its temporary.
  auto short_size = wf::workspace_write_finish(main_page, files, id, 20 + wf::write_chunk_limit - 1);
  ASSERT_FALSE(short_size);
  EXPECT_EQ(short_size.error(), "Incomplete write");
  EXPECT_TRUE(listing(chosen).empty());
  EXPECT_EQ(send_chunk(files, chunk("x", id, "0")).error(), "Write expired");
}

TEST_F(WorkspaceFixture, TheFileLimitIsExactAndAConstructorParameter) {
  // A second WorkspaceFiles whose second constructor argument caps the write at 30 bytes,
  // inclusively. 20 + 11 = 31 is refused, 20 + 10 = 30 is taken, and one byte past 30 is refused.
  wf::WorkspaceFiles small(data, 30);
  ASSERT_TRUE(wf::workspace_choose_folder(main_page, small, "release", "workspace", picks(chosen)));
  auto begun = wf::workspace_write_begin(main_page, small, "release", "workspace", "a.csv", {});
  ASSERT_TRUE(begun);
  std::string id = (*begun)["id"];
  ASSERT_TRUE(send_chunk(small, chunk(std::string(20, 'a'), id, "0")));
  EXPECT_EQ(send_chunk(small, chunk(std::string(11, 'b'), id, "20")).error(),
            "Invalid write offset or size");
  ASSERT_TRUE(send_chunk(small, chunk(std::string(10, 'b'), id, "20")));
  EXPECT_EQ(send_chunk(small, chunk("c", id, "30")).error(), "Invalid write offset or size");
  // Finishing at exactly the cap succeeds.
  EXPECT_TRUE(wf::workspace_write_finish(main_page, small, id, 30));
}

TEST_F(WorkspaceFixture, ANinthPendingWriteLeavesNoTemporary) {
  choose_release("workspace", chosen);
  std::vector<std::string> ids;
  // Eight pending writes are allowed at once, each with its own temporary.
  for (int i = 0; i < 8; ++i) {
    auto begun = begin("release", "workspace", "r.pdf");
    ASSERT_TRUE(begun) << begun.error();
    ids.push_back((*begun)["id"]);
  }
  // The ninth is refused before it makes a temporary, so the folder still holds eight.
  auto ninth = begin("release", "workspace", "r.pdf");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "Too many pending writes");
  EXPECT_EQ(listing(chosen).size(), 8u);
  // Aborting one deletes its temporary and frees a slot for a new begin.
  ASSERT_TRUE(wf::workspace_write_abort(main_page, files, ids.back()));
  EXPECT_EQ(listing(chosen).size(), 7u);
  EXPECT_TRUE(begin("release", "workspace", "r.pdf"));
  // Aborting an id that was never begun is not an error.
  EXPECT_TRUE(wf::workspace_write_abort(main_page, files, "never-begun"));
}

TEST_F(WorkspaceFixture, RecoveryCopyFolderMarkerAndRecords) {
  // The default folder does not exist until the storage information makes it.
  EXPECT_EQ(begin("recovery", "workspace", "index.json", copy_id).error(),
            "The selected storage drive or folder is unavailable. Local recovery remains on this computer.");
  fs::path root = recovery_folder();
  // From here the recovery root exists. A recovery begin with no snapshot, or with one not in UUID
  // form, is refused and creates nothing in it.
  EXPECT_EQ(begin("recovery", "workspace", "index.json").error(), "Missing snapshot");
  EXPECT_FALSE(begin("recovery", "workspace", "index.json", "not-a-uuid"));
  EXPECT_TRUE(listing(root).empty());

  // A refused record name still leaves the new copy folder and its marker.
  EXPECT_EQ(begin("recovery", "workspace", "notes.txt", copy_id).error(), "Invalid recovery record");
  // The copy folder is named by the snapshot id and holds a marker file whose content names the
  // recovery format.
  EXPECT_EQ(listing(root), (std::map<std::string, std::string>{
                               {copy_id, "dir"}, {std::string(copy_id) + "/.brevimark-recovery", "file:brevimark-recovery-v1"}}));

  // Records go straight into the copy folder under their own names, with no id added as releases
  // get.
  auto index = write("recovery", "workspace", "index.json", R"({"format":"brevimark-recovery-v1"})", copy_id);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ((*index)["path"], (root / copy_id / "index.json").string());
  std::string double_bin = std::string(record_id) + ".bin.bin";
  ASSERT_TRUE(write("recovery", "workspace", double_bin, pattern(3000), copy_id));
  EXPECT_EQ(read_file(root / copy_id / double_bin), pattern(3000));
  // A record already written is never overwritten: a second index.json is refused.
  EXPECT_EQ(begin("recovery", "workspace", "index.json", copy_id).error(),
            "This release already exists; it will not be overwritten");

  // A folder of a UUID name without the marker is not ours to write into.
  fs::create_directory(root / record_id);
  // Without a marker, reading it fails, so the OS's no-such-file text comes back.
  auto unmarked = begin("recovery", "workspace", "index.json", record_id);
  ASSERT_FALSE(unmarked);
  EXPECT_NE(unmarked.error().find("No such file"), std::string::npos) << unmarked.error();
  // A marker with other content is refused as not owned.
  write_file(root / record_id / ".brevimark-recovery", "something else");
  EXPECT_EQ(begin("recovery", "workspace", "index.json", record_id).error(), "This is not an owned recovery folder.");
}

// The recovery root is chosen, then its path is turned into a symlink to the folder's new place.
// Begin refuses the link and creates nothing in the recovery subfolder at the target.
TEST_F(WorkspaceFixture, RecoveryRootBehindALinkIsRefused) {
  fs::path real = temp / "real";
  fs::create_directory(real);
  ASSERT_TRUE(wf::workspace_choose_folder(main_page, files, "recovery", "workspace", picks(real)));
  fs::rename(real, temp / "moved");
  fs::create_directory_symlink(temp / "moved", real);
  EXPECT_EQ(begin("recovery", "workspace", "index.json", copy_id).error(), "Linked folders are not supported.");
  EXPECT_TRUE(listing(temp / "moved" / "Brevimark Recovery").empty());
}

// A file that appears between the begin's check and the publish.
void create_at_target(wf::FinishStage stage, const fs::path& target) {
  // Runs at the before_publish stage, after the begin's existence check, and places a file at the
  // final name.
  if (stage == wf::FinishStage::before_publish) write_file(target, "the user's own file");
}
// The published file changes before it is read back.
void change_after_publish(wf::FinishStage stage, const fs::path& target) {
  // Changes the published file between the publish and the read-back.
  if (stage == wf::FinishStage::before_read_back) write_file(target, "changed");
}

TEST_F(WorkspaceFixture, PublishingNeverReplacesAFileThatAppeared) {
  fs::path folder = choose_release("workspace", chosen);
  auto begun = begin("release", "workspace", "a.pdf");
  ASSERT_TRUE(begun);
  std::string id = (*begun)["id"];
  ASSERT_TRUE(send_chunk(files, chunk("page bytes", id, "0")));
  // The hook is process-wide, so it is cleared right after the call and later writes do not trip
  // it.
  wf::set_finish_hook_for_testing(create_at_target);
  auto done = wf::workspace_write_finish(main_page, files, id, 10);
  wf::set_finish_hook_for_testing(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "An existing file cannot be overwritten");
  // The user's file is kept, and the temporary is gone too: the user's file is the only entry.
  EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"a-" + id + ".pdf", "file:the user's own file"}}));

  // One present already at finish is refused before the publish.
  auto second = begin("release", "workspace", "b.pdf");
  ASSERT_TRUE(second);
  std::string second_id = (*second)["id"];
  // Occupies the final name before finish. Finish with size 0 (no chunk was sent) refuses before
  // publishing.
  write_file((*second)["path"].get<std::string>(), "mine");
  auto refused = wf::workspace_write_finish(main_page, files, second_id, 0);
  EXPECT_EQ(refused.error(), "An existing file cannot be overwritten");
  EXPECT_EQ(read_file((*second)["path"].get<std::string>()), "mine");
  // The first user file and "mine": the second temporary was removed.
  EXPECT_EQ(listing(folder).size(), 2u);
}

TEST_F(WorkspaceFixture, ReadBackCatchesAChangedFile) {
  choose_release("workspace", chosen);
  // Set before begin, but it acts only at finish stages.
  wf::set_finish_hook_for_testing(change_after_publish);
  auto begun = begin("release", "workspace", "a.pdf");
  ASSERT_TRUE(begun);
  std::string id = (*begun)["id"];
  ASSERT_TRUE(send_chunk(files, chunk("page bytes", id, "0")));
  auto done = wf::workspace_write_finish(main_page, files, id, 10);
  wf::set_finish_hook_for_testing(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Saved file verification failed; check the destination before retrying.");
  EXPECT_EQ(read_file((*begun)["path"].get<std::string>()), "changed") << "the file stays in place";
}

// Once the file is under its final name, a failing flush of its folder
// cannot take it back: the finish still reads it back and answers it as
// saved, so the page does not send it again into a name that is taken.
TEST_F(WorkspaceFixture, AFolderFlushFailingAfterThePublishStillFinishesTheWrite) {
  fs::path release = choose_release("workspace", chosen);
  fs::path copy = recovery_folder() / copy_id;
  struct Case {
    const char* kind;
    const char* filename;
    std::optional<std::string> snapshot;
    fs::path folder;
  } cases[] = {
      {"release", "a.pdf", std::nullopt, release},
      {"recovery", "index.json", copy_id, copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto begun = begin(c.kind, "workspace", c.filename, c.snapshot);
    ASSERT_TRUE(begun) << begun.error();
    std::string id = (*begun)["id"];
    std::string path = (*begun)["path"];
    ASSERT_TRUE(send_chunk(files, chunk("page bytes", id, "0")));
    // Starts as a failure, so the assertion shows "not run" if finish never assigned it.
    base::Result<nlohmann::ordered_json> done = base::fail("not run");
    int flushes = 0;
    {
      // The fault holds only for the finish; hits() reads its count before the fault ends.
      test_support::FolderFlushFault fault(c.folder, EIO);
      done = wf::workspace_write_finish(main_page, files, id, 10);
      flushes = fault.hits();
    }
    ASSERT_TRUE(done) << done.error();
    // The folder flush is still tried once, and its EIO does not fail the finish.
    EXPECT_EQ(flushes, 1) << "the folder is still flushed";
    EXPECT_EQ((*done)["path"], path);
    EXPECT_EQ((*done)["sha256"], base::sha256_hex("page bytes"));
    EXPECT_EQ(read_file(path), "page bytes");
    EXPECT_FALSE(fs::exists(c.folder / ("." + id + ".partial")));
    // The write is forgotten, as after any finish.
    EXPECT_EQ(wf::workspace_write_finish(main_page, files, id, 10).error(), "Write expired");
  }
}

TEST_F(WorkspaceFixture, AFailedChunkLeavesNoStrayBytesAndCanBeResent) {
  choose_release("workspace", chosen);
  auto begun = begin("release", "workspace", "a.pdf");
  ASSERT_TRUE(begun);
  std::string id = (*begun)["id"];
  ASSERT_TRUE(send_chunk(files, chunk("first-", id, "0")));
  // Each chunk write stops after half its length and fails with EIO. "SECOND-HALF" is 11 bytes, so
  // 11 / 2 = 5 reach the disk before the error.
  wf::set_chunk_fault_for_testing([](std::size_t length) -> std::optional<std::size_t> { return length / 2; });
  auto failed = send_chunk(files, chunk("SECOND-HALF", id, "6"));
  wf::set_chunk_fault_for_testing(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
  // The partial bytes are cut back off: the temporary holds only the 6 acknowledged bytes of
  // "first-".
  EXPECT_EQ(fs::file_size(chosen / ("." + id + ".partial")), 6u);
  // The write stays registered with its count: the resend goes at the same offset.
  ASSERT_TRUE(send_chunk(files, chunk("second", id, "6")));
  // 6 + 6 = 12 bytes, with no trace of the failed attempt.
  auto done = wf::workspace_write_finish(main_page, files, id, 12);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file((*done)["path"].get<std::string>()), "first-second");
  EXPECT_EQ((*done)["sha256"], base::sha256_hex("first-second"));
}

TEST_F(WorkspaceFixture, APoisonedLockLeavesNoTemporary) {
  choose_release("workspace", chosen);
  try {
    // Throwing while holding the guard leaves files.writes poisoned; later lockers get an error
    // instead of the table.
    auto held = files.writes.lock();
    throw std::runtime_error("a task failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto begun = begin("release", "workspace", "a.pdf");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), "poisoned lock: another task failed inside");
  // The poisoned lock is found before a temporary is made, and chunks fail the same way.
  EXPECT_TRUE(listing(chosen).empty());
  EXPECT_EQ(send_chunk(files, chunk("x", "id", "0")).error(),
            "poisoned lock: another task failed inside");
}

}  // namespace
