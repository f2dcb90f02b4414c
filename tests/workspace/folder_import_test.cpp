// Folder import over generated trees: the scan, the grants and the reads.
#include "workspace/folder_import.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <functional>
#include <thread>

#include "base/error.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using namespace folder_import;
using test_support::TempDir;

// Each caller differs from main_page in one field. presentation has another window label.
// elsewhere keeps the main label but has an outside page URL.
const framework::Caller main_page{"main", "brevimark://localhost/index.html", "brevimark://localhost"};
const framework::Caller presentation{"presentation", "brevimark://localhost/index.html", "brevimark://localhost"};
const framework::Caller elsewhere{"main", "https://example.com/", "brevimark://localhost"};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
  return bytes;
}

void write(const fs::path& path, std::string_view bytes) { test_support::write_file(path, bytes); }

// Skipped items by name. Two skipped items with the same name collapse, and the later reason is
// kept.
std::map<std::string, std::string> reasons(const Scan& scan) {
  std::map<std::string, std::string> out;
  for (const auto& s : scan.skipped) out[s.name] = s.reason;
  return out;
}

std::set<std::string> relative_paths(const Scan& scan) {
  std::set<std::string> out;
  for (const auto& e : scan.entries) out.insert(e.relative_path);
  return out;
}

TEST(FolderImportScan, ListsRegularFilesAndSaysWhyOthersAreLeftOut) {
  TempDir outside;
  write(outside / "secret.txt", "outside");
  TempDir dir;
  const fs::path root = dir / "Exhibits";
  fs::create_directories(root / "sub" / "deeper");
  write(root / "a.pdf", "aaaa");
  write(root / ".hidden", "h");
  write(root / "sub" / "b.txt", "bb");
  write(root / "sub" / "deeper" / "c.bin", "ccc");
  // Three symlinks: to a file outside, to a folder outside, and one dangling; plus a named pipe.
  fs::create_symlink(outside / "secret.txt", root / "file-link");
  fs::create_symlink(outside.path(), root / "folder-link");
  fs::create_symlink(root / "missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  // true means descend into sub-folders; the batch test passes false.
  auto scan = gather(root, true);
  ASSERT_TRUE(scan) << scan.error();
  // The hidden file is listed. The pipe appears neither as an entry nor as a skip.
  EXPECT_EQ(relative_paths(*scan), (std::set<std::string>{"Exhibits/a.pdf", "Exhibits/.hidden", "Exhibits/sub/b.txt",
                                                           "Exhibits/sub/deeper/c.bin"}));
  // Links are reported as excluded, except the dangling one, which reports the OS's no-such-file
  // text.
  EXPECT_EQ(reasons(*scan), (std::map<std::string, std::string>{
                                {"file-link", std::string(links_excluded)},
                                {"folder-link", std::string(links_excluded)},
                                {"dangling", base::os_error_text(ENOENT)},
                            }));
  // Depth first: a folder's own files before those of its sub-folders.
  std::vector<std::string> order;
  for (const auto& e : scan->entries) order.push_back(e.relative_path);
  // Index of a path in the scan order, or order.size() if the path is absent.
  auto at = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
  EXPECT_LT(at("Exhibits/a.pdf"), at("Exhibits/sub/b.txt"));
  EXPECT_LT(at("Exhibits/sub/b.txt"), at("Exhibits/sub/deeper/c.bin"));

  // The grant's root is the fully resolved folder, so it matches realpath even when the temp
  // folder's path runs through a link.
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(root.c_str(), resolved), nullptr);
  EXPECT_EQ(scan->grant.root, fs::path(resolved));
  // A fresh grant has file records but no reads open.
  EXPECT_TRUE(scan->grant.reads.empty());
  ASSERT_EQ(scan->grant.files.size(), 4u);
  for (const auto& e : scan->entries) {
    const auto& file = scan->grant.files.at(e.id);
    // Each grant file holds an absolute resolved path: the entry's relative path, minus its
    // leading folder name, joined to the root.
    EXPECT_EQ(fs::path(file.path), fs::path(resolved) / e.relative_path.substr(std::string("Exhibits/").size()));
    EXPECT_EQ(fs::path(file.path).filename().string(), e.name);
    struct stat status;
    ASSERT_EQ(::stat(file.path.c_str(), &status), 0);
    EXPECT_EQ(e.size, static_cast<std::uint64_t>(status.st_size));
    // Size and last_modified agree with stat, converted through modified().
    EXPECT_EQ(e.last_modified, modified(status));
    EXPECT_EQ(file.size, e.size);
    EXPECT_EQ(file.last_modified, e.last_modified);
  }
}

TEST(FolderImportScan, BatchStaysInTheChosenFolderButStillReportsLinks) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  write(dir / "top.pdf", "t");
  write(dir / "sub" / "inner.pdf", "i");
  fs::create_symlink(dir / "top.pdf", dir / "link.pdf");
  // Without descent the sub-folder is left out silently, while the link beside top.pdf is still
  // reported.
  auto scan = gather(dir.path(), false);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->entries.size(), 1u);
  EXPECT_EQ(scan->entries[0].name, "top.pdf");
  EXPECT_EQ(reasons(*scan), (std::map<std::string, std::string>{{"link.pdf", std::string(links_excluded)}}));

  TempDir empty;
  // An empty folder scans to no entries and no skips.
  auto nothing = gather(empty.path(), true);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->entries.empty());
  EXPECT_TRUE(nothing->skipped.empty());
}

TEST(FolderImportScan, TheFolderAtDepth64IsListedAndItsSubFoldersAreNot) {
  TempDir dir;
  fs::path folder = dir.path();
  std::string relative;
  // Builds 64 nested folders named d, and the matching relative path d/d/.../d.
  for (int depth = 1; depth <= 64; ++depth) {
    folder /= "d";
    relative += (relative.empty() ? "d" : "/d");
  }
  // One more folder below depth 64, with a file at each of the two deepest levels.
  fs::create_directories(folder / "d");
  write(folder / "deepest.txt", "x");
  write(folder / "d" / "too-deep.txt", "y");
  auto scan = gather(dir.path(), true);
  ASSERT_TRUE(scan) << scan.error();
  const std::string name = folder_name(scan->grant.root);
  EXPECT_EQ(relative_paths(*scan), (std::set<std::string>{name + "/" + relative + "/deepest.txt"}));
  // The depth-65 folder is skipped with nesting_too_deep and its file never appears. The skip is
  // keyed by the path relative to the chosen folder, without the folder's own name.
  EXPECT_EQ(reasons(*scan), (std::map<std::string, std::string>{{relative + "/d", std::string(nesting_too_deep)}}));
}

TEST(FolderImportScan, AHundredThousandItemsPassAndOneMoreFailsTheScan) {
  TempDir dir;
  // Sub-folders count as items too.
  for (int f = 0; f < 100; ++f) {
    fs::path sub = dir / ("f" + std::to_string(f));
    fs::create_directory(sub);
    for (int i = 0; i < 999; ++i) {
      int fd = ::open((sub / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // 100 folders plus 100 × 999 files is exactly 100,000 items, which passes with 99,900 file
  // entries.
  auto full = gather(dir.path(), true);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->entries.size(), 99'900u);
  // The 100,001st item fails the whole scan, not just that item.
  write(dir / "one-more", "");
  auto over = gather(dir.path(), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), too_many_entries);
}

TEST(FolderImportScan, ChosenPathsThatAreNotFoldersAndTheFileSystemRoot) {
  TempDir dir;
  write(dir / "file", "x");
  // A regular file is refused with choose_a_folder, and a missing path with the OS's no-such-file
  // text.
  EXPECT_EQ(gather(dir / "file", true).error(), choose_a_folder);
  EXPECT_EQ(gather(dir / "missing", true).error(), base::os_error_text(ENOENT));

  // The file-system root, scanned without descent, is reported under the name Documents, and every
  // relative path carries that prefix.
  auto top = gather("/", false);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(folder_name(top->grant.root), "Documents");
  for (const auto& e : top->entries) EXPECT_EQ(e.relative_path.rfind("Documents/", 0), 0u) << e.relative_path;
}

TEST(FolderImportScan, AnItemGoneBetweenTheTwoLooksIsSkippedNotFatal) {
  TempDir dir;
  write(dir / "stays", "s");
  fs::create_symlink(dir / "stays", dir / "goes");
  // The hook runs for each item between the scan's two looks at it. Removing the link there makes
  // the second look fail with ENOENT. That skips the item, and the scan goes on.
  auto scan = gather(dir.path(), true, [](const fs::path& item) {
    if (item.filename() == "goes") fs::remove(item);
  });
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->entries.size(), 1u);
  EXPECT_EQ(scan->entries[0].name, "stays");
  EXPECT_EQ(reasons(*scan), (std::map<std::string, std::string>{{"goes", base::os_error_text(ENOENT)}}));
}

TEST(FolderImportScan, NamesThatAreNotUtf8AreReplaced) {
  TempDir dir;
  // 0xFF never occurs in UTF-8, so it comes back as U+FFFD (bytes EF BF BD) in both the name and
  // the relative path.
  write(dir / "bad\xff.txt", "x");
  auto scan = gather(dir.path(), true);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->entries.size(), 1u);
  EXPECT_EQ(scan->entries[0].name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(scan->entries[0].relative_path, folder_name(scan->grant.root) + "/bad\xEF\xBF\xBD.txt");
}

TEST(FolderImportHelpers, UnderComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool expected;
  } cases[] = {
      {"/a/b", "/a/b/c", true},      {"/a/b", "/a/b/c/d", true}, {"/a/b", "/a/b", false},
      {"/a/b", "/a/bc/d", false},    {"/a/b", "/a", false},      {"/a/b", "/x/b/c", false},
      {"/", "/etc", true},           {"/", "/", false},
  };
  // under is strict and compares whole components. /a/bc/d is not under /a/b, a path is not under
  // itself, and / covers /etc but not itself.
  for (const auto& c : cases) EXPECT_EQ(under(c.root, c.path), c.expected) << c.root << " " << c.path;
}

TEST(FolderImportHelpers, ModifiedIsMillisecondsSince1970) {
  struct Case {
    long long seconds;
    long nanoseconds;
    std::uint64_t expected;
  } cases[] = {
      {0, 0, 0},
      {1'700'000'000, 999'999'999, 1'700'000'000'999},
      {-1, 500'000'000, 0},
      {0x7fffffffffffffffLL, 0, std::numeric_limits<std::uint64_t>::max()},
  };
  // The result is seconds × 1000 plus nanoseconds / 1,000,000, rounded down: 1,700,000,000 s and
  // 999,999,999 ns give 1,700,000,000,999. A time before 1970 gives 0. A seconds value too large
  // saturates at the largest uint64 instead of wrapping.
  for (const auto& c : cases) {
    struct stat status {};
    status.st_mtim.tv_sec = c.seconds;
    status.st_mtim.tv_nsec = c.nanoseconds;
    EXPECT_EQ(modified(status), c.expected) << c.seconds;
  }
}

TEST(FolderImportHelpers, HandlePathIsWhereTheDescriptorPoints) {
  TempDir dir;
  write(dir / "f", "x");
  auto fd = base::UniqueFd::open(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath((dir / "f").c_str(), resolved), nullptr);
  // handle_path reports the resolved path an open descriptor refers to. An invalid descriptor
  // gives cannot_verify.
  EXPECT_EQ(handle_path(fd->get()).value(), fs::path(resolved));
  EXPECT_EQ(handle_path(-1).error(), cannot_verify);
}

// A picked folder with a grant, through the pick itself.
struct Picked {
  FolderImports imports;
  std::string token;
  std::map<std::string, std::string> ids;  // by name
  fs::path root;

  // Takes an injected clock so the test can drive grant idleness.
  explicit Picked(const fs::path& folder, Clock clock = &std::chrono::steady_clock::now)
      : imports(std::move(clock)) {
    pick(folder);
  }

  void pick(const fs::path& folder) {
    auto picked = folder_import_pick(
        main_page, imports, "library", [&](std::string_view, const std::string&) { return std::optional(folder); }, {});
    // Turns a cancel or a failed pick into an exception, so construction fails loudly.
    if (!picked || !*picked) throw std::runtime_error(picked ? "cancelled" : picked.error());
    token = (*picked)->token;
    for (const auto& e : (*picked)->files) ids[e.relative_path.substr(e.relative_path.find('/') + 1)] = e.id;
    root = folder;
  }

  base::Result<std::string> read(const std::string& name, std::uint64_t offset) {
    return folder_import_read(main_page, imports, token, ids.at(name), offset);
  }
};

// The piece hook for one test, taken away however the test ends.
struct SlowDisk {
  // The hook runs as each piece is read. The destructor clears it, so an assertion that leaves the
  // test early cannot pass the hook on to the next test.
  explicit SlowDisk(PieceRead hook) { set_piece_read_for_testing(hook); }
  ~SlowDisk() { set_piece_read_for_testing(nullptr); }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;
};

// Waits (boundedly) until `done` holds.
template <class Done>
bool wait_until(Done done) {
  // Polls every millisecond and gives up after 10 seconds, returning false, so a hook that never
  // runs fails the test instead of hanging it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(FolderImportRead, PiecesOfOneMebibyteThenTheReadEnds) {
  TempDir dir;
  // 2,621,440 bytes is 2.5 MiB: pieces at 0, 1 MiB and 2 MiB, the last only 524,288 bytes.
  const std::string content = pattern(2'621'440);
  write(dir / "big.bin", content);
  write(dir / "empty", "");
  Picked picked(dir.path());

  std::string got;
  for (std::uint64_t offset : {0ull, 1'048'576ull, 2'097'152ull}) {
    auto piece = picked.read("big.bin", offset);
    ASSERT_TRUE(piece) << piece.error();
    got += *piece;
  }
  EXPECT_EQ(got.size(), content.size());
  // Compared as one bool, so a mismatch does not print both 2.5 MiB strings.
  EXPECT_TRUE(got == content);
  // After the last piece the read is gone. Even the exact end offset is told to start over, and a
  // new read at 0 gets a full piece.
  EXPECT_EQ(picked.read("big.bin", 2'621'440).error(), start_from_beginning);
  EXPECT_EQ(picked.read("big.bin", 0)->size(), 1'048'576u);

  // An empty file: one empty piece, and nothing stays open.
  EXPECT_EQ(picked.read("empty", 0).value(), "");
  // A second read at 0 is not already_reading, so the empty file left no read open.
  EXPECT_EQ(picked.read("empty", 0).value(), "");
}

TEST(FolderImportRead, RefusalsOfTheReadTable) {
  TempDir dir;
  write(dir / "a.txt", pattern(3 << 20));
  write(dir / "b.txt", "bbbb");
  Picked picked(dir.path());
  auto& imports = picked.imports;

  // An unknown token means access has ended, and an unknown file id is not in the folder. A
  // presentation caller gets the window message.
  EXPECT_EQ(folder_import_read(main_page, imports, "no-such-token", picked.ids["a.txt"], 0).error(), access_ended);
  EXPECT_EQ(folder_import_read(main_page, imports, picked.token, "no-such-id", 0).error(), not_in_folder);
  EXPECT_EQ(folder_import_read(presentation, imports, picked.token, picked.ids["a.txt"], 0).error(),
            "This action is only available in the Brevimark window.");
  // No read is open yet, so only offset 0 may start one.
  EXPECT_EQ(picked.read("a.txt", 1'048'576).error(), start_from_beginning);

  ASSERT_TRUE(picked.read("a.txt", 0));
  // While a read is open, a new start is already_reading and any offset but the next is
  // unexpected_position. Neither refusal ends the read.
  EXPECT_EQ(picked.read("a.txt", 0).error(), already_reading);
  EXPECT_EQ(picked.read("a.txt", 5).error(), unexpected_position);
  // The read goes on at its position.
  ASSERT_TRUE(picked.read("a.txt", 1'048'576));
  ASSERT_TRUE(folder_import_abort_read(main_page, imports, picked.token, picked.ids["a.txt"]));
  // Aborting forgets the read: the next offset is refused, and offset 0 starts anew.
  EXPECT_EQ(picked.read("a.txt", 2'097'152).error(), start_from_beginning);
  EXPECT_TRUE(picked.read("a.txt", 0));

  // Close and abort: main only; names that match nothing are no error;
  // closing ends the grant and its reads.
  EXPECT_EQ(folder_import_close(presentation, imports, picked.token).error(), main_only);
  EXPECT_EQ(folder_import_abort_read(presentation, imports, picked.token, picked.ids["a.txt"]).error(), main_only);
  EXPECT_TRUE(folder_import_abort_read(main_page, imports, "nothing", "nothing"));
  EXPECT_TRUE(folder_import_abort_read(main_page, imports, picked.token, "nothing"));
  EXPECT_TRUE(folder_import_close(main_page, imports, "nothing"));
  ASSERT_TRUE(folder_import_close(main_page, imports, picked.token));
  EXPECT_EQ(picked.read("a.txt", 1'048'576).error(), access_ended);
  EXPECT_EQ(picked.read("b.txt", 0).error(), access_ended);
}

// A piece on its way from a slow disk (a second, here) holds no lock that
// the UI thread's close and abort take: both answer meanwhile, and the
// read they ended goes no further.
TEST(FolderImportRead, ASlowPieceDoesNotHoldUpCloseOrAbort) {
  TempDir dir;
  write(dir / "a.txt", pattern(3 << 20));
  write(dir / "b.txt", pattern(3 << 20));
  Picked picked(dir.path());
  auto& imports = picked.imports;
  // Static so the captureless hook can reach them. begun counts pieces entering the hook, and
  // ended counts those leaving its 1 s sleep.
  static std::atomic<int> begun{0}, ended{0};
  SlowDisk slow([] {
    ++begun;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ++ended;
  });
  struct Row {
    const char* name;
    std::function<base::Status()> end;
  };
  const Row rows[] = {
      {"a.txt", [&] { return folder_import_abort_read(main_page, imports, picked.token, picked.ids["a.txt"]); }},
      {"b.txt", [&] { return folder_import_close(main_page, imports, picked.token); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, since both rows share the counters.
    begun = ended = 0;
    base::Result<std::string> piece = base::fail("not read");
    std::thread reading([&] { piece = picked.read(row.name, 0); });
    // Waits until the reader is inside its slow piece before ending the read.
    ASSERT_TRUE(wait_until([] { return begun > 0; })) << "no piece set out";
    base::Status ended_read = row.end();
    // Still 0 means the abort or close returned while the piece was asleep.
    const int ended_by_then = ended;
    reading.join();
    EXPECT_EQ(ended_by_then, 0) << "the UI thread's command waited for the piece";
    EXPECT_TRUE(ended_read);
    ASSERT_TRUE(piece) << piece.error();
    // The piece already under way completes with 1 MiB, but the next offset is refused because the
    // read was ended.
    EXPECT_EQ(piece->size(), 1u << 20);
    EXPECT_FALSE(picked.read(row.name, 1 << 20));
  }
}

// A piece sent ahead of its turn, while the first piece is still opening
// the file, is refused as out of place and the read goes on; it must not
// end the read the first piece is starting.
TEST(FolderImportRead, APieceAheadOfTheFirstOnesOpeningKeepsTheRead) {
  TempDir dir;
  write(dir / "a.txt", pattern(2 << 20));
  Picked picked(dir.path());
  // Statics for the captureless hook. calls counts pieces, and go_on releases the first one; so
  // does the passing of 10 s.
  static std::atomic<int> calls{0};
  static std::atomic<bool> go_on{false};
  SlowDisk slow([] {
    // calls++ yields the old count, so only the call that saw 0 waits.
    if (calls++ > 0) return;  // only the first piece waits
    for (auto until = std::chrono::steady_clock::now() + 10s; !go_on && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  });
  base::Result<std::string> first = base::fail("not read");
  std::thread starting([&] { first = picked.read("a.txt", 0); });
  ASSERT_TRUE(wait_until([] { return calls > 0; }));
  // Sent while the first piece is held inside its opening, and refused as unexpected_position.
  auto early = picked.read("a.txt", 1 << 20);
  go_on = true;
  starting.join();
  EXPECT_EQ(early.error(), unexpected_position);
  ASSERT_TRUE(first) << first.error();
  // The first read survived the early piece and goes on at 1 MiB.
  auto next = picked.read("a.txt", 1 << 20);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->size(), 1u << 20);
}

TEST(FolderImportRead, FilesChangedAfterTheScanAreRefused) {
  TempDir outside;
  write(outside / "other.txt", "other!");
  fs::create_directory(outside / "sub");
  write(outside / "sub" / "in-sub.txt", "abc");
  TempDir dir;
  fs::create_directory(dir / "sub");
  for (auto name : {"grown", "touched", "link", "fifo", "gone", "shrinks"}) write(dir / name, pattern(2 << 20));
  write(dir / "sub" / "in-sub.txt", "abc");
  Picked picked(dir.path());

  // Each file is now altered in a way the read must detect.
  write(dir / "grown", pattern((2 << 20) + 1));
  // Leaves the access time alone and sets the modification time to 1,000,000 s after 1970. That
  // changes modified() without changing the size.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "touched").c_str(), times, 0), 0);
  fs::remove(dir / "link");
  fs::create_symlink(outside / "other.txt", dir / "link");
  fs::remove(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::remove(dir / "gone");
  fs::remove_all(dir / "sub");
  fs::create_symlink(outside / "sub", dir / "sub");

  EXPECT_EQ(picked.read("grown", 0).error(), file_changed);
  EXPECT_EQ(picked.read("touched", 0).error(), file_changed);
  EXPECT_EQ(picked.read("link", 0).error(), moved_outside);
  EXPECT_EQ(picked.read("fifo", 0).error(), file_changed);  // and does not wait for a writer
  EXPECT_EQ(picked.read("gone", 0).error(), base::os_error_text(ENOENT));
  // A sub-folder swapped for a link to an outside folder of the same layout is refused as outside,
  // even though the file at that path has the same content.
  EXPECT_EQ(picked.read("sub/in-sub.txt", 0).error(), moved_outside);

  // Shrinking during a read fails the piece and forgets the read.
  ASSERT_TRUE(picked.read("shrinks", 0));
  // Cut to 1 MiB after the first piece, so the piece at 1 MiB finds no bytes left.
  ASSERT_EQ(::truncate((dir / "shrinks").c_str(), 1 << 20), 0);
  EXPECT_EQ(picked.read("shrinks", 1 << 20).error(), ended_early);
  // The failed piece also forgot the read.
  EXPECT_EQ(picked.read("shrinks", 1 << 20).error(), start_from_beginning);
  // No failed first piece left a read behind.
  auto grants = picked.imports.grants.lock();
  ASSERT_TRUE(grants);
  EXPECT_TRUE((*grants)->at(picked.token).reads.empty());
}

TEST(FolderImportPick, PurposesTitlesAndTheCallerGate) {
  TempDir dir;
  write(dir / "f", "x");
  FolderImports imports;
  std::vector<std::pair<std::string, std::string>> shown;
  // Records each panel's title and parent window, and answers with the temp folder.
  FolderPanel panel = [&](std::string_view title, const std::string& parent) {
    shown.emplace_back(std::string(title), parent);
    return base::Result<std::optional<fs::path>>(std::optional(dir.path()));
  };
  // Four purposes, each with its own title, all parented to main. Each grant is closed, so the
  // eight-grant cap never gets in the way.
  for (auto [purpose, title] : {std::pair{"batch", "Choose a folder of exhibit PDFs"},
                                {"scribeloom", "Choose documents for Scribeloom"},
                                {"library", "Add a folder of case exhibits"},
                                {"open", "Open a folder of documents"}}) {
    shown.clear();
    auto picked = folder_import_pick(main_page, imports, purpose, panel, {});
    ASSERT_TRUE(picked && *picked) << purpose;
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{title, "main"}));
    ASSERT_TRUE(folder_import_close(main_page, imports, (*picked)->token));
  }
  shown.clear();
  // Purposes are case-sensitive.
  EXPECT_EQ(folder_import_pick(main_page, imports, "Batch", panel, {}).error(), invalid_operation);
  // The gate comes before the purpose and before any panel.
  EXPECT_EQ(folder_import_pick(presentation, imports, "nonsense", panel, {}).error(),
            "This action is only available in the Brevimark window.");
  EXPECT_TRUE(shown.empty());

  // After the panel the gate runs again, for a cancel too.
  FolderPanel cancel = [](std::string_view, const std::string&) {
    return base::Result<std::optional<fs::path>>(std::nullopt);
  };
  // The last argument supplies the caller as it is after the panel. A cancel seen from main is a
  // success with no selection.
  auto cancelled = folder_import_pick(main_page, imports, "open", cancel, [] { return main_page; });
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // Seen from elsewhere after the panel, both a cancel and a chosen folder are refused.
  EXPECT_EQ(folder_import_pick(main_page, imports, "open", cancel, [] { return elsewhere; }).error(),
            "This action is only available in the Brevimark window.");
  EXPECT_EQ(folder_import_pick(main_page, imports, "open", panel, [] { return elsewhere; }).error(),
            "This action is only available in the Brevimark window.");
  FolderPanel broken = [](std::string_view, const std::string&) {
    return base::Result<std::optional<fs::path>>(base::fail("panel failed"));
  };
  // A failing panel's error comes back unchanged.
  EXPECT_EQ(folder_import_pick(main_page, imports, "open", broken, {}).error(), "panel failed");
  auto grants = imports.grants.lock();
  ASSERT_TRUE(grants);
  // None of the refused, cancelled or failed picks left a grant behind.
  EXPECT_TRUE((*grants)->empty());
}

TEST(FolderImportPick, ASecondPickWhileThePanelIsOpenIsRefusedAtOnce) {
  TempDir dir;
  FolderImports imports;
  std::promise<void> shown, answer;
  auto answered = answer.get_future().share();
  // The first pick's panel signals that it is showing, then blocks until the test answers.
  auto first = std::async(std::launch::async, [&] {
    return folder_import_pick(main_page, imports, "open",
                              [&](std::string_view, const std::string&) {
                                shown.set_value();
                                answered.wait();
                                return base::Result<std::optional<fs::path>>(std::optional(dir.path()));
                              },
                              {});
  });
  shown.get_future().wait();
  bool second_panel = false;
  // While that panel is up, a second pick is refused with picker_open before showing its own
  // panel.
  auto second = folder_import_pick(main_page, imports, "open",
                                   [&](std::string_view, const std::string&) {
                                     second_panel = true;
                                     return base::Result<std::optional<fs::path>>(std::nullopt);
                                   },
                                   {});
  answer.set_value();
  EXPECT_EQ(second.error(), picker_open);
  EXPECT_FALSE(second_panel);
  auto done = first.get();
  ASSERT_TRUE(done && *done);
  // Released after the pick: the next one goes ahead.
  EXPECT_TRUE(folder_import_pick(main_page, imports, "open",
                                 [](std::string_view, const std::string&) {
                                   return base::Result<std::optional<fs::path>>(std::nullopt);
                                 },
                                 {}));
}

TEST(FolderImportPick, EightGrantsAtOnceAndTheIdleLapse) {
  TempDir dir;
  write(dir / "f", "x");
  // Shared, so every copy of the clock lambda sees each change. The clock starts at hour 1000 and
  // moves an hour per pick, so held[i] dates from hour 1000 + i.
  auto now = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1000));
  FolderImports imports([now] { return *now; });
  int panels = 0;
  FolderPanel panel = [&](std::string_view, const std::string&) {
    ++panels;
    return base::Result<std::optional<fs::path>>(std::optional(dir.path()));
  };
  std::vector<Selection> held;
  for (int i = 0; i < 8; ++i) {
    auto picked = folder_import_pick(main_page, imports, "open", panel, {});
    ASSERT_TRUE(picked && *picked) << i;
    held.push_back(**picked);
    *now += std::chrono::hours(1);
  }
  // The ninth shows the panel, scans, and is refused; nothing is kept.
  EXPECT_EQ(folder_import_pick(main_page, imports, "open", panel, {}).error(), too_many_grants);
  // Nine panels, because the cap is checked only after the panel and the scan.
  EXPECT_EQ(panels, 9);
  EXPECT_EQ((*imports.grants.lock())->size(), 8u);

  // A grant idle for 24 hours stays usable until a pick, and a read makes
  // it fresh again; at the pick, those idle 24 hours or more go.
  *now = TimePoint{} + std::chrono::hours(1000 + 24);
  const auto file_of = [](const Selection& s) { return s.files.at(0).id; };
  // held[0], from hour 1000, is exactly 24 h idle yet still reads, and that read makes it fresh at
  // hour 1024.
  EXPECT_TRUE(folder_import_read(main_page, imports, held[0].token, file_of(held[0]), 0));
  *now = TimePoint{} + std::chrono::hours(1000 + 26);  // held[1] idle 25 h, held[2] 24 h, held[3] 23 h
  // At hour 1026 the pick drops held[1] (25 h idle) and held[2] (24 h), and keeps held[3] (23 h)
  // and held[0] (2 h). The cap then allows it, giving 8 − 2 + 1 = 7 grants.
  auto picked = folder_import_pick(main_page, imports, "open", panel, {});
  ASSERT_TRUE(picked && *picked) << (picked ? "" : picked.error());
  EXPECT_EQ(folder_import_read(main_page, imports, held[1].token, file_of(held[1]), 0).error(), access_ended);
  EXPECT_EQ(folder_import_read(main_page, imports, held[2].token, file_of(held[2]), 0).error(), access_ended);
  EXPECT_TRUE(folder_import_read(main_page, imports, held[3].token, file_of(held[3]), 0));
  EXPECT_TRUE(folder_import_read(main_page, imports, held[0].token, file_of(held[0]), 0));
  EXPECT_EQ((*imports.grants.lock())->size(), 7u);
}

TEST(FolderImportJson, SelectionKeysInTheirOrder) {
  Selection s{"t", "Docs", {{"i", "n", "Docs/n", 3, 4}}, {{"x", "why"}}};
  // Keys come out in declaration order with camelCase names: token, name, files, skipped, and for
  // each file id, name, relativePath, size, lastModified.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"token":"t","name":"Docs","files":[{"id":"i","name":"n","relativePath":"Docs/n","size":3,)"
            R"("lastModified":4}],"skipped":[{"name":"x","reason":"why"}]})");
}

}  // namespace
