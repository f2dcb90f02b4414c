/*
 * Tests the case-folder commands against real temporary folders: the caller guard that each
 * command consults first, creating a case with its subfolders, lock file and manifest, and the
 * checks made on opening (manifest size and kind, lock-file location, the index's case id and
 * revision). It also covers openings that race within this process and against a lock held by a
 * forked process, closing a case and its uploads, and that refused operations leave a disk
 * snapshot unchanged.
 */
#include "cases/case_folder.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_fixture.hpp"
#include "base/uuid.hpp"
#include "cases/case_instance.hpp"
#include "cases/checkpoint.hpp"
#include "cases/recents.hpp"
#include "framework/caller_guard.hpp"
#include "support/folder_flush.hpp"
#include "support/fuse_mount.hpp"

namespace {

using namespace case_test;
using test_support::read_file;
using test_support::write_file;

// The text an absent manifest's error carries, as the OS reports a missing file.
const std::string os_not_found = "No such file or directory (os error 2)";

TEST(CaseGuard, OnlyTheMainWindowOnTheInterfaceOrigin) {
  // Only a window named exactly main on the interface scheme with host localhost, no port and no
  // user info passes; changing the window's case, the scheme, port, user or host each refuses.
  const std::pair<framework::Caller, bool> rows[] = {
      {{"main", "brevimark://localhost/index.html", {}}, true},
      {{"main", "brevimark://localhost/", {}}, true},
      {{"presentation", "brevimark://localhost/index.html", {}}, false},
      {{"Main", "brevimark://localhost/index.html", {}}, false},
      {{"main", "", {}}, false},
      {{"main", "https://localhost/index.html", {}}, false},
      {{"main", "brevimark://localhost:8080/", {}}, false},
      {{"main", "brevimark://user@localhost/", {}}, false},
      {{"main", "brevimark://evil.example/", {}}, false},
  };
  for (const auto& [caller, ok] : rows) {
    auto result = framework::guard(caller);
    EXPECT_EQ(bool(result), ok) << caller.window << " " << caller.url;
    // Every refusal carries the same message, whichever part of the caller failed.
    if (!result) {
      EXPECT_EQ(result.error(), framework::caller_refused);
    }
  }
}

using CaseFolderTest = CaseFixture;

TEST_F(CaseFolderTest, EveryCommandChecksItsCallerFirst) {
  auto info = create();
  // Taken after creating, so any disk change made by a refused command shows in the comparison
  // below.
  auto before = snapshot(temp.path());
  const framework::Caller other{"presentation", "brevimark://localhost/index.html", {}};
  bool asked = false;
  // The picker records whether it was called, so a refused pick or open must fail before asking
  // for a folder.
  cases::FolderPicker picker = [&](std::string_view) -> base::Result<std::optional<fs::path>> {
    asked = true;
    return parent;
  };
  std::vector<std::string> errors;
  errors.push_back(cases::case_pick_parent(other, state, picker).error());
  errors.push_back(cases::case_create(other, state, "token", "New").error());
  errors.push_back(cases::case_open(other, state, std::nullopt, picker).error());
  errors.push_back(cases::case_close(other, state, info.token).error());
  errors.push_back(cases::case_recent(other, state).error());
  errors.push_back(cases::case_index(other, state, info.token).error());
  errors.push_back(cases::case_commit(other, state, info.token, nlohmann::json::object(), 0).error());
  for (const auto& error : errors) EXPECT_EQ(error, framework::caller_refused);
  EXPECT_FALSE(asked);
  EXPECT_EQ(snapshot(temp.path()), before);
  // The refused close must not have closed the case: the main page can still read its index.
  EXPECT_TRUE(cases::case_index(main_page, state, info.token));  // still open
}

TEST_F(CaseFolderTest, CreateMakesTheLayoutAndOpensTheCase) {
  auto info = create("Smith v. Jones");
  auto folder = parent / "Smith v. Jones";
  EXPECT_EQ(info.name, "Smith v. Jones");
  EXPECT_EQ(info.path, folder.string());
  // 36 characters is the hyphenated UUID length.
  EXPECT_EQ(info.token.size(), 36u);
  EXPECT_EQ(info.revision, 0u);
  for (auto sub : cases::case_folders) EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
  EXPECT_TRUE(fs::is_regular_file(folder / ".brevimark/case.lock"));
  // The manifest on disk keeps path and token empty while the answered info carries both; only id,
  // name and revision are stored.
  EXPECT_EQ(read_file(folder / "case.brevimark.json"),
            "{\n  \"id\": \"" + info.id +
                "\",\n  \"name\": \"Smith v. Jones\",\n  \"path\": \"\",\n  \"token\": \"\",\n"
                "  \"revision\": 0\n}");

  auto recent = cases::case_recent(main_page, state);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  // The recent list stores the info without its token, which is valid only while the case stays
  // open.
  auto stored = info;
  stored.token = "";
  EXPECT_EQ(recent->front(), stored);
  // Serialising the info keeps the field order id, name, path, token, revision.
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"id":")" + info.id + R"(","name":"Smith v. Jones","path":")" + info.path +
                R"(","token":")" + info.token + R"(","revision":0})");
}

TEST_F(CaseFolderTest, CreateRefusesBadNamesAndParentsWithoutTouchingDisk) {
  auto token = parent_token();
  fs::create_directory(parent / "Existing");
  write_file(parent / "Existing" / "keep.txt", "mine");
  auto before = snapshot(temp.path());
  // Names over 120 characters, a reserved device name, a trailing dot, a leading space, a slash, a
  // colon and the empty name are refused as names; an existing folder is refused by the creation
  // itself, with the OS error appended.
  const std::pair<std::string, std::string> rows[] = {
      {std::string(121, 'n'), std::string(cases::invalid_case_name)},
      {"con.txt", std::string(cases::invalid_case_name)},
      {"Memo.", std::string(cases::invalid_case_name)},
      {" Memo", std::string(cases::invalid_case_name)},
      {"a/b", std::string(cases::invalid_case_name)},
      {"a:b", std::string(cases::invalid_case_name)},
      {"", std::string(cases::invalid_case_name)},
      {"Existing", std::string(cases::cannot_create_folder) + "File exists (os error 17)"},
  };
  for (const auto& [name, message] : rows) {
    auto result = cases::case_create(main_page, state, token, name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), message) << name;
  }
  // A token never answered by case_pick_parent is refused as no_parent.
  auto unknown = cases::case_create(main_page, state, "no-such-token", "Fine");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), cases::no_parent);
  // No refusal made or changed anything, and Existing/keep.txt is untouched.
  EXPECT_EQ(snapshot(temp.path()), before);

  // One parent token serves several creations; 120 characters are fine.
  EXPECT_TRUE(cases::case_create(main_page, state, token, std::string(120, 'n')));
  EXPECT_TRUE(cases::case_create(main_page, state, token, "Second"));
}

// A new case is made whole beside its name, flushed, named and flushed
// into the parent; a file system that cannot flush folders is fine. A
// creation whose flush fails leaves nothing behind, so the next attempt at
// the same name can succeed.
TEST_F(CaseFolderTest, ACreationThatFailsToFlushLeavesNothing) {
  auto token = parent_token();
  const std::string io_error = "Input/output error (os error 5)";
  const struct {
    const char* name;
    test_support::Flushed flushed;  // the parent's flush, or that of the new folder in it
    std::string error;
  } rows[] = {
      {"Parent fails", test_support::Flushed::folder, std::string(cases::cannot_create_folder) + io_error},
      {"Case fails", test_support::Flushed::inside, io_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto before = snapshot(parent);
    {
      // The fault fails the chosen flush with EIO only until this block ends; hits() proves the
      // creation really reached a flush.
      test_support::FolderFlushFault fault(parent, EIO, row.flushed);
      auto refused = cases::case_create(main_page, state, token, row.name);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), row.error);
      EXPECT_GT(fault.hits(), 0);
    }
    // A failed flush must undo everything, so the same name is free for the retry just below.
    EXPECT_EQ(snapshot(parent), before);
    auto again = cases::case_create(main_page, state, token, row.name);
    EXPECT_TRUE(again) << again.error();

    // This fault lives to the end of the iteration, so the next row's snapshot is taken with no
    // fault active.
    test_support::FolderFlushFault unflushable(parent, EINVAL, row.flushed);
    auto made = cases::case_create(main_page, state, token, std::string(row.name) + ", unflushable");
    EXPECT_TRUE(made) << made.error();
  }
}

// bindfs, as NFS, cannot rename without replacing (EINVAL): the case is
// still made and named there, and nothing else is left in the parent.
TEST_F(CaseFolderTest, CreatesWhereRenamesCannotRefuseToReplace) {
  fs::create_directory(parent / "Existing");
  write_file(parent / "Existing" / "keep.txt", "mine");
  fs::create_directory(temp / "shown");
  // The picked parent is the mounted view, so creation goes through the mount while the checks
  // below read the real folder.
  test_support::FuseMount shown(parent, temp / "shown");
  auto picked = cases::case_pick_parent(main_page, state, picks(shown.path()));
  ASSERT_TRUE(picked && *picked);
  auto made = cases::case_create(main_page, state, (*picked)->token, "Doe");
  ASSERT_TRUE(made) << made.error();
  for (auto sub : cases::case_folders) EXPECT_TRUE(fs::is_directory(parent / "Doe" / sub)) << sub;
  // Reading the manifest from the real folder shows the case written through the mount is the one
  // answered.
  EXPECT_EQ(cases::read_manifest(cases::open_folder(parent / "Doe")->get())->id, made->id);
  EXPECT_TRUE(cases::case_close(main_page, state, made->token));

  // Both an existing case and a plain folder are refused as already existing, and the plain
  // folder's content survives.
  for (const char* name : {"Doe", "Existing"}) {
    auto refused = cases::case_create(main_page, state, (*picked)->token, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::string(cases::cannot_create_folder) + "File exists (os error 17)");
  }
  EXPECT_EQ(read_file(parent / "Existing" / "keep.txt"), "mine");
  // Only the two folders remain: creation leaves no temporary sibling in the parent.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(parent)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Doe", "Existing"}));
}

TEST_F(CaseFolderTest, ManifestRules) {
  auto folder = closed_case();
  auto manifest = folder / "case.brevimark.json";
  const std::string good_id = "6f1c2c0e-8a3b-4d6e-9f00-1234567890ab";
  const std::string good = R"({"id":")" + good_id + R"(","name":"N","path":"","token":"","revision":0})";
  // padded(n) appends spaces up to exactly n bytes; whitespace keeps the JSON valid, so only the
  // size decides the outcome.
  auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  write_file(outside / "real.json", good);

  struct Row {
    std::string label;
    std::function<void()> prepare;
    std::string message;  // empty: opens
  };
  // 65,536 bytes is the largest manifest accepted. A link, even to a valid file, a dangling link,
  // a fifo and a folder are all refused as invalid_manifest; token and revision are optional, and
  // an id must be a parseable UUID in any accepted spelling.
  const Row rows[] = {
      {"65,536 bytes", [&] { write_file(manifest, padded(65'536)); }, ""},
      {"65,537 bytes", [&] { write_file(manifest, padded(65'537)); }, std::string(cases::invalid_manifest_size)},
      {"link", [&] { fs::create_symlink(outside / "real.json", manifest); }, std::string(cases::invalid_manifest)},
      {"dangling link", [&] { fs::create_symlink(outside / "none.json", manifest); }, std::string(cases::invalid_manifest)},
      {"fifo", [&] { make_fifo(manifest); }, std::string(cases::invalid_manifest)},
      {"folder", [&] { fs::create_directory(manifest); }, std::string(cases::invalid_manifest)},
      {"missing", [] {}, os_not_found},
      {"no token or revision", [&] { write_file(manifest, R"({"id":")" + good_id + R"(","name":"N","path":"x"})"); }, ""},
      {"braced upper case id", [&] { write_file(manifest, R"({"id":"{6F1C2C0E-8A3B-4D6E-9F00-1234567890AB}","name":"N","path":""})"); }, ""},
      {"no id", [&] { write_file(manifest, R"({"name":"N","path":""})"); }, "missing field `id`"},
      {"bad id", [&] { write_file(manifest, R"({"id":"case-1","name":"N","path":""})"); }, std::string(cases::invalid_case_id)},
  };
  for (const auto& row : rows) {
    // remove_all clears whatever the previous row left, be it file, link, fifo or folder.
    fs::remove_all(manifest);
    row.prepare();
    // Taken after prepare so only open_root's own effects are compared.
    auto before = snapshot(temp.path());
    auto opened = cases::open_root(folder, state);
    if (row.message.empty()) {
      ASSERT_TRUE(opened) << row.label << ": " << opened.error();
      EXPECT_EQ(opened->name, "N");
      EXPECT_EQ(opened->path, folder.string());
      // Each accepted row is closed again so the next row opens a closed case.
      ASSERT_TRUE(cases::case_close(main_page, state, opened->token));
    } else {
      ASSERT_FALSE(opened) << row.label;
      EXPECT_EQ(opened.error(), row.message) << row.label;
      EXPECT_EQ(snapshot(temp.path()), before) << row.label;
    }
  }
  // The id is answered as written, not normalised.
  write_file(manifest, R"({"id":"{6F1C2C0E-8A3B-4D6E-9F00-1234567890AB}","name":"N","path":""})");
  EXPECT_EQ(cases::open_root(folder, state)->id, "{6F1C2C0E-8A3B-4D6E-9F00-1234567890AB}");
  // Trailing data is the reader's error.
  auto trailing = closed_case("Trailing");
  write_file(trailing / "case.brevimark.json", good + " x");
  auto refused = cases::open_root(trailing, state);
  ASSERT_FALSE(refused);
  // The message comes from the JSON parser, so only its phrase is checked.
  EXPECT_NE(refused.error().find("parse error"), std::string::npos) << refused.error();
}

TEST_F(CaseFolderTest, LockFileNeverLeavesTheCaseFolder) {
  auto folder = closed_case();
  fs::remove_all(folder / ".brevimark");

  // The hidden folder replaced by a link to a folder outside is refused as traversing a link.
  fs::create_directory_symlink(outside, folder / ".brevimark");
  auto linked = cases::open_root(folder, state);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), cases::traverses_link);
  fs::remove(folder / ".brevimark");

  fs::create_directory(folder / ".brevimark");
  // A dangling link in place of the lock file is refused too, and nothing is created at its
  // target.
  fs::create_symlink(outside / "planted.lock", folder / ".brevimark/case.lock");
  auto dangling = cases::open_root(folder, state);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), cases::traverses_link);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(folder / ".brevimark/case.lock");

  // A fifo in place of the lock file is not waited on but answered as lock_unavailable.
  make_fifo(folder / ".brevimark/case.lock");
  auto fifo = cases::open_root(folder, state);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), cases::lock_unavailable);
  fs::remove_all(folder / ".brevimark");

  // A case folder without its hidden folder gets it back on open.
  auto opened = cases::open_root(folder, state);
  ASSERT_TRUE(opened) << opened.error();
  // The lock file is recreated as a regular file.
  EXPECT_TRUE(fs::is_regular_file(folder / ".brevimark/case.lock"));
}

TEST_F(CaseFolderTest, AnIndexOfAnotherCaseKeepsTheCaseClosed) {
  auto folder = closed_case();
  auto index = folder / "Sessions/workspace.brevimark.json";
  auto id = cases::read_manifest(cases::open_folder(folder)->get())->id;
  // One index names another case; the others carry a revision that is not a whole non-negative
  // number (1.0, -1 or none), and all are treated as another case's index.
  const std::pair<std::string, std::string> rows[] = {
      {"other case", R"({"version":1,"records":[],"caseId":"x","revision":3})"},
      {"revision 1.0", R"({"version":1,"records":[],"caseId":")" + id + R"(","revision":1.0})"},
      {"revision -1", R"({"version":1,"records":[],"caseId":")" + id + R"(","revision":-1})"},
      {"no revision", R"({"version":1,"records":[],"caseId":")" + id + R"("})"},
  };
  for (const auto& [label, text] : rows) {
    write_file(index, text);
    auto before = snapshot(temp.path());
    auto opened = cases::open_root(folder, state);
    ASSERT_FALSE(opened) << label;
    EXPECT_EQ(opened.error(), cases::other_case_index) << label;
    EXPECT_EQ(snapshot(temp.path()), before) << label;
  }
  // A matching id with a whole revision opens, and the case takes that revision.
  write_file(index, R"({"version":1,"records":[],"caseId":")" + id + R"(","revision":7})");
  auto opened = cases::open_root(folder, state);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->revision, 7u);
}

TEST_F(CaseFolderTest, OpeningAnOpenCaseAnswersItAsItIs) {
  auto info = create();
  auto recents_file = data / "case-recents.v1.json";
  // Removing the recent list first shows whether the second opening writes it.
  fs::remove(recents_file);
  auto again = cases::open_root(parent / "Smith v. Jones", state);
  ASSERT_TRUE(again);
  // The same info, token included: opening an open case makes no new session.
  EXPECT_EQ(*again, info);
  EXPECT_FALSE(fs::exists(recents_file));  // nothing remembered
}

// Two openings of one folder at once take turns, whichever commands they
// come from: the later one finds the case open here and answers its token.
// The second opening starts while the first holds the case lock.
TEST_F(CaseFolderTest, TwoOpeningsOfOneFolderAtOnceAnswerOneToken) {
  auto folder = closed_case();
  cases::InstanceState instance;
  using Opening = std::function<base::Result<cases::CaseInfo>()>;
  // opened turns case_open's optional answer into a plain result, mapping a cancelled pick to an
  // error.
  auto opened = [](base::Result<std::optional<cases::CaseInfo>> info) -> base::Result<cases::CaseInfo> {
    if (!info) return base::fail(info.error());
    if (!*info) return base::fail("nothing chosen");
    return **info;
  };
  // Opens by recent path; its picker points at outside, which is not a case, so any fallback to
  // picking would fail.
  const Opening recent = [&] { return opened(cases::case_open(main_page, state, folder.string(), picks(outside))); };
  // Reaches the folder only through the picker.
  const Opening panel = [&] { return opened(cases::case_open(main_page, state, std::nullopt, picks(folder))); };
  // A request forwarded by a second launch, claimed by the page.
  const Opening forwarded = [&]() -> base::Result<cases::CaseInfo> {
    // The request is queued on this instance, then claimed by id; the access opens the root here
    // and answers the info as JSON.
    cases::LaunchRequest request{base::new_uuid_text(), folder.string(), std::nullopt};
    if (!cases::enqueue(instance, request)) return base::fail("not queued");
    case_instance::CaseAccess access{framework::guard, [&](const fs::path& path) -> base::Result<nlohmann::ordered_json> {
                                       auto info = cases::open_root(path, state);
                                       if (!info) return base::fail(info.error());
                                       return nlohmann::ordered_json(*info);
                                     }};
    auto answer = case_instance::case_open_request(main_page, instance, access, request.id);
    if (!answer) return base::fail(answer.error());
    // The info comes back under the answer's info field and is turned into a CaseInfo again.
    return cases::case_info_from_json(answer->at("info"));
  };
  const struct {
    const char* label;
    const Opening& first;
    const Opening& second;
  } rows[] = {
      {"recent case twice", recent, recent},
      {"recent case and forwarded request", recent, forwarded},
      {"forwarded request and panel", forwarded, panel},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    base::Result<cases::CaseInfo> first = base::fail("not asked"), second = base::fail("not asked");
    // The first opening's recent-list write is slowed by 300 ms under the case lock; the second
    // starts then and must wait, then find the case already open.
    while_replacing(std::chrono::milliseconds(300), [&] { first = row.first(); }, [&] { second = row.second(); });
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(second) << second.error();
    if (second) {
      // Both answers must match exactly, token included.
      EXPECT_EQ(*second, *first);
    }
    // Exactly one case is registered open, whichever way it was reached.
    EXPECT_EQ((*state.open.lock())->size(), 1u);
    // Closing after each row lets the next row's first opening start from a closed case.
    ASSERT_TRUE(cases::case_close(main_page, state, first->token));
  }
}

TEST_F(CaseFolderTest, OpenByPathOnlyForRecentCases) {
  auto folder = closed_case();
  bool asked = false;
  cases::FolderPicker picker = [&](std::string_view) -> base::Result<std::optional<fs::path>> {
    asked = true;
    return std::nullopt;
  };
  // A trailing-slash spelling of a recent folder is refused like a folder never opened, so the
  // path must match the recent entry exactly.
  for (auto path : {folder.string() + "/", (parent / "Other").string()}) {
    auto refused = cases::case_open(main_page, state, path, picker);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), cases::not_recent);
  }
  auto opened = cases::case_open(main_page, state, folder.string(), picker);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->path, folder.string());
  // Opening by a recent path never asks the picker.
  EXPECT_FALSE(asked);

  auto cancelled = cases::case_open(main_page, state, std::nullopt, picker);
  ASSERT_TRUE(cancelled);
  // A cancelled pick is success with no case, not an error.
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(asked);
  auto failed = cases::case_open(main_page, state, std::nullopt,
                                 [](std::string_view) -> base::Result<std::optional<fs::path>> {
                                   return base::fail("panel task failed");
                                 });
  // A picker failure passes through with its own message.
  EXPECT_EQ(failed.error(), "panel task failed");
}

TEST_F(CaseFolderTest, CloseEndsOnlyItsOwnUploadsAndKeepsTheLockFile) {
  auto a = create("A"), b = create("B");
  // Creates a temporary file under the case's .brevimark/tmp and registers an Upload keyed by the
  // upload id and tagged with the case's token.
  auto add_upload = [&](const cases::CaseInfo& info, const std::string& upload) {
    auto root = parent / info.name;
    auto root_fd = cases::open_folder(root);
    auto temporary = cases::contained(root_fd->get(), root, ".brevimark/tmp/" + upload + ".tmp", true);
    ASSERT_TRUE(temporary);
    auto file = base::UniqueFd::open_at(temporary->dir.get(), temporary->name, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(file);
    auto open = std::make_shared<base::Guarded<cases::UploadFile>>(cases::UploadFile{std::move(*file), 0});
    cases::Upload record{info.token, std::move(*temporary), {}, "Reports/x.pdf", std::move(open), true, {}};
    (*state.uploads.lock())->emplace(upload, std::move(record));
  };
  add_upload(a, "up-a");
  add_upload(b, "up-b");
  // Closing A removes only A's temporary file and record; B's upload stays registered and on disk.
  ASSERT_TRUE(cases::case_close(main_page, state, a.token));
  EXPECT_FALSE(fs::exists(parent / "A/.brevimark/tmp/up-a.tmp"));
  EXPECT_TRUE(fs::exists(parent / "B/.brevimark/tmp/up-b.tmp"));
  EXPECT_TRUE(fs::exists(parent / "A/.brevimark/case.lock"));
  EXPECT_EQ((*state.uploads.lock())->count("up-b"), 1u);
  // A's token no longer reaches the case after close.
  EXPECT_EQ(cases::case_index(main_page, state, a.token).error(), cases::case_closed);
  // Closing an unknown token still succeeds.
  EXPECT_TRUE(cases::case_close(main_page, state, "unknown"));

  auto reopened = cases::open_root(parent / "A", state);
  ASSERT_TRUE(reopened);
  // Reopening answers a new token, so a token from before the close stays dead.
  EXPECT_NE(reopened->token, a.token);
}

// Reads one byte from `fd`; false at end of file.
bool await_byte(int fd) {
  char byte;
  // A read answering 0 (the writer closed its end) or -1 gives false.
  return ::read(fd, &byte, 1) == 1;
}

TEST_F(CaseFolderTest, AnotherProcessHoldingTheCaseLocksUsOut) {
  auto folder = closed_case();
  // to_parent carries the child's o (opened) and c (closed) signals; to_child carries the go-ahead
  // to close, and closing it ends the child's last wait.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    // The child uses its own settings folder, so only the case lock on disk, not shared state, can
    // keep this process out.
    cases::CaseState own(temp / "child-settings");
    auto opened = cases::open_root(folder, own);
    // Exit codes 1 to 5 tell which step of the child failed.
    if (!opened) ::_exit(1);
    if (::write(to_parent[1], "o", 1) != 1) ::_exit(2);
    if (!await_byte(to_child[0])) ::_exit(3);
    if (!cases::case_close(main_page, own, opened->token)) ::_exit(4);
    if (::write(to_parent[1], "c", 1) != 1) ::_exit(5);
    // Blocks until this process closes its end of to_child, keeping the child alive through the
    // checks.
    await_byte(to_child[0]);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  // Waits until the child holds the case.
  ASSERT_TRUE(await_byte(to_parent[0]));

  // Two openings at once are both refused: taking turns here does not
  // take the case from the other process.
  auto before = snapshot(temp.path());
  base::Result<cases::CaseInfo> refused = base::fail("not asked");
  std::thread beside([&] { refused = cases::open_root(folder, state); });
  auto also_refused = cases::open_root(folder, state);
  beside.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), cases::open_elsewhere);
  ASSERT_FALSE(also_refused);
  EXPECT_EQ(also_refused.error(), cases::open_elsewhere);
  // The refused openings changed nothing on disk.
  EXPECT_EQ(snapshot(temp.path()), before);

  // Tells the child to close, then waits for its c confirming the lock is released.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ASSERT_TRUE(await_byte(to_parent[0]));
  // With the child's lock gone, the case opens here.
  auto opened = cases::open_root(folder, state);
  EXPECT_TRUE(opened) << opened.error();

  ::close(to_child[1]);
  int status = 0;
  // The child's last read saw end of file, so it should have exited with 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(to_parent[0]);
}

}  // namespace
