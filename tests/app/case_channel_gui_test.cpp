// The case store through the real channel, from the page of `main`.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/digest.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// The page's helpers: a deterministic byte pattern, and invoke.
constexpr const char* page_helpers = R"js(
const invoke = (cmd, args, options) => window.__BREVIMARK__.invoke(cmd, args, options);
const pattern = (offset, length) => {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = ((offset + i) * 31 + 7) & 255;
  return bytes;
};
)js";

// Rebuilds on the host the bytes the page's pattern writes. Every chunk starts at its own offset,
// so byte i of the whole file is ((i * 31) + 7) & 255: byte 0 is 7 and byte 1 is 38. The SHA-256
// hex of that string is both the digest the index record states and the digest the saved file must
// have.
std::string expected_digest(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i * 31) + 7) & 255);
  return base::sha256_hex(bytes);
}

// Drives one case through create, chunked write, read-back, commit, a stale second commit, close
// and the recent list, all as calls from the page script, then checks the saved file on disk.
TEST(CaseChannel, CreateCommitReadCloseAndRecentThroughThePage) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  // Queues the temporary folder as the panel's answer, so case_pick_parent hands it back and the
  // case folder is created inside dir.
  harness.dialogs->pick({dir.path()});
  // Several whole chunks and a short one; gigabytes go through scripts/bench.
  const std::size_t size = (10 << 20) + 12345;
  // With size 10498105 and 4194304-byte chunks, the write loop sends offsets 0, 4194304 and
  // 8388608, the last chunk holding 2109497 bytes. The read loop asks from the running offset
  // until an empty buffer comes back and compares each piece with the pattern at that offset. The
  // second case_commit reuses expected 0 after the first one moved the revision to 1, so it must
  // be refused.
  const std::string script = std::string(page_helpers) + R"js(
    const parent = await invoke('case_pick_parent', {});
    const info = await invoke('case_create', {parent: parent.token, name: 'Smith v Jones'});
    const begun = await invoke('case_begin_write', {token: info.token, path: 'Marked Exhibits/big.bin', unique: false});
    const size = )js" + std::to_string(size) + R"js(, chunk = 4 * 1024 * 1024;
    for (let offset = 0; offset < size; offset += chunk) {
      await invoke('case_write_chunk', pattern(offset, Math.min(chunk, size - offset)),
                   {headers: {'x-upload': begun.upload, 'x-offset': String(offset)}});
    }
    const path = await invoke('case_finish_write', {upload: begun.upload, size});
    let same = true, read = 0;
    for (;;) {
      const buffer = await invoke('case_read_chunk', {token: info.token, path, offset: read});
      const got = new Uint8Array(buffer), want = pattern(read, got.length);
      if (got.length === 0) break;
      for (let i = 0; i < got.length; i++) if (got[i] !== want[i]) { same = false; break; }
      read += got.length;
    }
    const index = {version: 1, caseId: info.id, revision: 1, generation: crypto.randomUUID(),
                   records: [{key: 'brevimark:exhibit:1', kind: 'file', path, size,
                              sha256: ')js" + expected_digest(size) + R"js('}]};
    const revision = await invoke('case_commit', {token: info.token, index, expected: 0});
    const stored = await invoke('case_index', {token: info.token});
    let stale;
    try { await invoke('case_commit', {token: info.token, index, expected: 0}); } catch (e) { stale = e; }
    await invoke('case_close', {token: info.token});
    const recent = await invoke('case_recent', {});
    return {info, path, same, read, revision, stored, stale, recent};
  )js";
  // The script's return value comes back under "ok"; the assertion dumps the whole result when
  // that key is absent.
  json result = harness.page(script);
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  EXPECT_EQ(r["path"], "Marked Exhibits/big.bin");
  EXPECT_TRUE(r["same"].get<bool>());
  // read counts every byte returned before the empty buffer, so it equals size only when reading
  // stops exactly at the end of the file.
  EXPECT_EQ(r["read"], size);
  EXPECT_EQ(r["revision"], 1);
  EXPECT_EQ(r["stored"]["revision"], 1);
  // stale holds the rejection value of the repeated commit, which arrives as this plain message
  // string.
  EXPECT_EQ(r["stale"], "The case changed on disk. Your local work is preserved; reopen the case before saving.");
  ASSERT_EQ(r["recent"].size(), 1u);
  EXPECT_EQ(r["recent"][0]["name"], "Smith v Jones");
  // Hashes the bytes on disk without going through the page, under the folder named at creation
  // and the relative path the page wrote to.
  EXPECT_EQ(base::sha256_file_hex(dir / "Smith v Jones" / "Marked Exhibits" / "big.bin").value(),
            expected_digest(size));
}

// Through our web process extension only (the page's fetch is broken
// first): an upload whose last chunk is 2 MiB + 1 bytes, read by the host
// in pieces, is saved byte for byte. The bytes repeat at no power of two,
// so a byte the host left unread in a reused buffer cannot match by chance.
TEST(CaseChannel, AnUploadThroughTheExtensionIsSavedByteForByte) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  harness.dialogs->pick({dir.path()});
  // (6 << 20) + 1 is 6291457 bytes: one 4194304-byte chunk, then a last one of 2097153 bytes.
  const std::size_t size = (6 << 20) + 1;
  json result = harness.page(std::string(page_helpers) + R"js(
    window.fetch = () => Promise.reject('fetch is off');
    const bytes = (offset, length) => {
      const out = new Uint8Array(length);
      for (let i = 0; i < length; i++) out[i] = ((offset + i) * 7 + Math.floor((offset + i) / 4096)) % 251;
      return out;
    };
    const parent = await invoke('case_pick_parent', {});
    const info = await invoke('case_create', {parent: parent.token, name: 'Smith v Jones'});
    const begun = await invoke('case_begin_write', {token: info.token, path: 'Marked Exhibits/odd.bin', unique: false});
    const size = )js" + std::to_string(size) + R"js(, chunk = 4 * 1024 * 1024;
    for (let offset = 0; offset < size; offset += chunk) {
      await invoke('case_write_chunk', bytes(offset, Math.min(chunk, size - offset)),
                   {headers: {'x-upload': begun.upload, 'x-offset': String(offset)}});
    }
    return await invoke('case_finish_write', {upload: begun.upload, size});
  )js");
  // case_finish_write resolves to the saved file's path relative to the case folder.
  ASSERT_EQ(result, json({{"ok", "Marked Exhibits/odd.bin"}})) << result.dump();
  std::string source(size, '\0');
  // The same formula as the page's bytes helper. Here i / 4096 is integer division, which matches
  // Math.floor for these non-negative offsets.
  for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  std::ifstream saved(dir / "Smith v Jones" / "Marked Exhibits" / "odd.bin", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // Lengths are asserted equal first, because std::mismatch here walks got and assumes source is
  // at least as long.
  ASSERT_EQ(got.size(), size);
  // first is the earliest position in got that differs from source, or got.end() when every byte
  // agrees.
  auto first = std::mismatch(got.begin(), got.end(), source.begin()).first;
  EXPECT_TRUE(first == got.end()) << "byte " << (first - got.begin()) << " of " << size << " differs";
}

// Checks how the router turns bad arguments, the wrong payload kind and unknown names into errors.
// Each call is wrapped by outcome, so one rejection does not end the script and every case is
// reported.
TEST(CaseChannel, RouterDecodingThroughThePage) {
  test_support::AppHarness harness;
  // Two cancelled answers for the open panel, one for each of the two case_open calls below that
  // give no path.
  harness.dialogs->answer_open(std::optional<std::vector<std::filesystem::path>>());
  harness.dialogs->answer_open(std::optional<std::vector<std::filesystem::path>>());
  json result = harness.page(std::string(page_helpers) + R"js(
    const outcome = async (p) => { try { return {ok: await p}; } catch (e) { return {err: e}; } };
    return {
      missingName: await outcome(invoke('case_create', {parent: '/tmp'})),
      negative: await outcome(invoke('case_read_chunk', {token: 't', path: 'p', offset: -1})),
      fraction: await outcome(invoke('case_read_chunk', {token: 't', path: 'p', offset: 1.5})),
      bytesToJson: await outcome(invoke('case_close', new Uint8Array([1, 2, 3]))),
      jsonToBytes: await outcome(invoke('case_write_chunk', {}, {headers: {'x-upload': 'u', 'x-offset': '0'}})),
      notFound: await outcome(invoke('case_opeN', {})),
      openEmpty: await outcome(invoke('case_open', {})),
      openNull: await outcome(invoke('case_open', {path: null})),
      zoom: await outcome(invoke('zoom_status', {})),
      zoomShare: await outcome(invoke('zoom_share', {})),
      update: await outcome(invoke('signed_update_install', {version: '1'})),
      download: await outcome(invoke('open_public_download', {})),
    };
  )js");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  // When a call has no "err", the lookup yields null, whose dump "null" contains none of the
  // searched words, so a call that wrongly succeeded fails these checks.
  auto error_of = [&](const char* key) { return r[key].value("err", json()).dump(); };
  EXPECT_NE(error_of("missingName").find("`name`"), std::string::npos) << r.dump();
  EXPECT_NE(error_of("negative").find("`offset`"), std::string::npos) << r.dump();
  EXPECT_NE(error_of("fraction").find("`offset`"), std::string::npos) << r.dump();
  // Bytes sent to a command that takes JSON must yield an error naming that command.
  EXPECT_NE(error_of("bytesToJson").find("case_close"), std::string::npos) << r.dump();
  // An empty object sent where bytes are required.
  EXPECT_EQ(r["jsonToBytes"]["err"], "Binary data required");
  EXPECT_NE(error_of("notFound").find("case_opeN"), std::string::npos) << r.dump();
  // Without a path the panel is shown; both times the user cancels.
  EXPECT_EQ(r["openEmpty"]["ok"], nullptr) << r.dump();
  EXPECT_EQ(r["openNull"]["ok"], nullptr) << r.dump();
  // Each of the two case_open calls without a usable path showed the panel once.
  EXPECT_EQ(harness.dialogs->opened().size(), 2u);
  // zoom_status resolves and reports its message in an error field of the result, whereas
  // zoom_share is rejected as not allowed.
  EXPECT_EQ(r["zoom"]["ok"]["error"],
            "Direct Zoom integration is not available in this Mac preview. Share the presentation window from Zoom.");
  EXPECT_NE(error_of("zoomShare").find("not allowed"), std::string::npos) << r.dump();
  EXPECT_EQ(r["update"]["err"], "Download and verify this version before installing.");
  EXPECT_EQ(r["download"]["err"], "Public updates are unavailable in this build");
}

}  // namespace

namespace {

// Chooses an item of the GTK menu bar of `main` by its id, as a click does.
bool choose_menu_item(const char* id) {
  // Walks widgets depth first from each toplevel window, looking for a menu item whose stored id
  // matches.
  bool found = false;
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    if (GTK_IS_MENU_ITEM(widget)) {
      // Each item's id is stored as object data under this key. Items without it give null and are
      // passed over.
      auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "brevimark-menu-id"));
      // found keeps a second item with the same id from being activated as well.
      if (own && std::string(own) == id && !found) {
        found = true;
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        // Returning here skips the chosen item's submenu and children.
        return;
      }
      if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) visit(submenu);
    }
    // Menu items are containers too, so their own children are walked after their submenu.
    if (GTK_IS_CONTAINER(widget)) {
      // gtk_container_get_children returns a new list that the caller frees with g_list_free; this
      // does not free the widgets in it.
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* c = children; c; c = c->next) visit(GTK_WIDGET(c->data));
      g_list_free(children);
    }
  };
  // The search covers every toplevel window, not only main, and ends with found still false when
  // no item carries the id.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) visit(GTK_WIDGET(t->data));
  g_list_free(toplevels);
  return found;
}

TEST(AppMenu, ToggleFullScreenTellsThePageOnceWhileMainHasTheFocus) {
  test_support::AppHarness harness;
  // The listener is registered, and its registration awaited, before the menu item is chosen, so
  // the event cannot arrive before there is a listener.
  ASSERT_TRUE(harness.page(R"js(
    window.fullscreenEvents = [];
    await window.__BREVIMARK_EVENTS__.listen('brevimark:fullscreen', e => window.fullscreenEvents.push(e.payload));
    return true;
  )js").contains("ok"));
  harness.main()->focus();
  // Waits up to ten seconds for main to report focus before the menu item is chosen.
  ASSERT_TRUE(test_support::pump_until([&] { return harness.main()->is_focused(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(choose_menu_item("brevimark-fullscreen"));
  // Polls, with pump_until's default timeout, until exactly one event has been recorded. An empty
  // eval result counts as not yet.
  ASSERT_TRUE(test_support::pump_until([&] {
    auto count = test_support::eval(*harness.main(), "window.fullscreenEvents.length");
    return count && *count == 1;
  }));
  // The event carries no payload, which the listener records as null.
  EXPECT_EQ(test_support::eval(*harness.main(), "JSON.stringify(window.fullscreenEvents)")->get<std::string>(),
            "[null]");
}

}  // namespace
