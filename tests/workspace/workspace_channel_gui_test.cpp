// The workspace storage through the real channel, from the page of `main`.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Helpers put in front of every page script. The JS `pattern` gives byte ((offset + i) * 31 + 7) &
// 255, so a chunk made at any offset equals that slice of the C++ `pattern` below. `send` begins a
// write, sends each chunk with its write id and decimal offset in headers, then finishes with the
// total size. For example, 10 MiB in 4 MiB chunks is sent at offsets 0, 4194304 and 8388608, and
// the last chunk is 2 MiB.
constexpr const char* page_helpers = R"js(
const invoke = (cmd, args, options) => window.__BREVIMARK__.invoke(cmd, args, options);
const outcome = async (p) => { try { return {ok: await p}; } catch (e) { return {err: e}; } };
const pattern = (offset, length) => {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = ((offset + i) * 31 + 7) & 255;
  return bytes;
};
const send = async (args, size, chunk) => {
  const begun = await invoke('workspace_write_begin', args);
  for (let offset = 0; offset < size; offset += chunk) {
    await invoke('workspace_write_chunk', pattern(offset, Math.min(chunk, size - offset)),
                 {headers: {'x-write-id': begun.id, 'x-offset': String(offset)}});
  }
  return {begun, done: await invoke('workspace_write_finish', {id: begun.id, size})};
};
)js";

// Whole-buffer twin of the JS pattern from offset 0, used to compute the expected digests; byte 0
// is 7, byte 1 is 38, byte 9 is 286 & 255 = 30.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i * 31) + 7) & 255);
  return bytes;
}

TEST(WorkspaceChannel, ReleaseAndRecoveryCopyThroughThePage) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  // The harness dialog answers the page's folder request with `dir`.
  harness.dialogs->pick({dir.path()});
  // 10 << 20 is 10,485,760 bytes, which is two full 4 MiB chunks and one of 2 MiB.
  const std::size_t release_size = 10 << 20;
  // The size is spliced into the JS as a number literal. The recovery snapshot gets an index
  // written in one chunk, then a 3,000,000-byte data file sent in 1 MiB chunks (1048576, 1048576,
  // 902848). The read loop asks from the running offset until an empty reply and compares each
  // reply with the pattern at that offset. `jsonChunk` sends a JSON object where bytes belong.
  const std::string script = std::string(page_helpers) + R"js(
    const caseId = crypto.randomUUID();
    const folder = await invoke('workspace_choose_folder', {kind: 'release', caseId});
    const release = await send({kind: 'release', caseId, filename: 'Exhibit list.pdf'}, )js" +
                             std::to_string(release_size) + R"js(, 4 * 1024 * 1024);
    const info = await invoke('workspace_storage_info', {caseId});
    const snapshot = crypto.randomUUID(), data = crypto.randomUUID();
    const index = new TextEncoder().encode(JSON.stringify(
        {format: 'brevimark-recovery-v1', caseId, caseName: 'Smith v Jones', savedAt: 1700000000000}));
    const begun = await invoke('workspace_write_begin',
                               {kind: 'recovery', caseId, filename: 'index.json', snapshot});
    await invoke('workspace_write_chunk', index, {headers: {'x-write-id': begun.id, 'x-offset': '0'}});
    const indexDone = await invoke('workspace_write_finish', {id: begun.id, size: index.length});
    const record = await send({kind: 'recovery', caseId, filename: data + '.bin', snapshot}, 3000000, 1 << 20);
    const list = await invoke('workspace_recovery_list', {});
    let read = 0, same = true;
    for (;;) {
      const got = new Uint8Array(await invoke('workspace_recovery_read',
                                              {snapshot, filename: data + '.bin', offset: read}));
      if (got.length === 0) break;
      const want = pattern(read, got.length);
      for (let i = 0; i < got.length; i++) if (got[i] !== want[i]) { same = false; break; }
      read += got.length;
    }
    const jsonChunk = await outcome(invoke('workspace_write_chunk', {}, {headers: {'x-write-id': 'a', 'x-offset': '0'}}));
    const removed = await invoke('workspace_recovery_remove', {snapshot});
    const after = await invoke('workspace_recovery_list', {});
    return {caseId, folder, release, info, snapshot, indexDone, record, list, read, same, jsonChunk, removed, after};
  )js";
  // The script result is wrapped as `ok`; anything else fails with the whole dump.
  json result = harness.page(script);
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  // The expected folder is canonicalised because the temp path may contain links.
  EXPECT_EQ(r["folder"], std::filesystem::canonical(dir.path()).string());
  const json& done = r["release"]["done"];
  EXPECT_EQ(done["size"], release_size);
  EXPECT_EQ(done["sha256"], base::sha256_hex(pattern(release_size)));
  std::string path = done["path"];
  // The stored name keeps the stem and extension but inserts the write id, giving "Exhibit
  // list-<id>.pdf".
  EXPECT_EQ(path, (std::filesystem::canonical(dir.path()) /
                   ("Exhibit list-" + r["release"]["begun"]["id"].get<std::string>() + ".pdf"))
                      .string());
  // Hashes the file on disk again, so the check covers the written bytes and not only the digest
  // the finish reported.
  EXPECT_EQ(base::sha256_file_hex(path).value(), done["sha256"]);
  EXPECT_EQ(r["info"]["release"], r["folder"]);
  EXPECT_EQ(r["info"]["releaseAvailable"], true);
  EXPECT_EQ(r["info"]["recoveryAvailable"], true);

  EXPECT_EQ(r["record"]["done"]["sha256"], base::sha256_hex(pattern(3'000'000)));
  ASSERT_EQ(r["list"].size(), 1u) << r.dump();
  const json& copy = r["list"][0];
  EXPECT_EQ(copy["id"], r["snapshot"]);
  EXPECT_EQ(copy["caseId"], r["caseId"]);
  EXPECT_EQ(copy["caseName"], "Smith v Jones");
  EXPECT_EQ(copy["savedAt"], 1700000000000);
  EXPECT_EQ(copy["complete"], true);
  // The snapshot total adds the data file, the index size reported by its finish, and a fixed 21.
  EXPECT_EQ(copy["bytes"], 3'000'000 + r["indexDone"]["size"].get<std::uint64_t>() + 21);
  // All 3,000,000 bytes came back before the empty read ended the loop.
  EXPECT_EQ(r["read"], 3'000'000);
  EXPECT_TRUE(r["same"].get<bool>());
  EXPECT_EQ(r["jsonChunk"]["err"], "Binary write required");
  EXPECT_EQ(r["removed"], nullptr);
  // After removal the list is empty, not missing.
  EXPECT_EQ(r["after"], json::array());
}

}  // namespace
