// The page's native file access through the real channel: a file granted
// by the dialog plug-in's open panel, its fingerprint, a save with it, and
// a second save with the stale fingerprint refused.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Prepended to each page script. `outcome` turns a rejected call into `{err}` so one refusal does
// not end the script and every case is still recorded. `header` encodes the options as UTF-8 bytes
// before `btoa`, which accepts only one-byte characters. It then switches to the URL alphabet and
// strips `=` padding. `save` sends the text as a raw byte body with its options in the
// `x-brevimark-file` header; a null hash expects no file at the path.
constexpr const char* page_helpers = R"js(
const invoke = (cmd, args, options) => window.__BREVIMARK__.invoke(cmd, args, options);
const outcome = async (p) => { try { return {ok: await p}; } catch (e) { return {err: e}; } };
const header = (options) => {
  const bytes = new TextEncoder().encode(JSON.stringify(options));
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
};
const save = (path, hash, text) => invoke('native_file_write', new TextEncoder().encode(text),
    {headers: {'x-brevimark-file': header({path, expected: {hash}})}});
)js";

// Picking a file grants only that file, so the `.bak` neighbour is refused. The fingerprint moves
// from "draft one" to "draft two" after the save. Reusing the first fingerprint then fails because
// the file no longer matches it.
TEST(NativeFilesChannel, PickSnapshotSaveAndRefuseAStaleSave) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  test_support::write_file(dir / "brief.txt", "draft one");
  // Queues the path the open panel will return; choosing it is what grants access, so it must come
  // before the page script runs.
  harness.dialogs->pick({dir / "brief.txt"});
  json result = harness.page(std::string(page_helpers) + R"js(
    const path = await invoke('plugin:dialog|open', {options: {title: 'Open'}});
    const before = await invoke('native_file_allowed', {path});
    const neighbour = await invoke('native_file_allowed', {path: path + '.bak'});
    const first = await invoke('native_file_snapshot', {path});
    const saved = await save(path, first.hash, 'draft two');
    const second = await invoke('native_file_snapshot', {path});
    const stale = await outcome(save(path, first.hash, 'draft three'));
    return {path, before, neighbour, first, saved, second, stale};
  )js");
  // A script that ran to the end leaves its return value under "ok"; dumping the whole result
  // shows any other outcome.
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  EXPECT_EQ(r["before"], true);
  EXPECT_EQ(r["neighbour"], false);
  // A fingerprint is the lower-case hex SHA-256 of the file's bytes.
  EXPECT_EQ(r["first"]["hash"], base::sha256_hex("draft one"));
  // A successful save resolves to no value, which arrives here as JSON null.
  EXPECT_EQ(r["saved"], nullptr);
  EXPECT_EQ(r["second"]["hash"], base::sha256_hex("draft two"));
  EXPECT_EQ(r["stale"]["err"],
            json({{"name", "InvalidModificationError"},
                  {"message",
                   "This file changed while it was being saved. Save under a new name or reload it before trying "
                   "again."}}));
  // The refused stale save wrote nothing: the file still holds the second draft.
  EXPECT_EQ(test_support::read_file(dir / "brief.txt"), "draft two");
}

// Picking the folder grants every name inside it, so saves can create new files there while paths
// elsewhere stay refused.
TEST(NativeFilesChannel, ArgumentAndRequestErrorsThroughThePage) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  harness.dialogs->pick({dir.path()});
  json result = harness.page(std::string(page_helpers) + R"js(
    const folder = await invoke('plugin:dialog|open', {options: {directory: true}});
    return {
      missing: await outcome(invoke('native_file_allowed', {})),
      mistyped: await outcome(invoke('native_file_snapshot', {path: 7})),
      folder: await outcome(invoke('native_file_snapshot', {path: folder})),
      outside: await outcome(invoke('native_file_snapshot', {path: '/etc/hostname'})),
      relative: await outcome(invoke('native_file_allowed', {path: 'a/b'})),
      noHeader: await outcome(invoke('native_file_write', new Uint8Array([1]))),
      badHeader: await outcome(invoke('native_file_write', new Uint8Array([1]),
                                      {headers: {'x-brevimark-file': 'e30='}})),
      jsonBody: await outcome(invoke('native_file_write', {path: folder + '/json.txt'},
          {headers: {'x-brevimark-file': header({path: folder + '/json.txt', expected: {}})}})),
      jsonNoHeader: await outcome(invoke('native_file_write', {})),
      created: await outcome(save(folder + '/new.txt', null, 'new')),
      large: await outcome(save(folder + '/large.txt', null, 'L'.repeat(5 * 1024 * 1024 + 3))),
      empty: await outcome(invoke('native_file_write', new Uint8Array(0),
          {headers: {'x-brevimark-file': header({path: folder + '/empty.txt', expected: {}})}})),
    };
  )js");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  // The router's own argument errors are plain messages.
  ASSERT_TRUE(r["missing"]["err"].is_string()) << r.dump();
  // Only the backticked argument name is checked, so the router's wording can change without
  // breaking this test.
  EXPECT_NE(r["missing"]["err"].get<std::string>().find("`path`"), std::string::npos);
  ASSERT_TRUE(r["mistyped"]["err"].is_string()) << r.dump();
  EXPECT_NE(r["mistyped"]["err"].get<std::string>().find("`path`"), std::string::npos);
  auto file_error = [](const char* name, const char* message) { return json({{"name", name}, {"message", message}}); };
  EXPECT_EQ(r["folder"]["err"], file_error("TypeMismatchError", "Choose a regular file, not a folder or symbolic link."));
  EXPECT_EQ(r["outside"]["err"], file_error("NotAllowedError", "Choose this file or folder again to allow access."));
  // A relative path is answered with false rather than an error.
  EXPECT_EQ(r["relative"]["ok"], false);
  EXPECT_EQ(r["noHeader"]["err"], file_error("DataError", "Missing save location."));
  // A padded header value is refused as invalid, not as missing.
  EXPECT_EQ(r["badHeader"]["err"], file_error("DataError", "Invalid save request."));
  // Headers come with a JSON body too: read first, then the body refused.
  EXPECT_EQ(r["jsonBody"]["err"], file_error("DataError", "File data must be sent as bytes."));
  EXPECT_EQ(r["jsonNoHeader"]["err"], file_error("DataError", "Missing save location."));
  // The refused JSON-body save created no file.
  EXPECT_FALSE(std::filesystem::exists(dir / "json.txt"));
  EXPECT_EQ(r["created"]["ok"], nullptr) << r.dump();
  // Larger than any JSON command's body: a save sets no limit of its own.
  EXPECT_EQ(r["large"]["ok"], nullptr) << r.dump();
  // Every one of the 5,242,883 bytes arrived on disk.
  EXPECT_EQ(std::filesystem::file_size(dir / "large.txt"), 5u * 1024 * 1024 + 3);
  EXPECT_EQ(r["empty"]["ok"], nullptr) << r.dump();
  EXPECT_EQ(test_support::read_file(dir / "new.txt"), "new");
  EXPECT_EQ(test_support::read_file(dir / "empty.txt"), "");
}

}  // namespace
