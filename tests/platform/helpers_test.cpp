/*
 * Checks three platform helpers by calling them directly: random filling, the runtime folder path,
 * and launching an external URL opener. The runtime root is built by joining text onto the
 * executable's folder, so "bin/.." stays in the result and is not resolved. The URL tests hand the
 * helper a shell script as the opener. That script records each argument it gets on its own line,
 * which shows exactly what reached the program. A separate test shows that only a failure to start
 * the opener counts as an error, not the opener's exit status.
 */
#include "platform/helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

TEST(FillRandom, FillsBuffersOfAnyLength) {
  // An empty request with a null pointer must succeed, so callers need no special case for
  // zero-length buffers.
  EXPECT_TRUE(platform::fill_random(nullptr, 0));
  std::vector<unsigned char> a(1000, 0), b(1000, 0);
  ASSERT_TRUE(platform::fill_random(a.data(), a.size()));
  ASSERT_TRUE(platform::fill_random(b.data(), b.size()));
  // Buffers left untouched would both stay all zeros and compare equal.
  EXPECT_NE(a, b);
  // The tail past the third 256-byte call is filled too.
  EXPECT_FALSE(std::all_of(a.begin() + 768, a.end(), [](unsigned char c) { return c == 0; }));
}

TEST(RuntimeRoot, JoinsTheRuntimeFolderToTheExecutablesFolderUnresolved) {
  // The executable's folder is joined with "../Resources/BrevimarkRuntime" as text, not made
  // canonical.
  EXPECT_EQ(platform::runtime_root_for("/X/App/bin/brevimark").value(),
            "/X/App/bin/../Resources/BrevimarkRuntime");
  // A bare file name has no parent folder to start from, so no root can be built.
  EXPECT_EQ(platform::runtime_root_for("brevimark").error(), "Application folder unavailable");
  auto own = platform::runtime_root();
  ASSERT_TRUE(own);
  // Three parent_path steps strip "BrevimarkRuntime", "Resources" and "..", which leaves the
  // executable's own folder.
  EXPECT_EQ(own->parent_path().parent_path().parent_path(), platform::executable_path()->parent_path());
}

TEST(OpenExternalUrl, PassesTheUrlAsOneArgumentWithoutAShell) {
  test_support::TempDir dir;
  auto opener = dir / "opener";
  auto record = dir / "args";
  // The script writes to a ".part" file and renames it only when done, so the polling below never
  // reads a half-written record.
  test_support::write_file(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                       record.string() + ".part\"\nmv \"" + record.string() + ".part\" \"" +
                                       record.string() + "\"\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // The URL holds command substitutions and separators; passing through a shell would create
  // "pwned" or change the recorded text.
  const std::string url = "mailto:a@b.example?subject=$(touch pwned);x&body=`id`";
  ASSERT_TRUE(platform::open_external_url_with(opener, url));
  // The record may not exist yet when the call returns, so poll up to 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test_support::read_file(record), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(OpenExternalUrl, OnlyAFailureToStartIsReported) {
  // /bin/false starts and exits non-zero, and that still counts as success.
  EXPECT_TRUE(platform::open_external_url_with("/bin/false", "https://example.invalid/"));
  auto missing = platform::open_external_url_with("/nonexistent/opener", "https://example.invalid/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not open browser");
}

}  // namespace
