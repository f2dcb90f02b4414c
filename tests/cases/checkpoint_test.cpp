/*
 * Exercises cases::case_commit and cases::case_index against a real case folder. Each commit
 * carries an expected revision and a JSON index. On success the index is written pretty-printed to
 * Sessions/workspace.brevimark.json, and the index it replaces is kept compactly under
 * Sessions/.history. The CheckpointTest helpers build a valid index and record, so each test
 * changes only the field it probes. The tests cover refusals that must leave the disk untouched,
 * unusable stored indexes, size limits, links and a failed replace. They also check that folder
 * flushes hold no lock, and that a child process killed mid-commit still leaves one whole index.
 */
#include "cases/checkpoint.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/atomic_file.hpp"
#include "case_fixture.hpp"
#include "cases/case_folder.hpp"
#include "support/folder_flush.hpp"

namespace {

using namespace case_test;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// A 64-character hex digest. The rows below show 63 characters or a non-hex character are refused,
// while upper-case hex passes.
const std::string digest(64, 'a');
// The generation shared by every index built here. The 'g-1' row shows a generation that is not a
// UUID is refused with its own message.
const std::string generation = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// Fixture over a freshly created case. The first test shows its stored index starts out as null.
class CheckpointTest : public CaseFixture {
 protected:
  // The case made by create(); its token and id feed every call and index below.
  cases::CaseInfo info = create();
  // The case's folder on disk, under parent by the case's name, so tests can plant and read files
  // directly.
  fs::path folder = parent / info.name;

  // Builds a minimal valid version-1 index for this case. A commit needs revision to be exactly
  // expected + 1, so index(3) with expected 1 is refused as invalid_checkpoint.
  json index(std::uint64_t revision, json records = json::array()) const {
    return {{"version", 1}, {"caseId", info.id}, {"revision", revision},
            {"generation", generation}, {"records", std::move(records)}};
  }
  // Builds a record that passes every check by default: a key starting with 'brevimark', the hex
  // digest, kind 'blob', and a size that must equal the real size of the file at path.
  static json record(std::string key, std::string path, std::uint64_t size) {
    return {{"key", std::move(key)}, {"sha256", digest}, {"size", size}, {"kind", "blob"},
            {"path", std::move(path)}};
  }
  // Returns the new revision, or the error text that the tables compare verbatim.
  base::Result<std::uint64_t> commit(const json& value, std::uint64_t expected) {
    return cases::case_commit(main_page, state, info.token, value, expected);
  }
};

TEST_F(CheckpointTest, CommitsMoveTheRevisionAndKeepHistory) {
  // Before any commit, the index reads as JSON null, not as an error.
  EXPECT_EQ(*cases::case_index(main_page, state, info.token), json(nullptr));
  write_file(folder / "Reports/a.bin", "12345");
  auto first = index(1, json::array({record("brevimark:a", "Reports/a.bin", 5)}));
  // An unknown top-level field survives the commit: the read-back must equal first, zExtra
  // included.
  first["zExtra"] = {{"b", 1}, {"a", 2}};
  ASSERT_EQ(commit(first, 0), 1u);
  // With no earlier index there is nothing to keep, so the history folder is not made yet.
  EXPECT_FALSE(fs::exists(folder / "Sessions/.history"));
  EXPECT_EQ(*cases::case_index(main_page, state, info.token), first);
  // The stored file is the two-space dump byte for byte. Because the default nlohmann object sorts
  // its keys, "caseId" comes first, as the next line checks.
  EXPECT_EQ(read_file(folder / "Sessions/workspace.brevimark.json"), first.dump(2));
  EXPECT_TRUE(read_file(folder / "Sessions/workspace.brevimark.json").starts_with("{\n  \"caseId\""));

  auto second = index(2);
  // The bare key 'brevimark', with no suffix, still passes the key check.
  second["records"] = json::array({record("brevimark", "Reports/a.bin", 5)});
  second["records"][0]["sha256"] = std::string(64, 'F');  // upper-case digests pass
  ASSERT_EQ(commit(second, 1), 2u);
  // The replaced revision 1 is kept as compact JSON in a file named by that revision.
  EXPECT_EQ(read_file(folder / "Sessions/.history/workspace-1.json"), first.dump());
  EXPECT_EQ(cases::open_root(folder, state)->revision, 2u);  // the open case followed

  // The same expected revision twice: the second is stale.
  ASSERT_EQ(commit(index(3), 2), 3u);
  // After revision 3 is stored, the same expected revision 2 is refused as changed_on_disk, and
  // the stored index stays at 3.
  EXPECT_EQ(commit(index(3), 2).error(), cases::changed_on_disk);
  EXPECT_EQ(cases::case_index(main_page, state, info.token)->at("revision"), 3);
}

// The history folder made by the first commit that keeps a history copy
// is flushed into "Sessions"; a file system that cannot flush folders is fine.
TEST_F(CheckpointTest, TheHistoryFolderIsFlushedIntoSessionsWhenMade) {
  // Revision 1 makes no history folder, so the next commit is the one that creates it and flushes
  // Sessions.
  ASSERT_EQ(commit(index(1), 0), 1u);
  {
    // While this fault is in scope, flushing Sessions fails with EIO. The commit reports the OS
    // error text and the index stays at revision 1.
    test_support::FolderFlushFault fault(folder / "Sessions", EIO);
    auto refused = commit(index(2), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Input/output error (os error 5)");
  }
  EXPECT_EQ(cases::case_index(main_page, state, info.token)->at("revision"), 1);
  // Removed so the next commit makes the history folder again and flushes Sessions, this time
  // meeting EINVAL, which the commit accepts.
  fs::remove_all(folder / "Sessions/.history");
  test_support::FolderFlushFault fault(folder / "Sessions", EINVAL);
  ASSERT_EQ(commit(index(2), 1), 2u);
  EXPECT_EQ(read_file(folder / "Sessions/.history/workspace-1.json"), index(1).dump());
}

// A commit's file work holds no lock that the UI thread's commands take:
// the index is answered while the commit still flushes the history folder
// it made (one flush of a second here); the revision moves on after it.
TEST_F(CheckpointTest, ACommitDoesNotHoldUpTheIndex) {
  ASSERT_EQ(commit(index(1), 0), 1u);
  // Both results start out as failures, so an untouched value shows its callable never ran.
  base::Result<std::uint64_t> committed = base::fail("not committed");
  base::Result<json> read = base::fail("not asked");
  // The commit runs with its flush slowed while the index is read. A count of zero flushes ended
  // by the time of the read shows the read did not wait.
  int flushed = flushes_ended_during(
      std::chrono::seconds(1), [&] { committed = commit(index(2), 1); },
      [&] { read = cases::case_index(main_page, state, info.token); });
  EXPECT_EQ(flushed, 0) << "the index waited for the commit";
  ASSERT_TRUE(read) << read.error();
  // The read sees the old revision 1, because the new index is not in place while the commit still
  // flushes.
  EXPECT_EQ(read->at("revision"), 1);
  ASSERT_EQ(committed, 2u);
  EXPECT_EQ(cases::case_index(main_page, state, info.token)->at("revision"), 2);
  // Opening the root from disk confirms that the state kept for the case moved to revision 2 as
  // well.
  auto reopened = cases::open_root(folder, state);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->revision, 2u);
}

// A case closed while a commit still flushes is ours, not another copy's:
// an opening that may not wait (the UI thread's) says the case is still
// finishing; case_open waits for the commit and opens its revision.
TEST_F(CheckpointTest, ACaseClosedDuringACommitReopensWithTheCommittedRevision) {
  ASSERT_EQ(commit(index(1), 0), 1u);
  base::Result<std::uint64_t> committed = base::fail("not committed");
  base::Result<cases::CaseInfo> at_once = base::fail("not asked");
  base::Result<std::optional<cases::CaseInfo>> reopened = base::fail("not asked");
  flushes_ended_during(
      std::chrono::milliseconds(500), [&] { committed = commit(index(2), 1); },
      [&] {
        ASSERT_TRUE(cases::case_close(main_page, state, info.token));
        // open_root does not wait, so while the commit still runs it answers still_closing.
        at_once = cases::open_root(folder, state);
        // case_open with picks(folder) waits for the commit to end and reopens the case at
        // revision 2.
        reopened = cases::case_open(main_page, state, std::nullopt, picks(folder));
      });
  ASSERT_EQ(committed, 2u);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error(), cases::still_closing);
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(*reopened);
  EXPECT_EQ((*reopened)->revision, 2u);
  // The new token commits on from revision 2, so the reopened case holds the committed state.
  EXPECT_EQ(cases::case_commit(main_page, state, (*reopened)->token, index(3), 2), 3u);
}

// Two openings that wait together for a closing case take turns once it
// has closed: both answer the one opening's token.
TEST_F(CheckpointTest, TwoOpeningsWaitingForAClosingCaseAnswerOneToken) {
  ASSERT_EQ(commit(index(1), 0), 1u);
  base::Result<std::uint64_t> committed = base::fail("not committed");
  base::Result<std::optional<cases::CaseInfo>> recent = base::fail("not asked"), panel = base::fail("not asked");
  flushes_ended_during(
      std::chrono::milliseconds(200), [&] { committed = commit(index(2), 1); },
      [&] {
        ASSERT_TRUE(cases::case_close(main_page, state, info.token));
        // The one that opens first holds the case lock a while.
        test_support::SlowReplaces slow(std::chrono::milliseconds(300));
        // This opening names the folder by path while its picks point outside. The opening on this
        // thread gives no path and picks the folder.
        std::thread beside([&] { recent = cases::case_open(main_page, state, folder.string(), picks(outside)); });
        panel = cases::case_open(main_page, state, std::nullopt, picks(folder));
        beside.join();
      });
  ASSERT_EQ(committed, 2u);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_TRUE(panel) << panel.error();
  ASSERT_TRUE(*recent && *panel);
  // Both openings answer the same CaseInfo, token included.
  EXPECT_EQ(**recent, **panel);
  EXPECT_EQ((*recent)->revision, 2u);
}

TEST_F(CheckpointTest, RefusalsChangeNothing) {
  write_file(folder / "Reports/five.bin", "12345");
  fs::create_directory(folder / "Reports/folder");
  // A regular file, a folder, a FIFO and a link to a file outside the case give the path rows
  // below one target of each kind.
  make_fifo(folder / "Reports/pipe");
  write_file(outside / "x.bin", "12345");
  fs::create_symlink(outside / "x.bin", folder / "Reports/link.bin");
  ASSERT_EQ(commit(index(1), 0), 1u);

  // Starts from a valid record and applies changes: a null value removes that field and any other
  // value replaces it, so with_record({}) is the valid record itself.
  auto with_record = [&](json changes) {
    json r = record("brevimark:r", "Reports/five.bin", 5);
    for (auto& [key, value] : changes.items()) {
      if (value.is_null()) r.erase(key);
      else r[key] = value;
    }
    return index(2, json::array({r}));
  };
  // Applies the same rule to the top-level fields of a revision-2 index.
  auto changed = [&](const char* key, json value) {
    json i = index(2);
    if (value.is_null()) i.erase(key);
    else i[key] = value;
    return i;
  };
  struct Row {
    std::string label;
    json value;
    std::uint64_t expected;
    std::string message;
  };
  // Copied into std::string so the rows can hold every message the same way.
  const std::string invalid(cases::invalid_checkpoint), bad_record(cases::invalid_record),
      incomplete(cases::incomplete_checkpoint);
  // Each row must be refused with exactly its message. index(0) with expected UINT64_MAX has no
  // next revision, so it is refused as revision_overflow. A size of 536,870,913, which is 512 MiB
  // plus one, is a bad record. A wrong size, a missing file or a non-file target passes the shape
  // checks but is refused as incomplete once it is compared with the disk.
  const Row rows[] = {
      {"overflow", index(0), UINT64_MAX, std::string(cases::revision_overflow)},
      {"not an object", json::array(), 1, invalid},
      {"version 1.0", changed("version", 1.0), 1, invalid},
      {"version 2", changed("version", 2), 1, invalid},
      {"other case", changed("caseId", "6f1c2c0e-8a3b-4d6e-9f00-1234567890ab"), 1, invalid},
      {"records object", changed("records", json::object()), 1, invalid},
      {"revision 2.0", changed("revision", 2.0), 1, invalid},
      {"revision skips", index(3), 1, invalid},
      {"stale", index(1), 0, std::string(cases::changed_on_disk)},
      {"ahead", index(3), 2, std::string(cases::changed_on_disk)},
      {"no generation", changed("generation", nullptr), 1, std::string(cases::missing_generation)},
      {"generation number", changed("generation", 5), 1, std::string(cases::missing_generation)},
      {"generation not a UUID", changed("generation", "g-1"), 1, std::string(cases::invalid_uuid_text)},
      {"no key", with_record({{"key", nullptr}}), 1, "Missing record key"},
      {"no hash", with_record({{"sha256", nullptr}}), 1, "Missing record hash"},
      {"size -1", with_record({{"size", -1}}), 1, "Missing record size"},
      {"size 5.0", with_record({{"size", 5.0}}), 1, "Missing record size"},
      {"no kind", with_record({{"kind", nullptr}}), 1, "Missing record kind"},
      {"no path", with_record({{"path", nullptr}}), 1, "Missing record path"},
      {"key prefix", with_record({{"key", "other"}}), 1, bad_record},
      {"digest 63", with_record({{"sha256", std::string(63, 'a')}}), 1, bad_record},
      {"digest not hex", with_record({{"sha256", std::string(63, 'a') + "g"}}), 1, bad_record},
      {"kind Buffer", with_record({{"kind", "Buffer"}}), 1, bad_record},
      {"size over 512 MiB", with_record({{"size", 536'870'913}}), 1, bad_record},
      {"outside", with_record({{"path", "Other/five.bin"}}), 1, std::string(cases::outside_case_folders)},
      {"dot-dot", with_record({{"path", "Reports/../five.bin"}}), 1, std::string(cases::invalid_case_path)},
      {"link", with_record({{"path", "Reports/link.bin"}}), 1, std::string(cases::traverses_link)},
      {"size differs", with_record({{"size", 6}}), 1, incomplete},
      {"missing file", with_record({{"path", "Reports/none.bin"}}), 1, incomplete},
      {"missing folder", with_record({{"path", "Reports/none/x.bin"}}), 1, incomplete},
      {"folder", with_record({{"path", "Reports/folder"}, {"size", 4096}}), 1, incomplete},
      {"fifo", with_record({{"path", "Reports/pipe"}, {"size", 0}}), 1, incomplete},
  };
  // Two records with one key are refused as a bad record, though each alone is valid.
  json duplicate = index(2, json::array({record("brevimark:d", "Reports/five.bin", 5),
                                         record("brevimark:d", "Reports/five.bin", 5)}));
  // Snapshot of the whole temporary tree after setup; every refusal must leave it identical.
  auto before = snapshot(temp.path());
  for (const auto& row : rows) {
    auto result = commit(row.value, row.expected);
    ASSERT_FALSE(result) << row.label;
    EXPECT_EQ(result.error(), row.message) << row.label;
  }
  EXPECT_EQ(commit(duplicate, 1).error(), bad_record);
  EXPECT_EQ(snapshot(temp.path()), before);
  // The open case's revision did not move either.
  EXPECT_EQ(cases::open_root(folder, state)->revision, 1u);
  EXPECT_EQ(commit(with_record({}), 1), 2u);  // the same record as sent, whole, passes
}

TEST_F(CheckpointTest, RecordSizeLimitIsInclusive) {
  auto big = folder / "Synced Videos/big.bin";
  write_file(big, "");
  fs::resize_file(big, 536'870'912);  // sparse
  // Exactly 536,870,912 bytes, which is 512 MiB, passes, so the size limit is inclusive.
  EXPECT_EQ(commit(index(1, json::array({record("brevimark:big", "Synced Videos/big.bin", 536'870'912)})), 0), 1u);
}

TEST_F(CheckpointTest, StoredIndexWithoutRevisionCountsAsZero) {
  // A stored index with no revision field counts as revision 0, so expected 0 matches it.
  write_file(folder / "Sessions/workspace.brevimark.json", R"({"version":1,"records":[]})");
  ASSERT_EQ(commit(index(1), 0), 1u);
  // The old index is archived as workspace-0.json, re-dumped compactly with its keys sorted rather
  // than kept as its original bytes.
  EXPECT_EQ(read_file(folder / "Sessions/.history/workspace-0.json"), R"({"records":[],"version":1})");
}

TEST_F(CheckpointTest, UnusableStoredIndexes) {
  auto stored = folder / "Sessions/workspace.brevimark.json";
  ASSERT_EQ(commit(index(1), 0), 1u);
  ASSERT_EQ(commit(index(2), 1), 2u);
  // Kept to show, at the end, that no row touched the history.
  auto history = read_file(folder / "Sessions/.history/workspace-1.json");
  // Padded with whitespace, which the reader skips quickly.
  auto of_size = [](std::size_t size) {
    // Pads the minimal index with spaces to exactly size bytes; size must be at least the length
    // of text.
    std::string text = R"({"version":1,"records":[]})";
    return text + std::string(size - text.size(), ' ');
  };
  struct Row {
    std::string label;
    std::function<void()> prepare;
    std::string message;  // empty: read
  };
  // Each row plants one stored file. A non-empty message is the error that both case_index and a
  // commit must give, and an empty one means the read must succeed. Exactly index_limit bytes is
  // read and one byte more is refused, so this limit is inclusive too.
  const Row rows[] = {
      {"not JSON", [&] { write_file(stored, "{\"version\":1,"); }, std::string(cases::index_damaged)},
      {"trailing data", [&] { write_file(stored, R"({"version":1,"records":[]} [])"); }, std::string(cases::index_damaged)},
      {"NUL and data after the value",
       [&] { write_file(stored, R"({"version":1,"records":[]})" + std::string(1, '\0') + "[]"); },
       std::string(cases::index_damaged)},
      {"version 1.0", [&] { write_file(stored, R"({"version":1.0,"records":[]})"); }, std::string(cases::unrecognized_format)},
      {"no records", [&] { write_file(stored, R"({"version":1})"); }, std::string(cases::unrecognized_format)},
      {"fifo", [&] { make_fifo(stored); }, std::string(cases::unrecognized_format)},
      {"64 MiB", [&] { write_file(stored, of_size(cases::index_limit)); }, ""},
      {"64 MiB and a byte", [&] { write_file(stored, of_size(cases::index_limit + 1)); }, std::string(cases::stored_index_too_large)},
  };
  for (const auto& row : rows) {
    // Cleared first, so write_file and make_fifo start from no file.
    fs::remove(stored);
    row.prepare();
    auto before = snapshot(temp.path());
    auto read = cases::case_index(main_page, state, info.token);
    if (row.message.empty()) {
      EXPECT_TRUE(read) << row.label;
      continue;
    }
    ASSERT_FALSE(read) << row.label;
    EXPECT_EQ(read.error(), row.message) << row.label;
    // A commit over an unusable index fails with the same message and does not overwrite it.
    EXPECT_EQ(commit(index(3), 2).error(), row.message) << row.label;
    EXPECT_EQ(snapshot(temp.path()), before) << row.label;
  }
  EXPECT_EQ(read_file(folder / "Sessions/.history/workspace-1.json"), history);
}

TEST_F(CheckpointTest, NewIndexOverTheLimitWhenPretty) {
  auto value = index(1);
  value["pad"] = "";
  // Measures the indented dump with an empty pad. Each 'p' then adds exactly one byte, since it
  // needs no escaping.
  auto size = value.dump(2).size();
  // Makes the two-space dump index_limit + 1 bytes long. The limit is judged on the indented form
  // that would be stored, not the compact one.
  value["pad"] = std::string(cases::index_limit - size + 1, 'p');
  EXPECT_EQ(commit(value, 0).error(), cases::new_index_too_large);
  // One character fewer gives exactly index_limit bytes, which is accepted.
  value["pad"].get_ref<std::string&>().pop_back();
  EXPECT_EQ(commit(value, 0), 1u);
}

TEST_F(CheckpointTest, IndexBehindALinkIsRefused) {
  fs::remove_all(folder / "Sessions");
  fs::create_directory(outside / "Sessions");
  write_file(outside / "Sessions/workspace.brevimark.json", R"({"version":1,"records":[]})");
  // Sessions becomes a link to an outside folder holding a valid index. Both the read and the
  // commit refuse it as traverses_link, and the outside folder is left unchanged.
  fs::create_directory_symlink(outside / "Sessions", folder / "Sessions");
  auto before = snapshot(outside);
  EXPECT_EQ(cases::case_index(main_page, state, info.token).error(), cases::traverses_link);
  EXPECT_EQ(commit(index(1), 0).error(), cases::traverses_link);
  EXPECT_EQ(snapshot(outside), before);
}

TEST_F(CheckpointTest, FailedIndexWriteAfterHistoryKeepsTheOldIndex) {
  ASSERT_EQ(commit(index(1), 0), 1u);
  auto old_index = read_file(folder / "Sessions/workspace.brevimark.json");
  // Fails only the replace whose temporary starts with '.workspace.brevimark.json', which is the
  // new index. Other replaces, such as the history copy, go through.
  base::set_replace_fault_for_testing([](const fs::path& temporary) -> base::Status {
    if (temporary.filename().string().starts_with(".workspace.brevimark.json"))
      return base::fail("No space left on device (os error 28)");
    return {};
  });
  auto failed = commit(index(2), 1);
  // Cleared before any check, so the hook does not outlive this commit.
  base::set_replace_fault_for_testing(nullptr);
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(folder / "Sessions/workspace.brevimark.json"), old_index);
  // The history copy written before the failed replace remains, while the old index and the open
  // revision stay at 1.
  EXPECT_TRUE(fs::exists(folder / "Sessions/.history/workspace-1.json"));
  EXPECT_EQ(cases::open_root(folder, state)->revision, 1u);
  // No file with '.tmp' in its name is left behind in Sessions.
  for (const auto& entry : fs::directory_iterator(folder / "Sessions"))
    EXPECT_FALSE(entry.path().filename().string().find(".tmp") != std::string::npos) << entry.path();
  // The same commit succeeds once the fault is gone, so the failure left nothing in its way.
  EXPECT_EQ(commit(index(2), 1), 2u);
}

// Each revision carries its own payload, so a torn or mixed index shows.
std::string payload(std::uint64_t revision) {
  // The length is 50,000 plus 1,000 per step of revision mod 13, and the fill letter is chosen by
  // revision mod 26. For example, revision 14 gives 51,000 'o' characters.
  return std::string(50'000 + revision % 13 * 1'000, static_cast<char>('a' + revision % 26));
}

// A child commits in a loop and is killed at a random moment, again and
// again; the case always opens afterwards with one whole committed index.
TEST_F(CheckpointTest, KilledWhileCommittingLeavesAWholeIndex) {
  // Closed first, so only the child has the case open while it commits; the parent opens the case
  // after each kill.
  ASSERT_TRUE(cases::case_close(main_page, state, info.token));
  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 random(20240613);
  std::uint64_t committed = 0;
  for (int kill = 0; kill < 30; ++kill) {
    int reports[2];
    // The child writes each revision it has committed into this pipe, so the parent knows the last
    // one it finished.
    ASSERT_EQ(::pipe(reports), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reports[0]);
      // The child has its own CaseState with separate settings, and opens the case as another
      // process would.
      cases::CaseState own(temp / "child-settings");
      auto opened = cases::open_root(folder, own);
      // The exit codes 1, 2 and 3 show, through WEXITSTATUS, which step ended the child by itself.
      if (!opened) ::_exit(1);
      // Starts from the revision left by the previous child and commits without end until it is
      // killed.
      for (std::uint64_t revision = opened->revision;; ++revision) {
        json value = {{"version", 1}, {"caseId", opened->id}, {"revision", revision + 1},
                      {"generation", generation}, {"records", json::array()},
                      {"payload", payload(revision + 1)}};
        if (!cases::case_commit(main_page, own, opened->token, value, revision)) ::_exit(2);
        std::uint64_t done = revision + 1;
        if (::write(reports[1], &done, sizeof done) != sizeof done) ::_exit(3);
      }
    }
    ::close(reports[1]);
    // Once the child has committed, kill it at a random moment of the next commits.
    std::uint64_t reported = committed, done;
    // Blocks until the child reports its first commit, so every kill lands after at least one
    // commit. If the child exits first, the read gets 0 bytes and started stays false.
    bool started = ::read(reports[0], &done, sizeof done) == sizeof done;
    if (started) reported = done;
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20'000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended by itself means an open or a commit failed inside it.
    ASSERT_TRUE(started && WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (::read(reports[0], &done, sizeof done) == sizeof done) reported = done;
    ::close(reports[0]);

    // After draining the pipe, reported holds the last commit the child saw succeed. A commit in
    // flight at the kill may or may not have landed, so the stored revision must be reported or
    // reported + 1, and never torn.
    auto opened = cases::open_root(folder, state);
    ASSERT_TRUE(opened) << opened.error();
    auto stored = cases::case_index(main_page, state, opened->token);
    ASSERT_TRUE(stored) << stored.error();
    // A null index means no commit ever landed; it counts as revision 0.
    std::uint64_t revision = stored->is_null() ? 0 : stored->at("revision").get<std::uint64_t>();
    EXPECT_TRUE(revision == reported || revision == reported + 1) << revision << " vs " << reported;
    EXPECT_EQ(opened->revision, revision);
    if (revision > 0) {
      // The payload must match its revision in both length and letter, so bytes mixed from two
      // revisions fail here.
      EXPECT_EQ(stored->at("payload"), payload(revision));
    }
    ASSERT_TRUE(cases::case_close(main_page, state, opened->token));
    // The next round's child starts from this revision.
    committed = revision;
  }
  // Every round adds at least one commit, because the parent waits for the first report before
  // killing, so 30 rounds give at least 30.
  EXPECT_GE(committed, 30u);
}

}  // namespace
