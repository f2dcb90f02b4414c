// The file-system plug-in's scope and its reads: what the user picked, in
// the form they reached it or its real form, and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "framework/fs_access.hpp"
#include "framework/fs_scope.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::FsScope;
using test_support::write_file;
namespace access = framework::fs_access;

// Builds, under a canonical temporary root, a real tree and an outside folder. "linked" is a link
// to "real", and inside "granted" there are links that lead out and one that stays in.
class FsScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved with canonical, so root / "real" is already a real form. This lets the expected
    // entries and the allows_real checks compare equal.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "real/granted/deep");
    fs::create_directories(root / "outside");
    write_file(root / "real/granted/a.txt", "alpha");
    write_file(root / "real/granted/deep/b.txt", "beta");
    write_file(root / "real/neighbour.txt", "neighbour");
    write_file(root / "outside/secret.txt", "secret");
    // The user reaches the real folder through a link, as a linked folder
    // in the home folder would be.
    fs::create_symlink(root / "real", root / "linked");
    // Links inside the granted folder: one leading out, one staying in.
    fs::create_symlink(root / "outside", root / "real/granted/out");
    // A linked file inside the granted folder whose target is outside it.
    fs::create_symlink(root / "outside/secret.txt", root / "real/granted/secret-link.txt");
    // A linked file whose target stays inside the granted folder.
    fs::create_symlink(root / "real/granted/a.txt", root / "real/granted/a-link.txt");
  }

  test_support::TempDir dir;
  fs::path root;
  FsScope scope;
};

// Grants a folder and a file through the link, then checks paths in both forms. Matching is by
// whole components, so "granted-sibling" misses. Redundant "." components, double slashes and a
// trailing slash are accepted, and a name not yet on disk counts. Any "..", relative path or empty
// path is refused.
TEST_F(FsScopeTest, APickMatchesInItsOwnFormAndItsRealFormOnly) {
  ASSERT_TRUE(scope.allow_directory(root / "linked/granted"));
  ASSERT_TRUE(scope.allow_file(root / "linked/neighbour.txt"));
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {root / "linked/granted", true},
      {root / "real/granted", true},
      {root / "linked/granted/a.txt", true},
      {root / "real/granted/a.txt", true},
      {root / "real/granted/deep/b.txt", true},
      {root / "real/granted/./deep//b.txt/", true},
      {root / "real/granted/new-name.txt", true},  // not there yet: a name to save under
      {root / "real/granted/a-link.txt", true},    // a link that stays inside
      {root / "real/neighbour.txt", true},
      {root / "real", false},
      {root / "real/granted-sibling", false},
      {root / "outside/secret.txt", false},
      {root / "real/granted/out/secret.txt", false},     // a linked folder leading out
      {root / "real/granted/secret-link.txt", false},    // a linked file leading out
      {root / "real/granted/../neighbour.txt", false},   // ".." is never accepted
      {root / "real/granted/deep/../../granted/a.txt", false},
      {"real/granted/a.txt", false},                     // relative
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;

  // Real paths read back from descriptors are checked by their own form.
  EXPECT_TRUE(scope.allows_real(root / "real/granted/deep/b.txt"));
  EXPECT_FALSE(scope.allows_real(root / "outside/secret.txt"));
}

// A repeated pick of the same file returns true without firing on_change again. Refused picks,
// such as a relative path or a path with "..", return false and fire nothing, so the count stays
// at 1.
TEST_F(FsScopeTest, AFileEntryCoversThatFileAloneAndNewPicksAreReported) {
  int changes = 0;
  scope.on_change([&] { ++changes; });
  ASSERT_TRUE(scope.allow_file(root / "real/granted/a.txt"));
  ASSERT_TRUE(scope.allow_file(root / "real/granted/a.txt"));  // nothing new
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(scope.entries(), (std::vector<FsScope::Entry>{{root / "real/granted/a.txt", FsScope::Kind::file}}));
  EXPECT_TRUE(scope.allows(root / "real/granted/a.txt"));
  // A file entry is no folder: nothing beneath it and nothing above it is covered.
  EXPECT_FALSE(scope.allows(root / "real/granted/a.txt/more"));
  EXPECT_FALSE(scope.allows(root / "real/granted"));
  EXPECT_FALSE(scope.allow_file("relative.txt"));
  EXPECT_FALSE(scope.allow_directory(root / "real/../outside"));
  EXPECT_EQ(changes, 1);
}

// A forbidden name stays out in both its forms, along with a ".scope.json.tmp-…" temporary beside
// it. A longer name such as "scope.json.bak" stays allowed, and the forbidden file need not exist.
TEST_F(FsScopeTest, AForbiddenFileAndItsTemporariesStayOutEvenInAGrantedFolder) {
  ASSERT_TRUE(scope.allow_directory(root / "linked"));
  scope.forbid(root / "real/scope.json");
  EXPECT_FALSE(scope.allows(root / "real/scope.json"));
  EXPECT_FALSE(scope.allows(root / "linked/scope.json"));  // through the link too
  EXPECT_FALSE(scope.allows(root / "real/.scope.json.tmp-Ab12Cd"));
  EXPECT_FALSE(scope.allows_real(root / "real/scope.json"));
  EXPECT_TRUE(scope.allows(root / "real/scope.json.bak"));
  EXPECT_TRUE(scope.allows(root / "real/neighbour.txt"));
}

// read_file checks the scope before opening, in both forms. A read through an inside link
// succeeds. The neighbour (not granted here), "..", a linked folder leading out and a linked file
// leading out all fail with text containing "not allowed".
TEST_F(FsScopeTest, ReadsOutsideTheScopeAreRefusedBeforeAnythingIsRead) {
  ASSERT_TRUE(scope.allow_directory(root / "linked/granted"));
  auto read = access::read_file(scope, (root / "linked/granted/a.txt").string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "alpha");
  EXPECT_EQ(access::read_file(scope, (root / "real/granted/a-link.txt").string()).value_or(""), "alpha");

  for (const auto& path : {root / "real/neighbour.txt", root / "real/granted/../neighbour.txt",
                           root / "real/granted/out/secret.txt", root / "real/granted/secret-link.txt"}) {
    auto refused = access::read_file(scope, path.string());
    ASSERT_FALSE(refused) << path;
    EXPECT_NE(refused.error().find("not allowed"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(access::read_file(scope, "real/granted/a.txt"));
  EXPECT_FALSE(access::stat(scope, (root / "outside/secret.txt").string()));
  EXPECT_FALSE(access::exists(scope, (root / "outside/secret.txt").string()));
  EXPECT_FALSE(access::read_dir(scope, (root / "real/granted/out").string()));
}

// For paths in scope, exists answers true or false instead of failing. stat reports the size of
// "alpha" as 5.
TEST_F(FsScopeTest, ExistsStatAndReadDirAnswerForWhatWasPicked) {
  ASSERT_TRUE(scope.allow_directory(root / "real/granted"));
  EXPECT_EQ(access::exists(scope, (root / "real/granted/a.txt").string()), true);
  EXPECT_EQ(access::exists(scope, (root / "real/granted/none.txt").string()), false);

  auto info = access::stat(scope, (root / "real/granted/a.txt").string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->is_file);
  EXPECT_FALSE(info->is_directory);
  EXPECT_EQ(info->size, 5u);
  EXPECT_TRUE(info->mtime_ms.has_value());
  auto folder = access::stat(scope, (root / "real/granted/deep").string());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_directory);
  EXPECT_FALSE(access::stat(scope, (root / "real/granted/none.txt").string()));

  auto entries = access::read_dir(scope, (root / "real/granted").string());
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::string> names;
  // Marks folders with "/" and links with "@". "out" and "secret-link.txt" are listed as links, so
  // a listing neither follows them nor hides links that lead out.
  for (const auto& e : *entries) names.push_back(e.name + (e.is_directory ? "/" : e.is_symlink ? "@" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a-link.txt@", "a.txt", "deep/", "out@", "secret-link.txt@"}));
  EXPECT_FALSE(access::read_file(scope, (root / "real/granted/deep").string()));  // a folder is no file
}

// Opening a FIFO for reading normally blocks until a writer appears. The read must fail with "not
// a file" instead of hanging.
TEST_F(FsScopeTest, AFifoInScopeIsRefusedWithoutWaiting) {
  ASSERT_TRUE(scope.allow_directory(root / "real/granted"));
  ASSERT_EQ(::mkfifo((root / "real/granted/pipe").c_str(), 0600), 0);
  auto read = access::read_file(scope, (root / "real/granted/pipe").string());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("not a file"), std::string::npos) << read.error();
}

// Creates through the link form and checks the real form. Without the recursive flag, an existing
// folder or a missing parent fails; with it, both succeed. Outside targets are refused even with
// the recursive flag.
TEST_F(FsScopeTest, MkdirMakesFoldersOnlyInsideTheScope) {
  ASSERT_TRUE(scope.allow_directory(root / "linked/granted"));
  ASSERT_TRUE(access::mkdir(scope, (root / "linked/granted/new").string(), false));
  EXPECT_TRUE(fs::is_directory(root / "real/granted/new"));
  EXPECT_FALSE(access::mkdir(scope, (root / "real/granted/new").string(), false));  // exists
  EXPECT_TRUE(access::mkdir(scope, (root / "real/granted/new").string(), true));
  ASSERT_TRUE(access::mkdir(scope, (root / "real/granted/x/y/z").string(), true));
  EXPECT_TRUE(fs::is_directory(root / "real/granted/x/y/z"));
  EXPECT_FALSE(access::mkdir(scope, (root / "real/granted/p/q").string(), false));  // no parent

  for (const auto& path : {root / "real/made", root / "real/granted/out/made", root / "real/granted/../made"}) {
    auto refused = access::mkdir(scope, path.string(), true);
    EXPECT_FALSE(refused) << path;
  }
  // Nothing appeared outside, not even through the "out" link.
  EXPECT_FALSE(fs::exists(root / "real/made"));
  EXPECT_FALSE(fs::exists(root / "outside/made"));
}

}  // namespace
