// Recovery copies listed, read back and removed, over real folders.
#include <sys/stat.h>
#include <sys/time.h>

#include "support/temp_dir.hpp"
#include "workspace/recovery_copies.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace workspace_test;
using test_support::read_file;
using test_support::write_file;
namespace wf = workspace_files;

// Folder name for the copy that most tests make by hand and then list, read or remove.
constexpr const char* copy_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// Used both as the stem of record file names (with .bin or a partial wrapper) and as a second
// folder name under the root.
constexpr const char* data_id = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
// Each hand-made copy gets exactly these bytes as its marker; the wrong_marker folder shows that
// adding a trailing newline is enough to keep a folder out of the list.
constexpr const char* marker = "brevimark-recovery-v1";

class RecoveryFixture : public WorkspaceFixture {
 protected:
  // Set when the fixture is built, so each test body and helper sees the same recovery folder.
  fs::path root = recovery_folder();

  // A copy folder made by hand: the marker and the given files.
  fs::path make_copy(const std::string& name, const std::map<std::string, std::string>& entries) {
    fs::path folder = root / name;
    fs::create_directory(folder);
    // The marker is written before the entries, so an entry named .brevimark-recovery would
    // overwrite it.
    write_file(folder / ".brevimark-recovery", marker);
    for (const auto& [file, bytes] : entries) write_file(folder / file, bytes);
    return folder;
  }

  // Uses EXPECT rather than ASSERT so the caller keeps running, and returns an empty array on
  // failure so loops over it still work.
  nlohmann::ordered_json list() {
    auto listed = wf::workspace_recovery_list(main_page, files);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    return listed ? *listed : nlohmann::ordered_json::array();
  }

  // Gives the first record with a matching id, or JSON null when none matches; callers test
  // is_object.
  nlohmann::ordered_json listed(const std::string& id) {
    for (const auto& record : list())
      if (record["id"] == id) return record;
    return nullptr;
  }
};

// The base fixture never makes a recovery folder, and that lists as an empty array rather than an
// error; a window other than main_page is refused.
TEST_F(WorkspaceFixture, NoRecoveryFolderListsNothing) {
  auto listed = wf::workspace_recovery_list(main_page, files);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, nlohmann::ordered_json::array());
  EXPECT_EQ(wf::workspace_recovery_list(other_window, files).error(),
            "This action is only available in the Brevimark window.");
}

TEST_F(RecoveryFixture, CompleteCopyRecord) {
  // The index has no caseName, and the record shows caseName as null.
  std::string index = R"({"format":"brevimark-recovery-v1","caseId":"c1","savedAt":"yesterday","extra":1})";
  fs::path folder = make_copy(copy_id, {{"index.json", index}, {std::string(data_id) + ".bin", std::string(1000, 'd')}});
  fs::create_directory(folder / "sub");
  write_file(folder / "sub" / "inside", std::string(500, 's'));
  auto record = listed(copy_id);
  ASSERT_TRUE(record.is_object()) << list().dump();
  EXPECT_EQ(record["caseId"], "c1");
  EXPECT_EQ(record["caseName"], nullptr);
  EXPECT_EQ(record["savedAt"], "yesterday");
  // Only top-level files count: index + 1000 + 21 marker bytes; the 500 bytes inside sub are left
  // out.
  EXPECT_EQ(record["bytes"], index.size() + 1000 + std::string(marker).size());
  EXPECT_EQ(record["complete"], true);
}

TEST_F(RecoveryFixture, IncompleteCopiesAndIgnoredEntries) {
  // Four ways to be incomplete: no index, an index that is not JSON, an index with another format,
  // and a well-formed start padded past 16 MiB (16 << 20 spaces).
  const std::vector<std::pair<std::string, std::optional<std::string>>> variants = {
      {"00000000-0000-4000-8000-000000000001", std::nullopt},
      {"00000000-0000-4000-8000-000000000002", "not json"},
      {"00000000-0000-4000-8000-000000000003", R"({"format":"brevimark-recovery-v2","caseId":"c"})"},
      {"00000000-0000-4000-8000-000000000004", R"({"format":"brevimark-recovery-v1",)" + std::string(16 << 20, ' ') + "}"},
  };
  for (const auto& [id, index] : variants) {
    fs::path folder = make_copy(id, {});
    if (index) write_file(folder / "index.json", *index);
    // Set after index.json is written, because writing into the folder changes its time; savedAt
    // is then 1,700,000,000 s × 1000 + 123,456 µs / 1000 = 1,700,000,000,123 ms, with the
    // microseconds truncated.
    struct timeval times[2] = {{1'700'000'000, 123'456}, {1'700'000'000, 123'456}};
    ASSERT_EQ(::utimes(folder.c_str(), times), 0);
  }
  // A FIFO for an index is unusable, never waited on.
  fs::path fifo_copy = make_copy("00000000-0000-4000-8000-000000000005", {});
  // Opening a FIFO for reading blocks until a writer appears, so the list would hang if it opened
  // this.
  ASSERT_EQ(::mkfifo((fifo_copy / "index.json").c_str(), 0666), 0);
  // Entries the list passes over.
  write_file(root / ".DS_Store", "x");
  write_file(root / "00000000-0000-4000-8000-000000000009", "a plain file");
  make_copy("not-a-uuid", {{"index.json", R"({"format":"brevimark-recovery-v1"})"}});
  fs::create_directory(root / "00000000-0000-4000-8000-00000000000a");
  fs::path wrong_marker = make_copy("00000000-0000-4000-8000-00000000000b", {});
  write_file(wrong_marker / ".brevimark-recovery", "brevimark-recovery-v1\n");

  auto records = list();
  // The four variants plus the FIFO copy make five records; none of the five passed-over entries
  // is counted.
  ASSERT_EQ(records.size(), variants.size() + 1) << records.dump();
  for (const auto& record : records) {
    EXPECT_EQ(record["complete"], false) << record.dump();
    EXPECT_EQ(record["caseName"], "Incomplete recovery copy");
    EXPECT_FALSE(record.contains("caseId"));
    // The FIFO copy's folder time was never set, so its savedAt is not checked.
    if (record["id"] != "00000000-0000-4000-8000-000000000005") {
      EXPECT_EQ(record["savedAt"], 1'700'000'000'123u);
    }
  }
}

TEST_F(RecoveryFixture, AUuidNamedLinkFailsTheWholeList) {
  make_copy(copy_id, {});
  fs::create_directory(temp / "elsewhere");
  // A symlink with a UUID name under the root is not skipped; it fails the whole list.
  fs::create_directory_symlink(temp / "elsewhere", root / data_id);
  auto listed = wf::workspace_recovery_list(main_page, files);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Linked folders are not supported.");
}

TEST_F(RecoveryFixture, ReadingInPieces) {
  std::string bytes(3'000'000, '\0');
  // Multiplying by 7 varies the bytes, so a piece returned from the wrong offset would change got.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string name = std::string(data_id) + ".bin";
  make_copy(copy_id, {{name, bytes}});
  std::string got;
  std::vector<std::size_t> sizes;
  for (std::uint64_t offset = 0;;) {
    auto piece = wf::workspace_recovery_read(main_page, files, copy_id, name, offset);
    ASSERT_TRUE(piece) << piece.error();
    sizes.push_back(piece->size());
    got += *piece;
    offset += piece->size();
    if (piece->empty()) break;
  }
  // Each call returns at most 1,048,576 bytes: 3,000,000 = 2 × 1,048,576 + 902,848, and a read at
  // offset 3,000,000 returns empty, which ends the loop.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1'048'576, 1'048'576, 902'848, 0}));
  EXPECT_EQ(got, bytes);
  // An offset equal to the size gives an empty piece, but one byte past it is an error.
  EXPECT_EQ(wf::workspace_recovery_read(main_page, files, copy_id, name, 3'000'001).error(), "Invalid offset");
}

TEST_F(RecoveryFixture, ReadRefusals) {
  make_copy(copy_id, {{"index.json", "{}"}});
  // Refused by name alone: wrong case, the marker, a path with a slash, a .bin name without a UUID
  // stem, and the folder id itself.
  for (const std::string& bad : std::vector<std::string>{"Index.json", ".brevimark-recovery", "sub/index.json", "x.bin", copy_id}) {
    auto read = wf::workspace_recovery_read(main_page, files, copy_id, bad, 0);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(), "Invalid recovery file");
  }
  auto missing = wf::workspace_recovery_read(main_page, files, copy_id, std::string(data_id) + ".bin.bin", 0);
  // This name passes the name check, so the error comes from the file system.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(wf::workspace_recovery_read(main_page, files, "nope", "index.json", 0).error(), wf::invalid_uuid);
  // Offset 2 equals the size of "{}", so the answer is empty rather than an error.
  EXPECT_EQ(wf::workspace_recovery_read(main_page, files, copy_id, "index.json", 2).value(), "");

  // An unmarked folder still reads; a FIFO index answers at once.
  fs::create_directory(root / data_id);
  write_file(root / data_id / "index.json", "plain");
  EXPECT_EQ(wf::workspace_recovery_read(main_page, files, data_id, "index.json", 0).value(), "plain");
  fs::remove(root / data_id / "index.json");
  ASSERT_EQ(::mkfifo((root / data_id / "index.json").c_str(), 0666), 0);
  // The FIFO index gives an error instead of blocking the read.
  EXPECT_FALSE(wf::workspace_recovery_read(main_page, files, data_id, "index.json", 0));
}

TEST_F(RecoveryFixture, RemoveDeletesOnlyAWellFormedCopy) {
  std::string partial = "." + std::string(data_id) + ".partial";
  // An index, a data record and a hidden partial file are all allowed contents.
  fs::path folder = make_copy(copy_id, {{"index.json", "{}"}, {std::string(data_id) + ".bin", "d"}, {partial, "p"}});
  ASSERT_TRUE(wf::workspace_recovery_remove(main_page, files, copy_id));
  EXPECT_FALSE(fs::exists(folder));

  // Unexpected contents: nothing at all is removed.
  for (std::string extra : {"notes.txt", "sub"}) {
    fs::path odd = make_copy(copy_id, {{"index.json", "{}"}});
    if (extra == "sub") fs::create_directory(odd / extra);
    else write_file(odd / extra, "x");
    auto before = listing(odd);
    auto removed = wf::workspace_recovery_remove(main_page, files, copy_id);
    ASSERT_FALSE(removed) << extra;
    EXPECT_EQ(removed.error(), "Unexpected recovery folder contents; nothing removed");
    EXPECT_EQ(listing(odd), before);
    fs::remove_all(odd);
  }

  // A linked entry, and an unmarked folder.
  fs::path linked = make_copy(copy_id, {});
  // The link dangles when made; its target is written only afterwards.
  fs::create_symlink(temp / "elsewhere", linked / "index.json");
  write_file(temp / "elsewhere", "x");
  EXPECT_EQ(wf::workspace_recovery_remove(main_page, files, copy_id).error(), "Linked folders are not supported.");
  fs::remove_all(linked);
  fs::create_directory(root / data_id);
  write_file(root / data_id / ".brevimark-recovery", "other");
  // A marker with other contents makes the folder not owned, and the marker is left in place.
  EXPECT_EQ(wf::workspace_recovery_remove(main_page, files, data_id).error(), "This is not an owned recovery folder.");
  EXPECT_TRUE(fs::exists(root / data_id / ".brevimark-recovery"));
}

TEST_F(RecoveryFixture, RemovalWaitsForPendingWrites) {
  // While a write into the copy is pending, removal is refused; after the abort, removal succeeds.
  auto begun = begin("recovery", "workspace", "index.json", copy_id);
  ASSERT_TRUE(begun) << begun.error();
  auto removed = wf::workspace_recovery_remove(main_page, files, copy_id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "This recovery copy is still being saved");
  EXPECT_TRUE(fs::exists(root / copy_id / ".brevimark-recovery"));
  ASSERT_TRUE(wf::workspace_write_abort(main_page, files, (*begun)["id"]));
  EXPECT_TRUE(wf::workspace_recovery_remove(main_page, files, copy_id));
  EXPECT_FALSE(fs::exists(root / copy_id));
}

TEST_F(RecoveryFixture, AFailedRemovalLeavesACopyThatCanBeRemovedAgain) {
  std::string data_name = std::string(data_id) + ".bin";
  make_copy(copy_id, {{"index.json", R"({"format":"brevimark-recovery-v1"})"}, {data_name, "d"}});
  // The hook makes deleting index.json fail with EIO; it is cleared before the ASSERT so that a
  // failure cannot leave it set for later tests.
  wf::set_remove_fault_for_testing([](std::string_view name) { return name == "index.json"; });
  auto removed = wf::workspace_recovery_remove(main_page, files, copy_id);
  wf::set_remove_fault_for_testing(nullptr);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Input/output error (os error 5)");
  // The marker is still there: the copy is listed and removable.
  EXPECT_TRUE(fs::exists(root / copy_id / ".brevimark-recovery"));
  EXPECT_TRUE(listed(copy_id).is_object());
  ASSERT_TRUE(wf::workspace_recovery_remove(main_page, files, copy_id));
  EXPECT_FALSE(fs::exists(root / copy_id));
  EXPECT_EQ(list().size(), 0u);
}

TEST(WorkspaceNames, PartialNames) {
  EXPECT_TRUE(wf::partial_name_ok(".0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9.partial"));
  // A nested partial name is accepted; the loop refuses a name without the leading dot, a non-UUID
  // stem and an empty stem.
  EXPECT_TRUE(wf::partial_name_ok("..0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9.partial.partial"));
  for (const char* bad : {"0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9.partial", ".x.partial", ".partial"})
    EXPECT_FALSE(wf::partial_name_ok(bad)) << bad;
}

}  // namespace

namespace {

// What other calls see while a recovery record is being finished.
struct DuringFinish {
  // Static, because the hook is a plain function with no context; the test sets files and id
  // before installing it.
  static inline wf::WorkspaceFiles* files = nullptr;
  static inline std::string id, removal, chunk_answer;
  static inline bool abort_ok = false;
  static void hook(wf::FinishStage stage, const fs::path&) {
    // The hook is called at each finish stage, but it acts only just before publishing.
    if (stage != wf::FinishStage::before_publish) return;
    removal = wf::workspace_recovery_remove(main_page, *files, copy_id).error();
    // A chunk sent to a write that is being finished is answered as expired.
    chunk_answer = send_chunk(*files, chunk("x", id, "1")).error();
    abort_ok = wf::workspace_write_abort(main_page, *files, id).has_value();
  }
};

TEST_F(RecoveryFixture, AWriteBeingFinishedStillHoldsItsCopy) {
  auto begun = begin("recovery", "workspace", "index.json", copy_id);
  ASSERT_TRUE(begun) << begun.error();
  DuringFinish::files = &files;
  DuringFinish::id = (*begun)["id"];
  ASSERT_TRUE(send_chunk(files, chunk("{", DuringFinish::id, "0")));
  wf::set_finish_hook_for_testing(DuringFinish::hook);
  auto done = wf::workspace_write_finish(main_page, files, DuringFinish::id, 1);
  wf::set_finish_hook_for_testing(nullptr);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(DuringFinish::removal, "This recovery copy is still being saved");
  EXPECT_EQ(DuringFinish::chunk_answer, "Write expired");
  // The abort reports success, yet the finish still completes and writes "{".
  EXPECT_TRUE(DuringFinish::abort_ok);
  EXPECT_EQ(read_file(root / copy_id / "index.json"), "{");
  // Once finished, the write is gone and the copy can go.
  EXPECT_EQ(wf::workspace_write_finish(main_page, files, DuringFinish::id, 1).error(), "Write expired");
  EXPECT_TRUE(wf::workspace_recovery_remove(main_page, files, copy_id));
}

}  // namespace
