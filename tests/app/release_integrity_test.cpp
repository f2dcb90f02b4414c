/*
 * Tests the installation check, which compares a runtime folder with a JSON manifest of relative
 * paths, SHA-256 digests and byte sizes. The Installation fixture builds a small folder that
 * matches its own manifest. Each test then alters the folder or the manifest and compares the text
 * check returns, which is either "ok" or the wrapped failure message. Further tests cover strict
 * manifest parsing, a prior signature failure taking precedence, check_scope limiting which
 * entries are checked, the real bundle against the compiled manifest, and component verification
 * by exact name.
 */
#include "app/release_integrity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/installation_manifest.hpp"
#include "base/digest.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Every failure except a signature failure is reported inside this fixed sentence, so expected
// messages are built through it.
std::string wrapped(const std::string& message) {
  return "Brevimark\u2019s installation check failed. " + message +
         ". Reinstall the official installer. Your case files have not been changed.";
}

// Builds one manifest entry from the digest and size of the given content, the same two values the
// check recomputes from disk.
nlohmann::json entry(const std::string& path, const std::string& content) {
  return {{"path", path}, {"sha256", base::sha256_hex(content)}, {"bytes", content.size()}};
}

// A runtime folder with two listed files, a file outside it, and the
// manifest describing the folder as built.
struct Installation {
  TempDir dir;
  // Runtime sits inside the temporary directory, so elsewhere.mjs is a sibling outside the checked
  // folder.
  fs::path root = dir / "Runtime";
  std::string serve = "console.log('unified-ready');\n";
  std::string helper = "export default {};\n";

  // The node link points at a system binary outside the folder, and its manifest entry describes
  // unrelated content. So the first test passing shows this entry is left out rather than hashed
  // or refused.
  Installation() {
    fs::create_directories(root / "mail-native");
    write_file(root / "serve-unified.mjs", serve);
    write_file(root / "mail-native/helper.mjs", helper);
    write_file(dir / "elsewhere.mjs", serve);
    fs::create_symlink("/usr/bin/env", root / "node");
  }

  // Entries are in sorted path order. Index 0 is the helper, 1 is node and 2 is serve-unified.mjs,
  // which the failure cases rely on.
  nlohmann::json manifest() const {
    return nlohmann::json::array({entry("mail-native/helper.mjs", helper), entry("node", "system runtime"),
                                  entry("serve-unified.mjs", serve)});
  }
  std::string check(const nlohmann::json& manifest) const { return check(manifest.dump()); }
  // The empty third argument carries no signature failure, so only the manifest and the folder
  // decide the result.
  std::string check(const std::string& manifest) const {
    auto result = release_integrity::check_installed(manifest, root, {});
    return result ? "ok" : result.error();
  }
};

TEST(ReleaseIntegrity, AcceptsTheFolderAsBuiltAndLeavesOutTheSystemRuntime) {
  Installation installation;
  EXPECT_EQ(installation.check(installation.manifest()), "ok");
  // Unlisted files are not looked at; other keys of an entry are ignored.
  write_file(installation.root / "extra.txt", "anything");
  auto manifest = installation.manifest();
  manifest[0]["comment"] = "ignored";
  EXPECT_EQ(installation.check(manifest), "ok");
  // A link that stays inside the folder is followed and its target checked.
  fs::rename(installation.root / "serve-unified.mjs", installation.root / "mail-native/serve.mjs");
  // The link target is relative, so it resolves from Runtime to mail-native/serve.mjs, which is
  // still inside the folder.
  fs::create_symlink("mail-native/serve.mjs", installation.root / "serve-unified.mjs");
  EXPECT_EQ(installation.check(manifest), "ok");
  // A doubled separator and an inner "." name the same file.
  manifest[0]["path"] = "mail-native//./helper.mjs";
  EXPECT_EQ(installation.check(manifest), "ok");
}

TEST(ReleaseIntegrity, RefusesEveryAlteredOrUnsafeEntryWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Installation&, nlohmann::json&)> alter;
    std::string message;
  };
  // Each case gets a fresh Installation, alters it, and must produce exactly its one message. Path
  // cases edit entries by index, and file cases edit the disk.
  const std::vector<Case> cases = {
      {"parent component", [](Installation&, nlohmann::json& m) { m[0]["path"] = "mail-native/../serve-unified.mjs"; },
       "Invalid installation path"},
      {"parent under a left-out folder", [](Installation&, nlohmann::json& m) { m[1]["path"] = "speech/../x"; },
       "Invalid installation path"},
      {"absolute path", [](Installation& i, nlohmann::json& m) { m[2]["path"] = (i.root / "serve-unified.mjs").string(); },
       "Invalid installation path"},
      {"leading dot", [](Installation&, nlohmann::json& m) { m[2]["path"] = "./serve-unified.mjs"; },
       "Invalid installation path"},
      {"empty path", [](Installation&, nlohmann::json& m) { m[2]["path"] = ""; }, "Invalid installation path"},
      {"link out of the folder",
       [](Installation& i, nlohmann::json&) {
         fs::remove(i.root / "serve-unified.mjs");
         // The target has the same bytes as serve-unified.mjs, so only its place outside the
         // folder can make this fail.
         fs::create_symlink(i.dir / "elsewhere.mjs", i.root / "serve-unified.mjs");
       },
       "Application file points outside the installation"},
      {"missing file", [](Installation& i, nlohmann::json&) { fs::remove(i.root / "mail-native/helper.mjs"); },
       "Missing application file: mail-native/helper.mjs"},
      {"broken link",
       [](Installation& i, nlohmann::json&) {
         fs::remove(i.root / "serve-unified.mjs");
         // A dangling relative target counts as a missing file, not as one pointing outside.
         fs::create_symlink("gone.mjs", i.root / "serve-unified.mjs");
       },
       "Missing application file: serve-unified.mjs"},
      {"changed byte, same size",
       [](Installation& i, nlohmann::json&) {
         std::string changed = i.serve;
         // The length stays the same, so the size matches and only the digest can catch the
         // change.
         changed[0] = 'C';
         write_file(i.root / "serve-unified.mjs", changed);
       },
       "Application file changed: serve-unified.mjs"},
      {"wrong size", [](Installation&, nlohmann::json& m) { m[2]["bytes"] = m[2]["bytes"].get<int>() + 1; },
       "Application file changed: serve-unified.mjs"},
      {"upper-case digest",
       [](Installation& i, nlohmann::json& m) {
         std::string digest = base::sha256_hex(i.serve);
         // The expected message shows that only lower-case hex matches, so an upper-cased correct
         // digest counts as a change.
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m[2]["sha256"] = digest;
       },
       "Application file changed: serve-unified.mjs"},
      {"FIFO in place of a file",
       [](Installation& i, nlohmann::json&) {
         fs::remove(i.root / "serve-unified.mjs");
         // A FIFO exists but is not a regular file. The expected message shows it is reported as
         // uncheckable, not as changed or missing.
         ASSERT_EQ(::mkfifo((i.root / "serve-unified.mjs").c_str(), 0600), 0);
       },
       "Cannot check application file: serve-unified.mjs"},
      {"only left-out entries",
       [](Installation&, nlohmann::json& m) {
         // Keeps the node entry and adds entries under speech, media-tools and zoom-native. With
         // every entry left out nothing remains to check, and that has its own message.
         m = nlohmann::json::array({m[1], entry("speech/model.bin", "x"), entry("media-tools/ffmpeg", "y"),
                                    entry("zoom-native/lib.so", "z")});
       },
       "No files for this application component"},
      {"missing folder", [](Installation& i, nlohmann::json&) { fs::remove_all(i.root); },
       "Installation folder unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    auto manifest = installation.manifest();
    c.alter(installation, manifest);
    EXPECT_EQ(installation.check(manifest), wrapped(c.message));
  }
}

TEST(ReleaseIntegrity, ReadsTheManifestStrictly) {
  Installation installation;
  // The valid manifest is reused both for the trailing-data case and for the whitespace check at
  // the end.
  const std::string good = installation.manifest().dump();
  const std::string one = entry("serve-unified.mjs", installation.serve).dump();
  const std::string digest = base::sha256_hex(installation.serve);
  const std::string invalid = wrapped("Invalid installation manifest");
  // An empty array parses, but it gets its own message, distinct from malformed text.
  EXPECT_EQ(installation.check(std::string("[]")), wrapped("Empty installation manifest"));
  // The refused texts are not JSON, an object instead of an array, data after the array, a
  // non-object element, a missing bytes, bytes as a string, bytes as a float even when whole,
  // negative bytes, a duplicated path key, and a path that is an array.
  for (const std::string& text : {
           std::string("not json"),
           std::string("{}"),
           good + " []",
           std::string("[") + one + ",42]",
           R"([{"path":"serve-unified.mjs","sha256":")" + digest + R"("}])",
           R"([{"path":"serve-unified.mjs","sha256":")" + digest + R"(","bytes":"30"}])",
           R"([{"path":"serve-unified.mjs","sha256":")" + digest + R"(","bytes":30.0}])",
           R"([{"path":"serve-unified.mjs","sha256":")" + digest + R"(","bytes":-30}])",
           R"([{"path":"serve-unified.mjs","path":"serve-unified.mjs","sha256":")" + digest + R"(","bytes":30}])",
           R"([{"path":["serve-unified.mjs"],"sha256":")" + digest + R"(","bytes":30}])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(installation.check(text), invalid);
  }
  // Whitespace around the array is accepted, unlike any other text outside it.
  EXPECT_EQ(installation.check(std::string("  ") + good + "\n\t "), "ok");
}

TEST(ReleaseIntegrity, ASelfSignatureFailureComesFirstAndUnwrapped) {
  Installation installation;
  // The manifest "[]" alone would fail as empty. Getting the signature text back unwrapped shows
  // that failure is returned first.
  auto result = release_integrity::check_installed("[]", installation.root, base::fail("Signature broken."));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Signature broken.");
}

TEST(ReleaseIntegrity, TheScopeCheckCoversOnlyAdmittedEntries) {
  Installation installation;
  // With the helper gone, a predicate that admits only serve-unified.mjs still passes. Admitting
  // every path reports the helper missing, without the wrapping sentence.
  fs::remove(installation.root / "mail-native/helper.mjs");
  auto only_serve = [](std::string_view path) { return path == "serve-unified.mjs"; };
  EXPECT_TRUE(release_integrity::check_scope(installation.manifest().dump(), installation.root, only_serve));
  auto missing = release_integrity::check_scope(installation.manifest().dump(), installation.root,
                                                [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing application file: mail-native/helper.mjs");
}

TEST(ReleaseIntegrity, TheBuiltRuntimeFolderMatchesTheCompiledManifest) {
  const char* bundle = std::getenv("BREVIMARK_BUNDLE_DIR");
  ASSERT_NE(bundle, nullptr);
  // The runtime folder of the real built bundle, found through the environment.
  const fs::path root = fs::path(bundle) / "Resources/BrevimarkRuntime";
  EXPECT_TRUE(fs::is_symlink(root / "node"));
  auto result = release_integrity::verify_installed(root);
  EXPECT_TRUE(result) << result.error();

  auto manifest = nlohmann::json::parse(release_integrity::installation_manifest());
  std::vector<std::string> paths;
  for (const auto& e : manifest) paths.push_back(e["path"]);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "node"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "serve-unified.mjs"), paths.end());
  // The compiled manifest lists its paths in sorted order and includes both node and
  // serve-unified.mjs.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST(ReleaseIntegrity, ComponentAnswersAreCachedPerKnownName) {
  for (const char* name : {"media-tools", "speech", "zoom-native"}) {
    auto first = release_integrity::verify_component(name);
    EXPECT_TRUE(first) << name;
    // A second call for the same name must give an equal result.
    EXPECT_EQ(first, release_integrity::verify_component(name));
  }
  // Names match exactly, so a change of case, a different separator, an empty name and a trailing
  // space are all unknown.
  for (const char* name : {"Speech", "media_tools", "", "speech "}) {
    auto result = release_integrity::verify_component(name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "Unknown application component");
  }
}

}  // namespace
