// The file-system scope's saved copy: written whole, read back exactly,
// and refused when damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/platform_plugins.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::FsScope;

TEST(ScopePersistence, TheSavedScopeReadsBackAndRestoresTheSameAnswers) {
  test_support::TempDir dir;
  // The root is made canonical so that the only symlink in the paths below is `linked`, the one
  // the test adds.
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real/folder");
  fs::create_symlink(root / "real", root / "linked");
  FsScope scope;
  ASSERT_TRUE(scope.allow_directory(root / "linked/folder"));
  // The file name holds quotes, a space and a non-ASCII letter, so the saved text must escape them
  // to read back exactly.
  ASSERT_TRUE(scope.allow_file(root / "real/To Save \"quoted\" é.txt"));

  fs::path file = root / "data" / framework::scope_file_name;
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(framework::save_scope_file(file, scope.entries()));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared; 0600 means only the owner may read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto loaded = framework::load_scope_file(file);
  ASSERT_TRUE(loaded) << loaded.error();
  // Equality of the vectors checks the order of the entries as well as their content.
  EXPECT_EQ(*loaded, scope.entries());
  EXPECT_EQ(loaded->size(), 3u);  // the linked folder in both forms, and the file

  FsScope restored;
  restored.restore(*loaded);
  for (const auto& path : {root / "linked/folder/x.txt", root / "real/folder/x.txt", root / "real/To Save \"quoted\" é.txt"})
    EXPECT_TRUE(restored.allows(path)) << path;
  // Allowing one file does not open its folder: a sibling in `real` stays refused.
  EXPECT_FALSE(restored.allows(root / "real/other.txt"));

  // Saving nothing and reading back gives nothing; a missing file too.
  ASSERT_TRUE(framework::save_scope_file(file, {}));
  // The fallback holds one entry, so a size of 0 shows the load succeeded with an empty list; a
  // failed load would give 1.
  EXPECT_EQ(framework::load_scope_file(file).value_or(std::vector<FsScope::Entry>{{"/x"}}).size(), 0u);
  EXPECT_EQ(framework::load_scope_file(root / "none.json").value_or(std::vector<FsScope::Entry>{{"/x"}}).size(), 0u);
}

TEST(ScopePersistence, ADamagedFileIsRefusedWhole) {
  test_support::TempDir dir;
  // Each text breaks one rule: unparsable JSON, an unknown version, a version given as a string,
  // an unknown kind, a relative path, a `..` step, a trailing slash on a file, and a repeated key.
  const char* damaged[] = {
      "{",
      R"({"version": 2, "entries": []})",
      R"({"version": "1", "entries": []})",
      R"({"version": 1, "entries": [{"path": "/a", "kind": "folder"}]})",
      R"({"version": 1, "entries": [{"path": "relative", "kind": "file"}]})",
      R"({"version": 1, "entries": [{"path": "/a/../etc", "kind": "directory"}]})",
      R"({"version": 1, "entries": [{"path": "/a/", "kind": "file"}]})",
      R"({"version": 1, "version": 1, "entries": []})",
  };
  for (const char* text : damaged) {
    test_support::write_file(dir / "scope.json", text);
    auto loaded = framework::load_scope_file(dir / "scope.json");
    EXPECT_FALSE(loaded) << text;
  }
}

}  // namespace
