/*
 * Exercises AssetScope and open_in_scope on a real temporary tree: one admitted folder, one
 * admitted single file, and neighbours, links and dot-dot paths that lead out of them. SetUp
 * builds the tree and fills the scope. Each test then opens paths and checks either the resolved
 * path and size or which AssetError comes back, including when no file descriptor is free. The
 * last test checks that asset_url and asset_path_from_url carry a whole path as one
 * percent-encoded component and refuse URLs of any other shape.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/asset_scope.hpp"
#include "support/descriptor_pressure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::AssetError;
using framework::open_in_scope;
using test_support::write_file;

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is canonicalised because opened->path comes back resolved and is compared with root
    // joined to a name. A temp directory reached through a symlink would otherwise never compare
    // equal.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "media/deep");
    fs::create_directories(root / "media-other");
    fs::create_directories(root / "outside");
    write_file(root / "media/clip.webm", "0123456789");
    write_file(root / "media/deep/nested.webm", "nested");
    write_file(root / "media-other/sibling.webm", "sibling");
    write_file(root / "outside/secret.txt", "secret");
    write_file(root / "single.webm", "single");
    write_file(root / "not-admitted.webm", "no");
    // link-out points from inside the admitted folder to a file outside, and link-in points the
    // other way. Together they show that the verdict follows the link's target, not where the link
    // itself sits.
    fs::create_symlink(root / "outside/secret.txt", root / "media/link-out");
    fs::create_symlink(root / "media/clip.webm", root / "outside/link-in");
    ASSERT_TRUE(scope.allow_directory(root / "media"));
    ASSERT_TRUE(scope.allow_file(root / "single.webm"));
  }

  // Opens a path that must fail and returns its error. If the path opens anyway, the failure is
  // already recorded and missing is returned.
  AssetError error_of(const fs::path& path) {
    auto opened = open_in_scope(scope, path.string());
    EXPECT_FALSE(opened) << path;
    return opened ? AssetError::missing : opened.error();
  }

  test_support::TempDir dir;
  fs::path root;
  framework::AssetScope scope;
};

TEST_F(AssetScopeTest, ServesAdmittedFilesAndEverythingBeneathAdmittedFolders) {
  for (const char* name : {"media/clip.webm", "media/deep/nested.webm", "single.webm"}) {
    auto opened = open_in_scope(scope, (root / name).string());
    ASSERT_TRUE(opened) << name;
    // The path reported is the resolved file, and its size must match what the filesystem says.
    EXPECT_EQ(opened->path, root / name);
    EXPECT_EQ(opened->size, fs::file_size(root / name));
  }
  // A link from outside that leads into the scope serves the file it names.
  auto via_link = open_in_scope(scope, (root / "outside/link-in").string());
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path, root / "media/clip.webm");
}

TEST_F(AssetScopeTest, RefusesEverythingThatLeadsOutOfScope) {
  EXPECT_EQ(error_of(root / "not-admitted.webm"), AssetError::forbidden);
  // media-other shares the text prefix "media" with the admitted folder, so a plain string-prefix
  // check would wrongly admit it.
  EXPECT_EQ(error_of(root / "media-other/sibling.webm"), AssetError::forbidden);  // a name prefix is no folder
  EXPECT_EQ(error_of(root / "media/link-out"), AssetError::forbidden);             // a link out of the folder
  // Dot-dot segments are resolved before the scope check. The lexical path starts inside media but
  // ends outside it.
  EXPECT_EQ(error_of(root.string() + "/media/../outside/secret.txt"), AssetError::forbidden);
  EXPECT_EQ(error_of(root.string() + "/media/deep/../../outside/secret.txt"), AssetError::forbidden);
  // A relative path is refused outright; it is not resolved against the working directory.
  EXPECT_EQ(error_of("relative/clip.webm"), AssetError::forbidden);
  // The string is 13 bytes: "/etc/passwd" (11 bytes), a NUL, then "x". The embedded NUL must lead
  // to a refusal, not to a truncated lookup of /etc/passwd.
  EXPECT_EQ(error_of(std::string("/etc/passwd\0x", 13)), AssetError::forbidden);
  // Missing outside the scope says nothing about existence.
  EXPECT_EQ(error_of(root / "outside/none.webm"), AssetError::forbidden);
}

TEST_F(AssetScopeTest, MissingOrNonRegularFilesInsideTheScopeAreMissing) {
  EXPECT_EQ(error_of(root / "media/none.webm"), AssetError::missing);
  // Inside the scope, anything that is not a regular file answers missing, the same as an absent
  // file.
  EXPECT_EQ(error_of(root / "media/deep"), AssetError::missing);  // a folder is not served
  ASSERT_EQ(mkfifo((root / "media/fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of(root / "media/fifo"), AssetError::missing);  // and opening it did not block
}

// With no descriptor left, neither an existing file nor a missing one can be
// told apart: both are unavailable for now, never missing.
TEST_F(AssetScopeTest, WithNoDescriptorLeftFilesAreUnavailableNotMissing) {
  // Only locals while no descriptor is left: a sanitizer's check of the
  // fixture's type would need one.
  const framework::AssetScope& admitted = scope;
  // Every input is prepared before the descriptor table is filled, so nothing inside the pressure
  // block needs a descriptor except open_in_scope itself.
  const std::string clip = (root / "media/clip.webm").string(), none = (root / "media/none.webm").string(),
                    outside = (root / "outside/secret.txt").string();
  // Results are collected inside the block and examined only after the pressure is released at its
  // closing brace.
  std::vector<std::expected<framework::OpenedAsset, AssetError>> opened;
  {
    test_support::DescriptorPressure pressure;
    // Unless the table is really full, the test would measure nothing.
    ASSERT_TRUE(pressure.full());
    for (const auto* path : {&clip, &none, &outside}) opened.push_back(open_in_scope(admitted, *path));
  }
  ASSERT_EQ(opened.size(), 3u);
  for (const auto& result : opened) ASSERT_FALSE(result);
  EXPECT_EQ(opened[0].error(), AssetError::unavailable);
  EXPECT_EQ(opened[1].error(), AssetError::unavailable);
  // The path outside the scope is still forbidden under pressure, so refusing an out-of-scope path
  // does not need a free descriptor.
  EXPECT_EQ(opened[2].error(), AssetError::forbidden);
}

TEST_F(AssetScopeTest, ScopeEntriesAreCanonicalisedAndMustBeAbsolute) {
  framework::AssetScope other;
  fs::create_symlink(root / "media", root / "media-link");
  // Opening through the real folder's path works even though the scope was given the link's path.
  ASSERT_TRUE(other.allow_directory(root / "media-link"));  // stored as its target
  EXPECT_TRUE(open_in_scope(other, (root / "media/clip.webm").string()));
  // A relative entry is refused when added. allows() also rejects the sibling whose name merely
  // starts with the admitted folder's name.
  EXPECT_FALSE(other.allow_file("relative/file"));
  EXPECT_FALSE(other.allows(root / "media-other/sibling.webm"));
}

TEST(AssetUrl, PathsTravelAsOneUriComponent) {
  std::string path = "/home/u/Case Files/clip #1 (final)?.webm";
  std::string url = framework::asset_url(path);
  // Every slash becomes %2F, spaces become %20, # becomes %23 and ? becomes %3F, while the
  // parentheses stay literal. Decoding the URL gives back the original path, including multi-byte
  // UTF-8 escapes.
  EXPECT_EQ(url, "asset://localhost/%2Fhome%2Fu%2FCase%20Files%2Fclip%20%231%20(final)%3F.webm");
  EXPECT_EQ(framework::asset_path_from_url(url), path);
  EXPECT_EQ(framework::asset_path_from_url("asset://localhost/%2Fcaf%C3%A9"), "/caf\xC3\xA9");
  // Refused, in order: a foreign host, an explicit port, another scheme, a decoded path not
  // starting with "/", an encoded NUL, a bad escape, and an empty component.
  for (const char* refused : {"asset://example.com/%2Fetc%2Fpasswd", "asset://localhost:1/%2Fa", "file:///etc/passwd",
                              "asset://localhost/relative", "asset://localhost/%2Fa%00b", "asset://localhost/%2Fa%zz",
                              "asset://localhost/"})
    EXPECT_FALSE(framework::asset_path_from_url(refused)) << refused;
}

}  // namespace
