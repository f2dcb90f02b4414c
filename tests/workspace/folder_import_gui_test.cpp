// Folder import through the real channel, from the page of `main`.
#include <gtest/gtest.h>

#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// 5 << 20 = 5,242,880 bytes of the (i * 31 + 7) mod 256 pattern, beside a symlink to that file.
TEST(FolderImportChannel, ThePagePicksListsAndReadsAFileBackWhole) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  const std::size_t size = 5 << 20;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
  test_support::write_file(dir / "exhibit.pdf", bytes);
  std::filesystem::create_symlink(dir / "exhibit.pdf", dir / "alias.pdf");
  // The stub dialog answers the next folder panel with the temp folder.
  harness.dialogs->pick({dir.path()});

  // The page reads the file from offset 0 in whatever pieces the channel returns and checks each
  // byte against the same formula. It stops once the count reaches the size. It then tries one
  // read past the end, one read after closing, and one pick with an unknown purpose.
  json result = harness.page(R"js(
    const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
    const selection = await invoke('folder_import_pick', {purpose: 'library'});
    const file = selection.files.find(f => f.name === 'exhibit.pdf');
    let same = true, read = 0, pieces = [];
    for (;;) {
      const got = new Uint8Array(await invoke('folder_import_read', {token: selection.token, fileId: file.id, offset: read}));
      pieces.push(got.length);
      for (let i = 0; i < got.length; i++) if (got[i] !== (((read + i) * 31 + 7) & 255)) { same = false; break; }
      read += got.length;
      if (read >= file.size) break;
    }
    let after;
    try { await invoke('folder_import_read', {token: selection.token, fileId: file.id, offset: read}); } catch (e) { after = e; }
    await invoke('folder_import_close', {token: selection.token});
    let closed;
    try { await invoke('folder_import_read', {token: selection.token, fileId: file.id, offset: 0}); } catch (e) { closed = e; }
    let purpose;
    try { await invoke('folder_import_pick', {purpose: 'elsewhere'}); } catch (e) { purpose = e; }
    return {selection, same, read, pieces, after, closed, purpose};
  )js");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  const json& selection = r["selection"];
  // The selection is named after the folder, and relative paths start with that name.
  EXPECT_EQ(selection["name"], dir.path().filename().string());
  ASSERT_EQ(selection["files"].size(), 1u);
  EXPECT_EQ(selection["files"][0]["relativePath"], dir.path().filename().string() + "/exhibit.pdf");
  EXPECT_EQ(selection["files"][0]["size"], size);
  // The symlink is left out with a stated reason, not silently.
  EXPECT_EQ(selection["skipped"], json::parse(R"([{"name":"alias.pdf","reason":"Linked folders and symbolic links are not included."}])"));
  EXPECT_TRUE(r["same"].get<bool>());
  EXPECT_EQ(r["read"], size);
  // 5,242,880 / 1,048,576 = 5 full pieces of 1 MiB.
  EXPECT_EQ(r["pieces"], json::parse("[1048576,1048576,1048576,1048576,1048576]"));
  // The read ended with its last piece, so reading on at the end offset is told to start over.
  EXPECT_EQ(r["after"], "Start reading the selected file from the beginning.");
  EXPECT_EQ(r["closed"], "Select the folder again; its access has ended.");
  EXPECT_EQ(r["purpose"], "Invalid folder operation.");

  // Only one panel opened: the bad-purpose pick never showed one. That panel asked for a single
  // folder, parented to main, with no filters and no starting path.
  auto opened = harness.dialogs->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].title, "Add a folder of case exhibits");
  EXPECT_TRUE(opened[0].directory);
  EXPECT_FALSE(opened[0].multiple);
  EXPECT_EQ(opened[0].parent, "main");
  EXPECT_TRUE(opened[0].filters.empty());
  EXPECT_FALSE(opened[0].default_path);
}

}  // namespace
