/*
 * Exercises chunked file transfer into and out of a case. case_begin_write opens an upload for a
 * case path, optionally under a unique numbered name. case_write_chunk then adds bytes for the
 * upload named in the x-upload header at the x-offset header. case_finish_write checks the byte
 * count and puts the temporary in place, while case_abort_write drops it, and case_read_chunk
 * reads files back in pieces. The ChunkedTest helpers wrap these calls and count leftover
 * temporaries under .brevimark/tmp, which most tests require to be zero at the end.
 */
#include "cases/chunked_io.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "case_fixture.hpp"
#include "cases/case_path.hpp"
#include "cases/checkpoint.hpp"
#include "framework/caller_guard.hpp"
#include "support/folder_flush.hpp"

namespace {

using namespace case_test;
using test_support::read_file;
using test_support::write_file;

// One mebibyte, 1,048,576 bytes, used to size large patterns and the expected read pieces.
constexpr std::size_t mib = 1 << 20;
// The OS error texts, compared verbatim against what the commands answer.
const std::string os_not_found = "No such file or directory (os error 2)";
const std::string os_io_error = "Input/output error (os error 5)";

// Bytes that differ from chunk to chunk, so a misplaced chunk shows.
std::string pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // Byte i is seed + i % 251. Since 251 is prime and does not divide 4 MiB, the pattern does not
  // repeat in step with chunk boundaries.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

class ChunkedTest : public CaseFixture {
 protected:
  cases::CaseInfo info = create();
  fs::path folder = parent / info.name;

  // Clears both test hooks, which are global, so a failing test does not leave a fault or a pause
  // in place for later tests.
  ~ChunkedTest() override {
    cases::set_chunk_write_fault_for_testing(nullptr);
    cases::set_name_hold_hook_for_testing(nullptr);
  }

  base::Result<cases::BeginWrite> begin(const std::string& path, bool unique = false) {
    return cases::case_begin_write(main_page, state, info.token, path, unique);
  }
  // Returns the new upload's id, or an empty id after recording the failure.
  std::string upload(const std::string& path) {
    auto begun = begin(path);
    EXPECT_TRUE(begun) << (begun ? "" : begun.error());
    return begun ? begun->upload : "";
  }
  // Sends one chunk as a binary body, with the id and the decimal offset as headers. The headers
  // are copied out before the body is moved into the payload.
  base::Status chunk(const std::string& id, const std::string& offset, std::string bytes) {
    framework::RawBody body{std::move(bytes), {{"x-upload", id}, {"x-offset", offset}}};
    auto headers = body.headers;
    return cases::case_write_chunk(main_page, state, headers, framework::Payload(std::move(body)));
  }
  base::Result<std::string> finish(const std::string& id, std::uint64_t size) {
    return cases::case_finish_write(main_page, state, id, size);
  }
  // Reads the piece at offset and returns it as text.
  base::Result<std::string> read(const std::string& path, std::uint64_t offset) {
    auto bytes = cases::case_read_chunk(main_page, state, info.token, path, offset);
    if (!bytes) return base::fail(bytes.error());
    return framework::bytes_text(std::move(*bytes));
  }
  // Writes `bytes` through a whole upload in chunks of at most 4 MiB.
  base::Result<std::string> write(const std::string& path, const std::string& bytes, bool unique = false) {
    auto begun = begin(path, unique);
    if (!begun) return base::fail(begun.error());
    // Offsets step by chunk_limit, so a 10 MiB file goes as chunks at 0, 4 MiB and 8 MiB, the last
    // one 2 MiB long. An empty file sends no chunk before finishing with size 0.
    for (std::size_t at = 0; at < bytes.size(); at += cases::chunk_limit) {
      auto sent = chunk(begun->upload, std::to_string(at), bytes.substr(at, cases::chunk_limit));
      if (!sent) return base::fail(sent.error());
    }
    return finish(begun->upload, bytes.size());
  }
  // Counts the entries under .brevimark/tmp, where uploads keep their temporaries; a missing
  // folder counts as none.
  std::size_t temporaries() const {
    std::size_t count = 0;
    if (fs::exists(folder / ".brevimark/tmp"))
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder / ".brevimark/tmp")) ++count;
    return count;
  }
};

TEST_F(ChunkedTest, UniqueNamesTakeTheFirstFreeNumber) {
  struct Row {
    std::vector<std::string> existing;
    std::string path;
    std::string expected;
  };
  // Each row plants existing files, then expects a unique begin of path to take the first free
  // numbered name. The number goes before the last extension, so 'a.tar.gz' becomes 'a.tar
  // (2).gz', and '.env' counts as having no extension. The path is normalised first: empty parts,
  // '.' parts and a trailing slash are dropped.
  const Row rows[] = {
      {{"Marked Exhibits/Exhibit 1.pdf", "Marked Exhibits/Exhibit 1 (2).pdf"},
       "Marked Exhibits/Exhibit 1.pdf", "Marked Exhibits/Exhibit 1 (3).pdf"},
      {{"Outlines/Notes"}, "Outlines/Notes", "Outlines/Notes (2)"},
      {{"Outlines/a.tar.gz"}, "Outlines/a.tar.gz", "Outlines/a.tar (2).gz"},
      {{"Reports/.env"}, "Reports/.env", "Reports/.env (2)"},
      {{}, "Reports/free.pdf", "Reports/free.pdf"},
      {{"Reports/x.pdf"}, "Reports//x.pdf", "Reports/x (2).pdf"},
      {{"Reports/sub/y.txt"}, "Reports/sub/./y.txt/", "Reports/sub/y (2).txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    for (const auto& name : row.existing) {
      fs::create_directories((folder / name).parent_path());
      write_file(folder / name, "old");
    }
    // The begin already reports the chosen path, and the finish answers the same one.
    auto begun = begin(row.path, true);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->path, row.expected);
    ASSERT_TRUE(chunk(begun->upload, "0", "new"));
    EXPECT_EQ(finish(begun->upload, 3), row.expected);
    EXPECT_EQ(read_file(folder / row.expected), "new");
    // The files under the taken names keep their old bytes.
    for (const auto& name : row.existing) EXPECT_EQ(read_file(folder / name), "old");
  }

  // Without `unique` an existing target is replaced.
  EXPECT_EQ(write("Outlines/Notes", "replaced"), "Outlines/Notes");
  EXPECT_EQ(read_file(folder / "Outlines/Notes"), "replaced");
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(ChunkedTest, UniqueNamesAreHeldUntilTheirUploadEnds) {
  write_file(folder / "Reports/r.pdf", "old");
  // Two unique uploads of one name, both begun before either finishes.
  auto first = begin("Reports/r.pdf", true);
  // The first begin holds 'r (2)' though no file exists under it yet, so the second skips to 'r
  // (3)'.
  auto second = begin("Reports/r.pdf", true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path, "Reports/r (2).pdf");
  EXPECT_EQ(second->path, "Reports/r (3).pdf");
  ASSERT_TRUE(chunk(first->upload, "0", "first"));
  ASSERT_TRUE(chunk(second->upload, "0", "second"));
  // Finishing in the reverse order does not change which name each upload got.
  EXPECT_EQ(finish(second->upload, 6), second->path);
  EXPECT_EQ(finish(first->upload, 5), first->path);
  EXPECT_EQ(read_file(folder / first->path), "first");
  EXPECT_EQ(read_file(folder / second->path), "second");
  EXPECT_EQ(read_file(folder / "Reports/r.pdf"), "old");

  // A target that a plain upload will write is not free either.
  std::string plain = upload("Reports/plain.pdf");
  // The plain upload holds plain.pdf, so the unique begin takes 'plain (2)'.
  EXPECT_EQ(begin("Reports/plain.pdf", true)->path, "Reports/plain (2).pdf");

  // However an upload ends, its name is free again.
  const std::string next = "Reports/r (4).pdf";
  struct Ending {
    const char* how;
    std::function<void(const std::string& upload)> end;
  };
  const Ending endings[] = {
      {"aborted", [&](const std::string& id) { EXPECT_TRUE(cases::case_abort_write(main_page, state, id)); }},
      {"failed finish", [&](const std::string& id) { EXPECT_EQ(finish(id, 1).error(), cases::incomplete_file); }},
      {"case closed",
       [&](const std::string&) {
         ASSERT_TRUE(cases::case_close(main_page, state, info.token));
         auto reopened = cases::case_open(main_page, state, std::nullopt, picks(folder));
         ASSERT_TRUE(reopened && *reopened);
         // The reopened case has a new token, which the later begins use.
         info = **reopened;
       }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    auto held = begin("Reports/r.pdf", true);
    ASSERT_TRUE(held);
    // 'r (2)' and 'r (3)' now exist, so the first free name is 'r (4)'. After each kind of ending
    // it must be free again.
    ASSERT_EQ(held->path, next);
    ending.end(held->upload);
    auto again = begin("Reports/r.pdf", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, next);
    EXPECT_TRUE(cases::case_abort_write(main_page, state, again->upload));
  }
  EXPECT_EQ(temporaries(), 0u);
}

// A unique begin about to hold a name while another upload finishes into
// it (renames its file in, then lets go of the name) moves on to the next
// free name, and both uploads keep their bytes.
TEST_F(ChunkedTest, AUniqueBeginPassesOverANameFinishedIntoMeanwhile) {
  // Static so that the capture-free hook lambda can reach them; reset at the start of the test.
  static std::atomic<bool> paused{false}, go_on{false};
  paused = go_on = false;
  auto earlier = begin("Reports/u.pdf", true);
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_EQ(earlier->path, "Reports/u.pdf");
  ASSERT_TRUE(chunk(earlier->upload, "0", "earlier"));
  // Pauses only the first hold of 'u.pdf', for up to ten seconds or until go_on is set; because of
  // the exchange, later calls pass straight through.
  cases::set_name_hold_hook_for_testing([](const std::string& name) {
    if (name != "u.pdf" || paused.exchange(true)) return;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !go_on && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  base::Result<cases::BeginWrite> later = base::fail("not begun");
  // This unique begin stops inside the hook, just before holding u.pdf.
  std::thread beginning([&] { later = begin("Reports/u.pdf", true); });
  while (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // While the begin is paused, the earlier upload renames its file into u.pdf and lets go of the
  // name.
  auto finished = finish(earlier->upload, 7);
  go_on = true;
  beginning.join();
  EXPECT_EQ(finished, "Reports/u.pdf");
  ASSERT_TRUE(later) << later.error();
  // Once it resumes, the begin finds u.pdf taken and moves on to 'u (2)'.
  EXPECT_EQ(later->path, "Reports/u (2).pdf");
  ASSERT_TRUE(chunk(later->upload, "0", "later"));
  auto done = finish(later->upload, 5);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, later->path);
  EXPECT_EQ(read_file(folder / "Reports/u.pdf"), "earlier");
  EXPECT_EQ(read_file(folder / "Reports/u (2).pdf"), "later");
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(ChunkedTest, AUniqueUploadNeverReplacesAFileThatTookItsName) {
  auto begun = begin("Reports/p.pdf", true);
  ASSERT_TRUE(begun);
  ASSERT_EQ(begun->path, "Reports/p.pdf");
  ASSERT_TRUE(chunk(begun->upload, "0", "upload"));
  // Another writer creates p.pdf after the begin has held the name.
  write_file(folder / "Reports/p.pdf", "someone else's");
  // The unique finish refuses with name_taken rather than replacing the file, and the upload ends
  // together with its temporary.
  EXPECT_EQ(finish(begun->upload, 6).error(), cases::name_taken);
  EXPECT_EQ(read_file(folder / "Reports/p.pdf"), "someone else's");
  EXPECT_EQ(finish(begun->upload, 6).error(), cases::unknown_upload);
  EXPECT_EQ(temporaries(), 0u);
  // Without `unique` the same finish replaces it.
  EXPECT_EQ(write("Reports/p.pdf", "replaced"), "Reports/p.pdf");
  EXPECT_EQ(read_file(folder / "Reports/p.pdf"), "replaced");
}

// Once the file is under its name, a failing flush of its folder cannot
// take it back: the finish answers it as written, so the page neither
// sends it again under a numbered name nor believes the old file is there.
TEST_F(ChunkedTest, AFolderFlushFailingAfterThePublishStillFinishesTheUpload) {
  write_file(folder / "Reports/kept.bin", "old");
  struct Row {
    const char* path;
    bool unique;
  } rows[] = {{"Reports/kept.bin", false}, {"Reports/new.bin", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto begun = begin(row.path, row.unique);
    ASSERT_TRUE(begun) << begun.error();
    ASSERT_EQ(begun->path, row.path);
    ASSERT_TRUE(chunk(begun->upload, "0", "upload"));
    base::Result<std::string> finished = base::fail("not run");
    int flushes = 0;
    {
      test_support::FolderFlushFault fault(folder / "Reports", EIO);
      finished = finish(begun->upload, 6);
      // Read while the fault is still in scope. It must be 1, so the finish still flushes Reports
      // once after putting the file in place.
      flushes = fault.hits();
    }
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, row.path);
    EXPECT_EQ(flushes, 1) << "the folder is still flushed";
    EXPECT_EQ(read_file(folder / row.path), "upload");
    EXPECT_EQ(finish(begun->upload, 6).error(), cases::unknown_upload);
    EXPECT_EQ(temporaries(), 0u);
  }
}

TEST_F(ChunkedTest, ReservedFilesCannotBeWrittenInAnySpelling) {
  // Every spelling that normalises, or folds by case, to a reserved case file is refused as
  // reserved_case_file.
  const std::string reserved[] = {
      ".brevimark/case.lock",
      "Sessions//workspace.brevimark.json",
      "Sessions/./workspace.brevimark.json",
      "Sessions/workspace.brevimark.json/",
      ".BREVIMARK/Case.Lock",                      // a case-insensitive volume
      "Sessions/WORKSPACE.brevimark.JSON",
      "Sessions/wor\xE2\x84\xAAspace.brevimark.json",  // KELVIN SIGN folds to k
      ".brevimark/ca\xC5\xBF" "e.lock",                // LONG S folds to s
  };
  for (const auto& path : reserved) EXPECT_EQ(begin(path).error(), cases::reserved_case_file) << path;
  // A leading './' is refused as an invalid path rather than as a reserved name.
  EXPECT_EQ(begin("./.brevimark/case.lock").error(), cases::invalid_case_path);
  // A name that merely starts with a reserved name is an ordinary file.
  EXPECT_EQ(write("Sessions/workspace.brevimark.json.bak", "x"), "Sessions/workspace.brevimark.json.bak");
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(ChunkedTest, ChunkHeadersAndSizesAreCheckedInOrder) {
  struct Row {
    std::optional<std::string> upload;  // nothing: the header is absent
    std::optional<std::string> offset;
    std::size_t size;
    std::string expected;  // "" when accepted
  };
  const std::string any = "0";
  // A missing offset wins over an oversized body. Offsets are plain decimal: a leading '+' passes,
  // but '-', hex, a fraction, a space, an empty value and 2^64 are refused as missing_offset.
  // chunk_limit bytes pass and one more is chunk_too_large. An unprintable upload id counts as
  // missing, and an offset other than the bytes already written is out_of_order.
  const Row rows[] = {
      {"", "+0", 0, ""},
      {"", "0", cases::chunk_limit, ""},
      {"", "0", cases::chunk_limit + 1, std::string(cases::chunk_too_large)},
      {"", "-0", 1, std::string(cases::missing_offset)},
      {"", "0x10", 1, std::string(cases::missing_offset)},
      {"", "1.0", 1, std::string(cases::missing_offset)},
      {"", "", 1, std::string(cases::missing_offset)},
      {"", "+", 1, std::string(cases::missing_offset)},
      {"", " 0", 1, std::string(cases::missing_offset)},
      {"", "18446744073709551616", 1, std::string(cases::missing_offset)},
      {"", std::nullopt, cases::chunk_limit + 1, std::string(cases::missing_offset)},
      {std::nullopt, "0", 1, std::string(cases::missing_upload)},
      {"\x01", "0", 1, std::string(cases::missing_upload)},
      {"unknown", "0", 1, std::string(cases::unknown_upload)},
      {"", "5", 1, std::string(cases::out_of_order)},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh upload, so it starts at offset 0.
    std::string id = upload("Reports/headers.bin");
    framework::RawBody body{std::string(row.size, 'x'), {}};
    // An empty upload value in a row stands for this row's real id.
    if (row.upload) body.headers["x-upload"] = row.upload->empty() ? id : *row.upload;
    if (row.offset) body.headers["x-offset"] = *row.offset;
    auto result = cases::case_write_chunk(main_page, state, body.headers, framework::Payload(body));
    SCOPED_TRACE(row.offset.value_or("(none)") + " " + std::to_string(row.size));
    if (row.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(finish(id, row.size), "Reports/headers.bin");
      EXPECT_EQ(fs::file_size(folder / "Reports/headers.bin"), row.size);
    } else {
      EXPECT_EQ(result.error(), row.expected);
      EXPECT_EQ(finish(id, 0), "Reports/headers.bin");  // the refused chunk left nothing
      EXPECT_EQ(fs::file_size(folder / "Reports/headers.bin"), 0u);
    }
  }
  // Headers are checked before the body; a JSON payload has no bytes to write.
  std::string id = upload("Reports/json.bin");
  framework::Headers headers{{"x-upload", id}, {"x-offset", "0"}};
  auto json = framework::Payload(nlohmann::json::object());
  // No headers gives missing_upload, x-upload alone gives missing_offset, and both give
  // binary_required. So x-upload is checked first and the body last.
  EXPECT_EQ(cases::case_write_chunk(main_page, state, {}, json).error(), cases::missing_upload);
  EXPECT_EQ(cases::case_write_chunk(main_page, state, {{"x-upload", id}}, json).error(), cases::missing_offset);
  EXPECT_EQ(cases::case_write_chunk(main_page, state, headers, json).error(), cases::binary_required);
}

TEST_F(ChunkedTest, ChunksMustComeInOrderAndFinishMustMatchTheCount) {
  std::string id = upload("Designations/d.bin");
  ASSERT_TRUE(chunk(id, "0", "abc"));
  // A repeated offset 0 after 3 bytes is out_of_order; the next chunk must start at exactly 3.
  EXPECT_EQ(chunk(id, "0", "def").error(), cases::out_of_order);
  ASSERT_TRUE(chunk(id, "3", "def"));
  EXPECT_EQ(finish(id, 6), "Designations/d.bin");
  EXPECT_EQ(read_file(folder / "Designations/d.bin"), "abcdef");

  // One byte short: the upload is gone with its temporary, the target untouched.
  id = upload("Designations/d.bin");
  ASSERT_TRUE(chunk(id, "0", "12345"));
  // Finishing at 4 after 5 bytes fails and ends the upload, so later chunk and finish calls find
  // its id unknown.
  EXPECT_EQ(finish(id, 4).error(), cases::incomplete_file);
  EXPECT_EQ(chunk(id, "5", "6").error(), cases::unknown_upload);
  EXPECT_EQ(finish(id, 5).error(), cases::unknown_upload);
  EXPECT_EQ(read_file(folder / "Designations/d.bin"), "abcdef");
  EXPECT_EQ(temporaries(), 0u);

  // An empty upload makes an empty file; aborts leave nothing, unknown ids included.
  EXPECT_EQ(write("Designations/empty.bin", ""), "Designations/empty.bin");
  EXPECT_EQ(read_file(folder / "Designations/empty.bin"), "");
  id = upload("Designations/aborted.bin");
  ASSERT_TRUE(chunk(id, "0", "x"));
  EXPECT_TRUE(cases::case_abort_write(main_page, state, id));
  // Aborting twice succeeds both times; an id no longer known aborts without error.
  EXPECT_TRUE(cases::case_abort_write(main_page, state, id));
  EXPECT_EQ(chunk(id, "1", "y").error(), cases::unknown_upload);
  EXPECT_FALSE(fs::exists(folder / "Designations/aborted.bin"));
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(ChunkedTest, AFailedChunkLeavesNoStrayBytes) {
  const std::string first = pattern(1000, 'a'), second = pattern(700, 'k');
  // Half of each failing chunk reaches the file before the error.
  cases::ChunkWriteFault half = [](std::size_t length) -> std::optional<std::size_t> { return length / 2; };

  // Retried at the same offset: the file is exactly the bytes sent.
  std::string id = upload("Reports/retry.bin");
  ASSERT_TRUE(chunk(id, "0", first));
  cases::set_chunk_write_fault_for_testing(half);
  // The failing write puts 350 of the 700 bytes at offset 1000, then reports the OS error.
  EXPECT_EQ(chunk(id, "1000", second).error(), os_io_error);
  cases::set_chunk_write_fault_for_testing(nullptr);
  EXPECT_EQ(chunk(id, "1350", second).error(), cases::out_of_order);  // the count did not move
  // Retrying at 1000 writes over the half chunk, giving 1,700 bytes in order.
  ASSERT_TRUE(chunk(id, "1000", second));
  EXPECT_EQ(finish(id, 1700), "Reports/retry.bin");
  EXPECT_EQ(read_file(folder / "Reports/retry.bin"), first + second);

  // Not retried: finishing at the count cuts the partial chunk away.
  id = upload("Reports/cut.bin");
  ASSERT_TRUE(chunk(id, "0", first));
  cases::set_chunk_write_fault_for_testing(half);
  EXPECT_FALSE(chunk(id, "1000", second));
  cases::set_chunk_write_fault_for_testing(nullptr);
  // Finishing at 1000 cuts away the 350 stray bytes beyond the counted length.
  EXPECT_EQ(finish(id, 1000), "Reports/cut.bin");
  EXPECT_EQ(read_file(folder / "Reports/cut.bin"), first);
}

TEST_F(ChunkedTest, LargeFilesGoInFourMebibytePieces) {
  const std::string bytes = pattern(10 * mib, 'c');
  ASSERT_EQ(write("Synced Videos/clip.mp4", bytes), "Synced Videos/clip.mp4");
  std::string back;
  // A 10 MiB file reads back as pieces of 4, 4 and 2 MiB, then an empty piece at the end.
  for (std::size_t expected : {4 * mib, 4 * mib, 2 * mib, std::size_t{0}}) {
    auto piece = read("Synced Videos/clip.mp4", back.size());
    ASSERT_TRUE(piece) << piece.error();
    EXPECT_EQ(piece->size(), expected);
    back += *piece;
  }
  EXPECT_TRUE(back == bytes);
  // Offsets far past the end, up to the largest signed 64-bit value, read as empty rather than
  // failing.
  for (std::uint64_t far : {std::uint64_t{1} << 40, std::uint64_t{1} << 62,
                            std::uint64_t(std::numeric_limits<std::int64_t>::max())})
    EXPECT_EQ(read("Synced Videos/clip.mp4", far), "") << far;
  // Past what a file offset can hold: an error, never a wrapped offset.
  const std::uint64_t too_far = std::uint64_t{1} << 63;
  // 2^63 is the first offset that does not fit a signed file offset, and it reports EINVAL.
  EXPECT_EQ(read("Synced Videos/clip.mp4", too_far).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(read("Synced Videos/clip.mp4", std::numeric_limits<std::uint64_t>::max()).error(),
            "Invalid argument (os error 22)");
}

TEST_F(ChunkedTest, ReadsStayInsideTheCase) {
  write_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", folder / "Reports/link.txt");
  fs::create_symlink(outside, folder / "Reports/linked");
  make_fifo(folder / "Reports/pipe");
  // A link to a file and a path through a linked folder are both refused. A '..' part is refused
  // as an invalid path.
  EXPECT_EQ(read("Reports/link.txt", 0).error(), cases::traverses_link);
  EXPECT_EQ(read("Reports/linked/secret.txt", 0).error(), cases::traverses_link);
  EXPECT_EQ(read("Reports/../../outside/secret.txt", 0).error(), cases::invalid_case_path);
  EXPECT_EQ(read("Reports/missing.txt", 0).error(), os_not_found);
  EXPECT_EQ(read("Reports/no/such.txt", 0).error(), os_not_found);
  EXPECT_EQ(read("Reports/pipe", 0).error(), "Illegal seek (os error 29)");  // no writer awaited
  EXPECT_TRUE(read(".brevimark/case.lock", 0));  // reserved files can be read
  // A token that names no open case reads as case_closed.
  EXPECT_EQ(cases::case_read_chunk(main_page, state, "closed", "Reports/a", 0).error(), cases::case_closed);
}

TEST_F(ChunkedTest, FinishFindsTheTargetFolderAgain) {
  struct Row {
    const char* name;
    bool link;            // a link to the moved folder takes its place
    bool fresh;           // a new real folder takes its place
    std::string expected; // "" when the file lands in the case
  };
  const Row rows[] = {
      {"link", true, false, std::string(cases::traverses_link)},
      {"gone", false, false, os_not_found},
      {"fresh", false, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folder under Reports, made by the begin. After a chunk, that folder is
    // moved outside the case.
    std::string relative = std::string("Reports/") + row.name + "/file.bin";
    std::string id = upload(relative);
    ASSERT_TRUE(chunk(id, "0", "payload"));
    fs::path moved = outside / row.name;
    fs::rename(folder / "Reports" / row.name, moved);
    if (row.link) fs::create_directory_symlink(moved, folder / "Reports" / row.name);
    if (row.fresh) fs::create_directory(folder / "Reports" / row.name);

    // Finish looks up the target folder by path again. A link in its place is refused, a missing
    // folder is not found, and a fresh real folder receives the file; the moved folder never does.
    auto finished = finish(id, 7);
    EXPECT_FALSE(fs::exists(moved / "file.bin"));
    if (row.expected.empty()) {
      EXPECT_EQ(finished, relative);
      EXPECT_EQ(read_file(folder / relative), "payload");
    } else {
      EXPECT_EQ(finished.error(), row.expected);
    }
    EXPECT_EQ(temporaries(), 0u);
  }
}

TEST_F(ChunkedTest, ClosingACaseEndsItsUploads) {
  std::string id = upload("Reports/open.bin");
  ASSERT_TRUE(chunk(id, "0", "abc"));
  ASSERT_EQ(temporaries(), 1u);
  ASSERT_TRUE(cases::case_close(main_page, state, info.token));
  // Closing deletes the open upload's temporary, and both the id and the token stop working.
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(chunk(id, "3", "d").error(), cases::unknown_upload);
  EXPECT_EQ(finish(id, 3).error(), cases::unknown_upload);
  EXPECT_EQ(begin("Reports/open.bin").error(), cases::case_closed);
  EXPECT_FALSE(fs::exists(folder / "Reports/open.bin"));
}

// A begin making slow new folders holds no lock that the commands of the
// UI thread wait on: the case's index is answered while the begin still
// has most of its folders to flush (each flush takes 250 ms here).
TEST_F(ChunkedTest, ABeginMakingFoldersDoesNotHoldUpTheIndex) {
  constexpr int levels = 8;
  std::string deep = "Marked Exhibits";
  // Eight new nested folders for the begin to make; the index must answer before half of their
  // flushes have ended.
  for (int level = 0; level < levels; ++level) deep += "/" + std::to_string(level);
  base::Result<cases::BeginWrite> begun = base::fail("not begun");
  base::Result<nlohmann::json> index = base::fail("not asked");
  int flushed = flushes_ended_during(
      std::chrono::milliseconds(250), [&] { begun = begin(deep + "/f.pdf"); },
      [&] { index = cases::case_index(main_page, state, info.token); });
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_LT(flushed, levels / 2) << "the index waited for the begin's folders";
}

// The case may close while a begin makes its folders: the close is not
// held up, and the begin then finds the case closed, leaving no upload,
// no temporary and no held name behind.
TEST_F(ChunkedTest, ACaseClosedDuringABeginEndsThatBegin) {
  base::Result<cases::BeginWrite> begun = base::fail("not begun");
  int flushed = flushes_ended_during(
      std::chrono::milliseconds(250), [&] { begun = begin("Reports/new/deeper/still/f.pdf", true); },
      [&] { ASSERT_TRUE(cases::case_close(main_page, state, info.token)); });
  // Fewer than two flushes had ended when the close returned.
  EXPECT_LT(flushed, 2) << "the close waited for the begin's folders";
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), cases::case_closed);
  EXPECT_EQ(temporaries(), 0u);
  // Reopened for a new token, since the old one ended with the close.
  auto reopened = cases::case_open(main_page, state, std::nullopt, picks(folder));
  ASSERT_TRUE(reopened && *reopened);
  info = **reopened;
  auto again = begin("Reports/new/deeper/still/f.pdf", true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path, "Reports/new/deeper/still/f.pdf") << "the refused begin let go of its name";
}

// A chunk being written holds no lock that case_close takes on the UI
// thread: the close answers while the chunk is still on its way to the
// disk (a second here), and the chunk's upload ends with the case.
TEST_F(ChunkedTest, AChunkBeingWrittenDoesNotHoldUpTheClose) {
  static std::atomic<int> writes_begun{0}, writes_ended{0};
  writes_begun = writes_ended = 0;
  // Every chunk write sleeps one second and then completes in full; nullopt means no fault.
  cases::set_chunk_write_fault_for_testing([](std::size_t) -> std::optional<std::size_t> {
    ++writes_begun;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ++writes_ended;
    return std::nullopt;
  });
  std::string id = upload("Reports/slow.bin");
  base::Status sent = base::fail("not sent");
  std::thread writing([&] { sent = chunk(id, "0", "abc"); });
  while (writes_begun == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(cases::case_close(main_page, state, info.token));
  // Read as soon as the close returns. A count of zero ended writes shows the close did not wait
  // for the chunk.
  const int ended_by_then = writes_ended;
  writing.join();
  EXPECT_EQ(ended_by_then, 0) << "the close waited for the chunk";
  // The slow chunk itself still reports success, but its upload has ended with the case.
  EXPECT_TRUE(sent) << sent.error();
  EXPECT_EQ(chunk(id, "3", "d").error(), cases::unknown_upload);
  EXPECT_EQ(finish(id, 3).error(), cases::unknown_upload);
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_FALSE(fs::exists(folder / "Reports/slow.bin"));
}

// A finish waits for a chunk still being written and counts its bytes.
TEST_F(ChunkedTest, AFinishWaitsForTheChunkBeingWritten) {
  static std::atomic<int> writes_begun{0};
  writes_begun = 0;
  cases::set_chunk_write_fault_for_testing([](std::size_t) -> std::optional<std::size_t> {
    ++writes_begun;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::nullopt;
  });
  std::string id = upload("Reports/waited.bin");
  base::Status sent = base::fail("not sent");
  std::thread writing([&] { sent = chunk(id, "0", "abc"); });
  while (writes_begun == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Called while the chunk's write sleeps; the finish must still count its 3 bytes.
  auto finished = finish(id, 3);
  writing.join();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(read_file(folder / "Reports/waited.bin"), "abc");
}

// Begins running at once share the folders they make, and unique begins
// of one name each get their own.
TEST_F(ChunkedTest, ConcurrentBeginsShareNewFoldersAndNeverAUniqueName) {
  constexpr int writers = 6;
  // Slowed folder flushes widen the window in which all six begins make Designations/x/y/z at
  // once.
  test_support::SlowFolderFlushes slow(std::chrono::milliseconds(20));
  std::vector<base::Result<cases::BeginWrite>> begun(writers, base::fail("not begun"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      // Each thread waits until all six have started, so the begins overlap as far as the threads
      // allow.
      ++ready;
      while (ready.load() < writers) std::this_thread::yield();
      begun[i] = begin("Designations/x/y/z/d.pdf", true);
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> paths;
  for (const auto& result : begun) {
    ASSERT_TRUE(result) << result.error();
    paths.insert(result->path);
  }
  std::set<std::string> expected{"Designations/x/y/z/d.pdf"};
  // The expected names are d.pdf, then d (2) through d (6).
  for (int n = 2; n <= writers; ++n) expected.insert("Designations/x/y/z/d (" + std::to_string(n) + ").pdf");
  EXPECT_EQ(paths, expected);
  for (const auto& result : begun) EXPECT_TRUE(cases::case_abort_write(main_page, state, result->upload));
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(ChunkedTest, EveryCommandChecksItsCallerFirst) {
  std::string id = upload("Reports/a.bin");
  // A caller other than main_page; each command must answer caller_refused.
  const framework::Caller other{"presentation", "brevimark://localhost/index.html", {}};
  framework::RawBody body{"x", {{"x-upload", id}, {"x-offset", "0"}}};
  std::vector<std::string> errors{
      cases::case_begin_write(other, state, info.token, "Reports/b.bin", false).error(),
      cases::case_write_chunk(other, state, body.headers, framework::Payload(body)).error(),
      cases::case_finish_write(other, state, id, 0).error(),
      cases::case_abort_write(other, state, id).error(),
      cases::case_read_chunk(other, state, info.token, "Reports/a.bin", 0).error(),
  };
  for (const auto& error : errors) EXPECT_EQ(error, framework::caller_refused);
  EXPECT_EQ(finish(id, 0), "Reports/a.bin");  // the upload survived every refusal
  // The refused begin made no file.
  EXPECT_FALSE(fs::exists(folder / "Reports/b.bin"));
}

}  // namespace
