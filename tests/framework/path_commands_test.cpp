// The path group's text functions and base folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "framework/path_commands.hpp"

namespace {

namespace paths = framework::paths;

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Records the variable's current value, or its absence, before changing it; a null value unsets
  // the variable. Setting one name twice records two entries, which is why the restore must run
  // newest first.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Walks the saved entries newest first, so a name set twice ends at the value it had before the
  // first set.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// normalize works on the text alone, never the disk: ".." removes the segment before it, is
// dropped at the root ("/.." gives "/"), and is kept in a relative path when nothing is left to
// remove ("a/../../b" gives "../b"). An empty result becomes ".".
TEST(PathCommands, NormalizeAndJoinFoldTheTextOnly) {
  struct Case {
    const char* in;
    const char* out;
  } normal[] = {
      {"/a/b/../c/./d/", "/a/c/d"}, {"//a///b", "/a/b"}, {"/..", "/"},        {"/../a", "/a"},
      {"a/../../b", "../b"},        {"./a", "a"},        {"", "."},           {"a/..", "."},
      {"/", "/"},                   {"../../x/", "../../x"},
  };
  for (const auto& c : normal) EXPECT_EQ(paths::normalize(c.in), c.out) << c.in;
  // join normalizes the joined pieces, so a later absolute piece does not restart the path:
  // "/notes.txt" lands under "/cases/Beta", and empty pieces add nothing.
  EXPECT_EQ(paths::join({"/cases", "Alpha", "../Beta", "/notes.txt"}), "/cases/Beta/notes.txt");
  EXPECT_EQ(paths::join({"a", "", "b"}), "a/b");
  EXPECT_EQ(paths::join({}), ".");
  // resolve restarts at the last absolute piece, so "/x" and "y" are dropped; a wholly relative
  // input is placed under some absolute folder, so only its start and its end are checked.
  EXPECT_EQ(paths::resolve({"/x", "y", "/base", "c/../d"}), "/base/d");
  auto relative = paths::resolve({"z"});
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->starts_with('/')) << *relative;
  EXPECT_TRUE(relative->ends_with("/z")) << *relative;
}

// dirname and basename ignore one trailing "/" ("/a/b/" acts as "/a/b"); "/" and "" have no name
// part and give an error instead of a path.
TEST(PathCommands, NamePartsAndTheirErrors) {
  EXPECT_EQ(paths::dirname("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(paths::dirname("/a/b/"), "/a");
  EXPECT_EQ(paths::dirname("/a"), "/");
  EXPECT_EQ(paths::dirname("a"), ".");
  EXPECT_FALSE(paths::dirname("/"));
  EXPECT_FALSE(paths::dirname(""));

  // The extension keeps its letter case and has no dot; a leading-dot name such as ".profile", a
  // name without a dot and a trailing dot all give an error.
  EXPECT_EQ(paths::extname("/a/report.final.PDF"), "PDF");
  EXPECT_EQ(paths::extname("archive.tar.gz/"), "gz");
  EXPECT_FALSE(paths::extname("/a/.profile"));
  EXPECT_FALSE(paths::extname("/a/noext"));
  EXPECT_FALSE(paths::extname("/a/trailing."));

  EXPECT_EQ(paths::basename("/a/b/clip.mp4"), "clip.mp4");
  // The suffix is removed only when something would remain, so ".mp4" with suffix ".mp4" stays
  // whole.
  EXPECT_EQ(paths::basename("/a/b/clip.mp4", ".mp4"), "clip");
  EXPECT_EQ(paths::basename("/a/b/.mp4", ".mp4"), ".mp4");  // never down to nothing
  EXPECT_EQ(paths::basename("/a/b/"), "b");
  EXPECT_FALSE(paths::basename("/"));

  EXPECT_TRUE(paths::is_absolute("/a"));
  EXPECT_FALSE(paths::is_absolute("a/b"));
}

// Only absolute XDG values are used: the relative XDG_CONFIG_HOME and the unset XDG_CACHE_HOME
// both fall back to folders under HOME. The expectations show which folder numbers append the
// identifier and which do not; 99 and 0 are refused.
TEST(PathCommands, BaseFoldersFollowTheEnvironmentAndTheIdentifier) {
  ScopedEnv env;
  env.set("HOME", "/home/tester");
  env.set("XDG_DATA_HOME", "/data");
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  env.set("XDG_CACHE_HOME", nullptr);
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  const char* id = "com.brevimark.desktop";
  EXPECT_EQ(paths::base_directory(14, id), "/data/com.brevimark.desktop");
  EXPECT_EQ(paths::base_directory(15, id), "/data/com.brevimark.desktop");
  EXPECT_EQ(paths::base_directory(17, id), "/data/com.brevimark.desktop/logs");
  EXPECT_EQ(paths::base_directory(13, id), "/home/tester/.config/com.brevimark.desktop");
  EXPECT_EQ(paths::base_directory(16, id), "/home/tester/.cache/com.brevimark.desktop");
  EXPECT_EQ(paths::base_directory(4, id), "/data");
  EXPECT_EQ(paths::base_directory(21, id), "/home/tester");
  EXPECT_EQ(paths::base_directory(22, id), "/run/user/7");
  EXPECT_EQ(paths::base_directory(20, id), "/data/fonts");
  // An unknown number is an error whose text names the number, not an empty path.
  auto unknown = paths::base_directory(99, id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown base folder 99.");
  EXPECT_FALSE(paths::base_directory(0, id));
}

}  // namespace
