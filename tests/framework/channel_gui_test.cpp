// A real window under Xvfb on an in-memory interface: the page's road
// through the interface origin, the command channel, events and the asset
// scheme.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "framework/ui_thread.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace framework;
using nlohmann::json;
using test_support::await_js;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_loaded;

// The product's policy shape; asset: is added to connect-src so the test
// page can read range answers with fetch.
constexpr const char* policy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset:; media-src 'self' blob: asset:; "
    "connect-src 'self' http://127.0.0.1:17423 ws://127.0.0.1:17423 blob: ipc: asset:; worker-src 'self' blob:; "
    "font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-src 'self' blob:";

// The page carries one inline script, which the policy's script-src must block, and one script
// file from its own origin. window.inlineRan and window.fileRan tell the two apart.
constexpr const char* index_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Brevimark test</title>
<script>window.inlineRan = true;</script>
<script src="/assets/app.js"></script>
<style>body { background: #2a6; color: #fff; font: 32px sans-serif; }</style>
</head><body><h1>Brevimark channel test</h1><p id="status">waiting</p></body></html>)html";

// Besides marking that the file ran, it creates the arrays the events test fills later.
constexpr const char* app_script = R"js(
window.fileRan = true;
window.hostEvents = [];
window.pageEvents = [];
document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('status').textContent = 'script file ran';
});
)js";

// A plug-in that records when it was initialised and offers one command.
struct ProbePlugin : Plugin {
  // The plug-in's name. The page reaches its command as plugin:<name>|hello.
  std::string plugin;
  // Points at the harness's plugin_order; initialize appends the name there, so the order of
  // initialisation can be checked.
  std::vector<std::string>* order;
  ProbePlugin(std::string n, std::vector<std::string>* o) : plugin(std::move(n)), order(o) {}
  std::string name() const override { return plugin; }
  base::Status initialize(PluginRegistrar& registrar) override {
    order->push_back(plugin);
    // The handler captures the name by value, so its answer does not depend on the plug-in object
    // staying alive.
    registrar.command("hello", [name = plugin](Invocation call) { call.responder.resolve("hello from " + name); });
    return {};
  }
};

// Managed state read back through state<CaseCounter>(). NeverManaged is never registered, so
// try_state returns null for it.
struct CaseCounter {
  int cases = 7;
};
struct NeverManaged {};

// One application with its main window serves every test in this file, through shared_harness.
// Later tests therefore see what earlier ones did, and the last one ends the application. The
// vectors record what each callback saw.
struct Harness {
  std::shared_ptr<test_support::MemoryAssets> assets = std::make_shared<test_support::MemoryAssets>();
  std::unique_ptr<Application> app;
  std::vector<std::string> handled;  // application commands that reached the handler
  std::vector<std::string> run_events;
  std::vector<std::string> opened_externally;
  std::vector<std::string> window_events;
  bool main_existed_in_setup = false;
  // The close and exit callbacks decrement these counters. While a counter is positive, each
  // matching request is prevented once.
  int closes_to_prevent = 0;
  int exits_to_prevent = 0;
  std::vector<std::optional<int>> exit_statuses;
  std::vector<std::string> plugin_order;
  std::vector<std::string> opened;
  // Responders of "slow" calls, kept unanswered until a test answers them itself.
  std::vector<Responder> held;

  Harness() {
    assets->files = {{"/index.html", index_page}, {"/assets/app.js", app_script}};
    // This digest is added to the served script-src, as the first test checks.
    assets->script_digests = {{DigestSource::Kind::script, "'sha256-dGVzdA=='"}};
    AppConfig config = test_support::test_config(assets);
    config.content_security_policy = policy;
    // External opening is recorded instead of launching anything.
    config.open_external = [this](const std::string& url) { opened_externally.push_back(url); };

    Builder builder(std::move(config));
    builder.manage(std::make_shared<CaseCounter>());
    builder.plugin(std::make_unique<ProbePlugin>("probe", &plugin_order));
    builder.plugin(std::make_unique<ProbePlugin>("second", &plugin_order));
    // Records whether the main window already exists when setup runs; the first test expects it
    // does.
    builder.setup([this](Application& a) {
      main_existed_in_setup = a.window("main") != nullptr;
      return base::Status();
    });
    builder.on_window_event([this](Application&, Window& window, WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::close_requested) {
        window_events.push_back(window.label() + ":close_requested");
        if (closes_to_prevent > 0) {
          --closes_to_prevent;
          event.prevent_close();
        }
      } else if (event.kind == WindowEvent::Kind::destroyed) {
        window_events.push_back(window.label() + ":destroyed");
      }
    });
    builder.invoke_handler([this](Invocation call) { route(std::move(call)); });
    // "chunk" gets (4 << 20) + 1 = 4194305 bytes, one more than the 4 MiB body the page sends, so
    // that body fits. Every other command gets default_body_limit, which the 50-million-character
    // echo call exceeds.
    builder.body_limit([](std::string_view key) -> std::size_t {
      return key == "chunk" ? (4u << 20) + 1 : default_body_limit;
    });
    auto built = builder.build();
    // A failed build throws, so no test runs against an application that was never built.
    if (!built) throw std::runtime_error(built.error());
    app = std::move(*built);
    // Each run event is recorded. For exit_requested the status is kept too, and the exit may be
    // prevented.
    app->start([this](Application&, RunEvent& event) {
      switch (event.kind) {
        case RunEvent::Kind::ready: run_events.push_back("ready"); break;
        case RunEvent::Kind::opened:
          run_events.push_back("opened");
          opened.insert(opened.end(), event.urls.begin(), event.urls.end());
          break;
        case RunEvent::Kind::exit_requested:
          run_events.push_back("exit_requested");
          exit_statuses.push_back(event.status);
          if (exits_to_prevent > 0) {
            --exits_to_prevent;
            event.prevent_exit();
          }
          break;
        case RunEvent::Kind::exit: run_events.push_back("exit"); break;
      }
    });
  }

  // A small router: exact names only.
  void route(Invocation call) {
    // Names are matched exactly, so "Echo" falls through to not_found.
    const std::string& name = call.command;
    if (name == "echo") {
      handled.push_back(name);
      auto* args = std::get_if<json>(&call.payload);
      // A raw body where JSON is expected is rejected with expected_json, before anything is
      // echoed.
      if (!args) return call.responder.reject(refusal::expected_json(name));
      // The answer carries the caller's window label and URL, as the framework reports them, so
      // tests can check who called.
      call.responder.resolve({{"got", *args}, {"window", call.caller.window}, {"url", call.caller.url}});
    } else if (name == "chunk") {
      handled.push_back(name);
      auto* raw = std::get_if<RawBody>(&call.payload);
      if (!raw) return call.responder.reject("Binary data required");
      if (raw->headers["x-offset"] != "42") return call.responder.reject("Missing offset");
      std::string answer(raw->bytes.view());
      // Each byte must equal (i * 7) & 255, the pattern the page writes. For example, byte 40 is
      // 280 & 255 = 24.
      for (std::size_t i = 0; i < answer.size(); ++i)
        if (static_cast<unsigned char>(answer[i]) != ((i * 7) & 255)) return call.responder.reject("corrupted");
      // Each byte is raised by one with wrap-around, which the page checks as (i * 7 + 1) & 255.
      for (auto& b : answer) b = static_cast<char>(b + 1);
      // Answered from a worker, as asynchronous commands do.
      std::thread([responder = std::move(call.responder), answer = std::move(answer)]() mutable {
        responder.resolve_bytes(std::move(answer));
      }).detach();
    } else if (name == "slow") {
      handled.push_back(name);
      held.push_back(std::move(call.responder));  // answered when the test says so
    } else if (name == "file_error") {
      handled.push_back(name);
      // reject_value rejects with an object, which the page receives unchanged as its error.
      call.responder.reject_value({{"name", "NotFoundError"}, {"message", "gone"}});
    } else if (name == "explode") {
      handled.push_back(name);
      // The thrown message reaches the page as the rejection text.
      throw std::runtime_error("handler exploded");
    } else {
      // Unknown names are not pushed to handled, so refusal tests can compare its size.
      call.responder.reject(refusal::not_found(name));
    }
  }

  // Dereferences without a check, so this is valid only while the main window exists; the last
  // test destroys it.
  Window& main() { return *app->window("main"); }
};

// The first test to call this builds the shared harness, and every later test gets the same
// instance.
Harness& harness() { return test_support::shared_harness<Harness>(); }

TEST(FrameworkGui, TheInterfacePageLoadsUnderItsPolicyWithTheBridge) {
  auto& h = harness();
  EXPECT_TRUE(h.main_existed_in_setup);
  // Only ready so far: nothing has been opened and no exit has been requested.
  EXPECT_EQ(h.run_events, std::vector<std::string>{"ready"});
  auto facts = eval(h.main(), R"js(({
      inline: window.inlineRan === true,
      file: window.fileRan === true,
      desktop: window.__BREVIMARK_DESKTOP__,
      label: window.__BREVIMARK__.metadata.currentWindow.label,
      asset: window.__BREVIMARK__.convertFileSrc('/tmp/a b#.webm'),
      origin: location.origin,
      evalBlocked: (() => { try { eval('1'); return false; } catch (e) { return true; } })(),
    }))js");
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["inline"], false) << "an inline script ran despite the policy";
  EXPECT_EQ((*facts)["file"], true);
  EXPECT_EQ((*facts)["desktop"], true);
  EXPECT_EQ((*facts)["label"], "main");
  // convertFileSrc encodes the same way asset_url does: a slash becomes %2F, a space %20 and #
  // becomes %23.
  EXPECT_EQ((*facts)["asset"], "asset://localhost/%2Ftmp%2Fa%20b%23.webm");
  EXPECT_EQ((*facts)["origin"], "brevimark://localhost");
  EXPECT_EQ((*facts)["evalBlocked"], true);

  auto headers = await_js(h.main(), R"js(
      const page = await fetch('/');
      const script = await fetch('/assets/app.js');
      return { page: page.headers.get('content-security-policy'), pageType: page.headers.get('content-type'),
               script: script.headers.get('content-security-policy'), scriptType: script.headers.get('content-type') };)js");
  ASSERT_TRUE(headers.contains("ok")) << headers.dump();
  std::string served = headers["ok"]["page"];
  EXPECT_NE(served.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-dGVzdA=='"), std::string::npos) << served;
  EXPECT_NE(served.find("media-src 'self' blob: asset: http://127.0.0.1:"), std::string::npos) << served;
  EXPECT_EQ(headers["ok"]["pageType"], "text/html");
  // Only the page carries the policy header; the script answer has none.
  EXPECT_TRUE(headers["ok"]["script"].is_null());
  EXPECT_EQ(headers["ok"]["scriptType"], "text/javascript");
}

TEST(FrameworkGui, PluginsStatesAndOpenedFilesReachTheApplication) {
  auto& h = harness();
  // Plug-ins initialise in the order they were added to the builder.
  EXPECT_EQ(h.plugin_order, (std::vector<std::string>{"probe", "second"}));
  EXPECT_EQ(h.app->state<CaseCounter>().cases, 7);
  EXPECT_EQ(h.app->try_state<NeverManaged>(), nullptr);
  auto hello = await_js(h.main(), "return [await __BREVIMARK__.invoke('plugin:probe|hello'),"
                                  "        await __BREVIMARK__.invoke('plugin:second|hello')];");
  EXPECT_EQ(hello, json({{"ok", {"hello from probe", "hello from second"}}})) << hello.dump();

  // The URLs arrive through an opened run event on the loop, so the test pumps until one arrives.
  h.app->open_urls({"file:///cases/a%20b.brevclipwright"});
  EXPECT_TRUE(pump_until([&] { return !h.opened.empty(); }));
  EXPECT_EQ(h.opened, std::vector<std::string>{"file:///cases/a%20b.brevclipwright"});

  // A plug-in that fails makes the build fail, naming it.
  struct Failing : Plugin {
    std::string name() const override { return "broken"; }
    base::Status initialize(PluginRegistrar&) override { return base::fail("no backend"); }
  };
  // A fresh builder with an empty config and only the failing plug-in; its build error must name
  // both the plug-in and its message.
  Builder builder(AppConfig{});
  builder.plugin(std::make_unique<Failing>());
  auto failed = builder.build();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("broken"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("no backend"), std::string::npos) << failed.error();
}

TEST(FrameworkGui, JsonAndFourMebibyteRawCallsGoBothWays) {
  auto& h = harness();
  // Non-ASCII text and nested values check the JSON round trip in both directions.
  auto echoed = await_js(h.main(), "return await __BREVIMARK__.invoke('echo', {a: 1, text: 'Grüße', list: [true, null]});");
  ASSERT_TRUE(echoed.contains("ok")) << echoed.dump();
  EXPECT_EQ(echoed["ok"]["got"], json({{"a", 1}, {"text", "Grüße"}, {"list", {true, nullptr}}}));
  EXPECT_EQ(echoed["ok"]["window"], "main");
  EXPECT_EQ(echoed["ok"]["url"], "brevimark://localhost/index.html");

  // The page sends 4 MiB of raw bytes with an x-offset header. The handler checks the pattern and
  // answers with every byte raised by one, and the page requires an ArrayBuffer with the shifted
  // pattern.
  auto chunk = await_js(h.main(), R"js(
      const bytes = new Uint8Array(4 * 1024 * 1024);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
      const answer = await __BREVIMARK__.invoke('chunk', bytes, { headers: { 'x-offset': '42' } });
      if (!(answer instanceof ArrayBuffer)) return 'not bytes: ' + typeof answer;
      const back = new Uint8Array(answer);
      for (let i = 0; i < back.length; i++) if (back[i] !== ((i * 7 + 1) & 255)) return 'wrong byte at ' + i;
      return back.length;)js");
  EXPECT_EQ(chunk, json({{"ok", 4 * 1024 * 1024}})) << chunk.dump();
}

TEST(FrameworkGui, RefusalsNameTheCommandAndReachNoHandler) {
  auto& h = harness();
  // Refusals made by the framework must leave this count unchanged.
  auto before = h.handled.size();
  auto reject = [&](const std::string& body) { return await_js(h.main(), body)["err"]; };

  EXPECT_EQ(reject("return await __BREVIMARK__.invoke('Echo', {});"), refusal::not_found("Echo"));
  // Plug-in command names are case-sensitive too. With the right name but no event argument, the
  // refusal names the missing argument.
  EXPECT_EQ(reject("return await __BREVIMARK__.invoke('plugin:event|Listen', {event: 'x', handler: 1});"),
            refusal::not_found("plugin:event|Listen"));
  EXPECT_EQ(reject("return await __BREVIMARK__.invoke('plugin:event|listen', {handler: 1});"),
            refusal::missing_argument("plugin:event|listen", "event"));
  // A body that claims to be JSON but is not.
  auto malformed = await_js(h.main(), R"js(
      const r = await fetch('ipc://localhost/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                     body: '{"a": 1' });
      return { status: r.status, body: await r.json() };)js");
  EXPECT_EQ(malformed["ok"]["status"], 400);
  std::string text = malformed["ok"]["body"];
  EXPECT_NE(text.find("echo"), std::string::npos) << text;
  EXPECT_EQ(h.handled.size(), before);

  // Bytes where JSON is expected, an object rejection and a thrown exception.
  EXPECT_EQ(reject("return await __BREVIMARK__.invoke('echo', new Uint8Array([1, 2]));"), refusal::expected_json("echo"));
  EXPECT_EQ(reject("return await __BREVIMARK__.invoke('file_error');"), json({{"name", "NotFoundError"}, {"message", "gone"}}));
  EXPECT_EQ(reject("return await __BREVIMARK__.invoke('explode');"), "handler exploded");
}

// A page outside the interface has no bridge; posting to the channel by
// hand reaches nothing, and it cannot read the answer either.
constexpr const char* post_by_hand = R"js(
    try {
      const r = await fetch('ipc://localhost/echo', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                     body: '{"from": "elsewhere"}'});
      return 'read ' + r.status + ' ' + await r.text();
    } catch (e) { return 'unreadable'; })js";

TEST(FrameworkGui, CallsFromAnotherWindowOrOriginNeverReachTheHandler) {
  auto& h = harness();
  auto before = h.handled;
  {
    // Our page, in a window no grant names.
    WindowOptions options;
    // This window loads the interface page, but no grant names its label. Every command is refused
    // with not_allowed, including event listening and plug-in commands.
    options.label = "stranger";
    options.url = "index.html";
    options.width = 320;
    options.height = 200;
    auto window = h.app->create_window(options);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(wait_loaded(**window, "document.readyState === 'complete' && window.__BREVIMARK__"));
    auto refused = await_js(**window, "return await __BREVIMARK__.invoke('echo', {from: 'elsewhere'});");
    EXPECT_EQ(refused["err"], refusal::not_allowed("echo")) << refused.dump();
    auto listen = await_js(**window, "await __BREVIMARK_EVENTS__.listen('host-event', () => {}); return 1;");
    EXPECT_EQ(listen["err"], refusal::not_allowed("plugin:event|listen"));
    auto plugin = await_js(**window, "return await __BREVIMARK__.invoke('plugin:probe|hello');");
    EXPECT_EQ(plugin["err"], refusal::not_allowed("plugin:probe|hello"));
    (*window)->destroy();
  }
  {
    // Another origin in a window of ours.
    WindowOptions options;
    options.label = "datapage";
    // A data: page is another origin: it gets no bridge, and a hand-made POST cannot read the
    // answer.
    options.url = "data:text/html,<!doctype html><title>elsewhere</title><p>elsewhere</p>";
    auto window = h.app->create_window(options);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(wait_loaded(**window, "document.title === 'elsewhere' && document.readyState === 'complete'"));
    EXPECT_EQ(await_js(**window, "return typeof window.__BREVIMARK__;")["ok"], "undefined");
    EXPECT_EQ(await_js(**window, post_by_hand)["ok"], "unreadable");
    (*window)->destroy();
  }
  // The test waits because the windows are not yet gone when destroy returns.
  EXPECT_TRUE(pump_until([&] { return h.app->window("stranger") == nullptr && h.app->window("datapage") == nullptr; }));
  EXPECT_EQ(h.handled, before);
  WindowOptions taken;
  taken.label = "main";
  // A label already in use is refused, and so is one containing a space.
  EXPECT_FALSE(h.app->create_window(taken));  // labels are unique
  taken.label = "bad label";
  EXPECT_FALSE(h.app->create_window(taken));
}

TEST(FrameworkGui, EventsReachTheListeningPageOnly) {
  auto& h = harness();
  // listen resolves to a function that stops listening; it is kept as window.stopHost for later.
  auto listened = await_js(h.main(), R"js(
      window.stopHost = await __BREVIMARK_EVENTS__.listen('host-event', e => window.hostEvents.push(e.payload));
      await __BREVIMARK_EVENTS__.listen('page-event', e => window.pageEvents.push(e.payload));
      return true;)js");
  ASSERT_EQ(listened, json({{"ok", true}})) << listened.dump();

  h.app->emit("host-event", {{"n", 1}});
  h.app->emit_to("main", "host-event", {{"n", 2}});
  // Emitting to a window that does not exist delivers nothing, and an event nobody listens to is
  // dropped.
  h.app->emit_to("presentation", "host-event", {{"n", 99}});  // no such window: nothing
  h.app->emit("unheard-event", {{"n", 98}});
  // An event emitted from another thread still arrives, after n:1 and n:2.
  std::thread([app = h.app.get()] { app->emit("host-event", {{"n", 3}, {"from", "worker"}}); }).join();
  // Delivery is asynchronous, so the test pumps until all three have arrived.
  EXPECT_TRUE(pump_until([&] {
    auto count = eval(h.main(), "window.hostEvents.length");
    return count && *count == 3;
  }));
  EXPECT_EQ(eval(h.main(), "window.hostEvents"),
            json::parse(R"([{"n":1},{"n":2},{"n":3,"from":"worker"}])"));

  // The page hears its own events, both the broadcast and the one sent to main. Then it stops
  // listening to host-event.
  auto page = await_js(h.main(), R"js(
      await __BREVIMARK_EVENTS__.emit('page-event', 'to everyone');
      await __BREVIMARK_EVENTS__.emitTo('main', 'page-event', {to: 'main'});
      await window.stopHost();
      return true;)js");
  ASSERT_EQ(page, json({{"ok", true}})) << page.dump();
  h.app->emit("host-event", {{"n", 4}});  // no longer listened to
  // The marker is emitted after n:4. Waiting for the marker first means that n:4, had it been
  // delivered, would already be counted.
  h.app->emit("page-event", "marker");
  EXPECT_TRUE(pump_until([&] {
    auto count = eval(h.main(), "window.pageEvents.length");
    return count && *count == 3;
  }));
  EXPECT_EQ(eval(h.main(), "window.pageEvents"), json::parse(R"(["to everyone",{"to":"main"},"marker"])"));
  EXPECT_EQ(eval(h.main(), "window.hostEvents.length"), json(3));
}

TEST(FrameworkGui, TheAssetSchemeServesOnlyTheScopeWithRangesAndAVideoSeeks) {
  auto& h = harness();
  test_support::TempDir dir;
  auto media = dir / "Case Media";
  std::filesystem::create_directories(media);
  auto video = media / "clip #1.webm";
  // Generates a 4-second, 160x120, 10-frames-per-second VP8 file with a keyframe every 10 frames,
  // one per second. The file name contains a space and a #.
  const char* argv[] = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=10",
                        "-c:v", "libvpx", "-b:v", "200k", "-g", "10", video.c_str(), nullptr};
  gint status = -1;
  // g_spawn_check_wait_status fails if the tool exits with a nonzero status.
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                           nullptr, &status, nullptr));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  test_support::write_file(media / "numbers.txt", "0123456789");
  test_support::write_file(dir / "outside.txt", "secret");
  // The admitted folder's name contains a space. outside.txt sits in its parent, outside the
  // scope.
  ASSERT_TRUE(h.app->asset_scope().allow_directory(media));

  // Gives the asset URL as a JSON string literal, ready to splice into the script.
  auto url = [](const std::filesystem::path& p) { return json(asset_url(p.string())).dump(); };
  // get returns the status, the Content-Range header and the body text for one request.
  auto answers = await_js(h.main(), "const get = async (u, range, ifRange) => {"
                                    "  const headers = range ? {Range: range} : {}; if (ifRange) headers['If-Range'] = ifRange;"
                                    "  const r = await fetch(u, {headers});"
                                    "  return [r.status, r.headers.get('content-range'), await r.text()]; };"
                                    "return { whole: await get(" + url(media / "numbers.txt") + "),"
                                    "  part: await get(" + url(media / "numbers.txt") + ", 'bytes=2-5'),"
                                    "  tail: await get(" + url(media / "numbers.txt") + ", 'bytes=-3'),"
                                    "  past: await get(" + url(media / "numbers.txt") + ", 'bytes=20-'),"
                                    "  unmatched: await get(" + url(media / "numbers.txt") + ", 'bytes=2-5', '\"v1\"'),"
                                    "  outside: await get(" + url(dir / "outside.txt") + "),"
                                    "  escape: await get(" + url(media.string() + "/../outside.txt") + "),"
                                    "  missing: await get(" + url(media / "none.txt") + ") };");
  ASSERT_TRUE(answers.contains("ok")) << answers.dump();
  const auto& a = answers["ok"];
  EXPECT_EQ(a["whole"], json::parse(R"([200, null, "0123456789"])"));
  // bytes=2-5 of "0123456789" is "2345". The suffix bytes=-3 becomes 7-9, which is "789".
  EXPECT_EQ(a["part"], json::parse(R"([206, "bytes 2-5/10", "2345"])"));
  EXPECT_EQ(a["tail"], json::parse(R"([206, "bytes 7-9/10", "789"])"));
  EXPECT_EQ(a["past"][0], 416);
  EXPECT_EQ(a["unmatched"], json::parse(R"([200, null, "0123456789"])"));  // no validator is sent to match
  // Paths outside the scope, including one that escapes through "..", answer 403. An absent file
  // inside the scope answers 404.
  EXPECT_EQ(a["outside"][0], 403);
  EXPECT_EQ(a["escape"][0], 403);
  EXPECT_EQ(a["missing"][0], 404);

  // Loading metadata and seeking to 3 s need range requests on the asset scheme. Any media error
  // rejects the promise with its code.
  auto seek = await_js(h.main(), "const v = document.createElement('video'); v.muted = true; v.preload = 'auto';"
                                 "document.body.append(v);"
                                 "const on = (name) => new Promise((ok, fail) => {"
                                 "  v.addEventListener(name, ok, {once: true});"
                                 "  v.addEventListener('error', () => fail('media error ' + (v.error && v.error.code)), {once: true}); });"
                                 "const loaded = on('loadedmetadata');"
                                 "v.src = __BREVIMARK__.convertFileSrc(" + json(video.string()).dump() + ");"
                                 "await loaded;"
                                 "const seeked = on('seeked'); v.currentTime = 3; await seeked;"
                                 "const result = {duration: v.duration, time: v.currentTime, seekable: v.seekable.length};"
                                 "v.remove(); return result;");
  ASSERT_TRUE(seek.contains("ok")) << seek.dump();
  // The tolerances allow for container rounding and for seeking to a nearby frame.
  EXPECT_NEAR(seek["ok"]["duration"].get<double>(), 4.0, 0.3);
  EXPECT_NEAR(seek["ok"]["time"].get<double>(), 3.0, 0.2);
  EXPECT_GE(seek["ok"]["seekable"].get<int>(), 1);
}

TEST(FrameworkGui, ASnapshotOfTheWindowIsNotBlank) {
  auto& h = harness();
  test_support::TempDir dir;
  std::optional<framework::SnapshotResult> png;
  // The snapshot arrives through a callback, so the test pumps until it is set.
  h.main().snapshot([&](framework::SnapshotResult image) { png = std::move(image); });
  ASSERT_TRUE(pump_until([&] { return png.has_value(); }));
  ASSERT_TRUE(*png) << "snapshot failure " << static_cast<int>(png->error());
  auto file = dir / "main-window.png";
  // The PNG bytes are written to a file so gdk-pixbuf can decode them.
  test_support::write_file(file, **png);

  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
  ASSERT_TRUE(image) << (error ? error->message : "");
  int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  EXPECT_GE(width, 300);
  EXPECT_GE(height, 200);
  int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  std::set<std::uint32_t> colours;
  std::size_t green = 0;
  // Samples every second pixel in both directions and packs RGB into 24 bits. #22aa66 is the
  // page's #2a6 background written out in full.
  for (int y = 0; y < height; y += 2)
    for (int x = 0; x < width; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      if (p[0] == 0x22 && p[1] == 0xaa && p[2] == 0x66) ++green;
    }
  g_object_unref(image);
  EXPECT_GT(colours.size(), 2u) << "the snapshot is one flat colour";
  // Roughly width * height / 4 pixels are sampled, so this threshold requires about half of the
  // samples to be the background green.
  EXPECT_GT(green, static_cast<std::size_t>(width * height / 8)) << "the page's background is missing";
}

TEST(FrameworkGui, APageThatNavigatedAwayCanCallNothing) {
  auto& h = harness();
  // A call still running when its page goes away is answered into the void.
  ASSERT_TRUE(eval(h.main(), "__BREVIMARK__.invoke('slow', {}).then(v => { window.late = v; }); 0"));
  ASSERT_TRUE(pump_until([&] { return h.held.size() == 1; }));
  auto before = h.handled;
  // Pages may not open data: documents at the top; the host may.
  h.main().load_url("data:text/html,<title>away</title><p>away</p>");
  ASSERT_TRUE(wait_loaded(h.main(), "document.title === 'away' && document.readyState === 'complete'"));
  EXPECT_EQ(h.main().url().rfind("data:", 0), 0u);
  // The late answer is sent from another thread after the page is gone; it reaches no page.
  std::thread([responder = std::move(h.held.front())]() mutable { responder.resolve("too late"); }).join();
  h.held.clear();
  EXPECT_EQ(await_js(h.main(), "return typeof window.__BREVIMARK__;")["ok"], "undefined");
  EXPECT_EQ(await_js(h.main(), post_by_hand)["ok"], "unreadable");
  EXPECT_EQ(h.handled, before);
  // Loading the interface page again brings the bridge back, and calls work again.
  h.main().load_url("index.html");
  EXPECT_TRUE(wait_loaded(h.main(), "document.readyState === 'complete' && window.fileRan"));
  EXPECT_TRUE(await_js(h.main(), "return await __BREVIMARK__.invoke('echo', {});").contains("ok"));
}

TEST(FrameworkGui, APageCannotTakeItsWindowAwayFromTheInterface) {
  auto& h = harness();
  auto before = h.handled;
  // Each navigation the page starts itself is blocked. After 200 ms the window is still on the
  // interface page, and echo still works there.
  for (const char* away : {"http://127.0.0.1:9/away.html", "file:///etc/hostname"}) {
    ASSERT_TRUE(eval(h.main(), std::string("location.href = '") + away + "'; 0"));
    auto still = await_js(h.main(), R"js(
        await new Promise(r => setTimeout(r, 200));
        return [location.href, (await __BREVIMARK__.invoke('echo', {n: 1})).url];)js");
    EXPECT_EQ(still["ok"], json({"brevimark://localhost/index.html", "brevimark://localhost/index.html"}))
        << away << " " << still.dump();
  }
  EXPECT_EQ(h.main().url(), "brevimark://localhost/index.html");
  // Only the two echo calls reached the handler.
  EXPECT_EQ(h.handled.size(), before.size() + 2);
}

TEST(FrameworkGui, ABodyOverItsCommandsLimitIsRefusedAndTheWindowStaysResponsive) {
  auto& h = harness();
  auto before = h.handled;
  // The 50-million-character payload is over the default limit, so it is refused before the
  // handler, with the text from body_too_large.
  auto refused = await_js(h.main(), R"js(
      const big = '{"pad": "' + 'x'.repeat(50 * 1000 * 1000) + '"}';
      return await __BREVIMARK__.invoke('echo', JSON.parse(big));)js");
  EXPECT_EQ(refused["err"], body_too_large("echo", default_body_limit)) << refused.dump().substr(0, 200);
  EXPECT_EQ(h.handled.size(), before.size());
  // 600 nested arrays exceed the parser's 512-level limit, so the call is refused before the
  // handler.
  auto deep = await_js(h.main(), "return await __BREVIMARK__.invoke('echo', JSON.parse('['.repeat(600) + ']'.repeat(600)));");
  EXPECT_NE(deep.value("err", "").find("nested more than 512 levels"), std::string::npos) << deep.dump();
  EXPECT_EQ(h.handled.size(), before.size());
  // After both refusals the window still answers an ordinary call.
  EXPECT_TRUE(await_js(h.main(), "return await __BREVIMARK__.invoke('echo', {small: true});").contains("ok"));
}

// Last: ends the application.
TEST(FrameworkGui, CloseAndExitGoThroughTheirRequests) {
  auto& h = harness();
  h.window_events.clear();
  // The first close request is prevented, so the main window stays.
  h.closes_to_prevent = 1;
  h.main().close();
  EXPECT_TRUE(pump_until([&] { return !h.window_events.empty(); }));
  EXPECT_EQ(h.window_events, std::vector<std::string>{"main:close_requested"});
  ASSERT_NE(h.app->window("main"), nullptr);  // prevented

  // The last window gone asks to exit without a status; refused once, then
  // an explicit exit(3) goes through the same request.
  h.exits_to_prevent = 1;
  h.main().close();
  EXPECT_TRUE(pump_until([&] { return h.exit_statuses.size() == 1; }));
  EXPECT_EQ(h.window_events,
            (std::vector<std::string>{"main:close_requested", "main:close_requested", "main:destroyed"}));
  EXPECT_EQ(h.app->window("main"), nullptr);
  EXPECT_FALSE(h.exit_statuses[0].has_value());
  EXPECT_FALSE(h.app->exited());

  // exit(3) raises exit_requested again, this time with status 3. The application counts as exited
  // only once the loop has run.
  h.app->exit(3);
  EXPECT_FALSE(h.app->exited());  // only through the loop's queue
  EXPECT_TRUE(pump_until([&] { return h.app->exited(); }));
  EXPECT_EQ(h.app->exit_status(), 3);
  EXPECT_EQ(h.exit_statuses.back(), 3);
  EXPECT_EQ(h.run_events.back(), "exit");

  // Dropping the application takes its remaining windows with it quietly;
  // work posted for it afterwards finds nothing.
  WindowOptions last;
  last.label = "last";
  ASSERT_TRUE(h.app->create_window(last));
  h.app->emit("host-event", nullptr);
  h.app->exit(0);
  auto events = h.window_events.size();
  // The emit and exit(0) were queued before the reset. After it, no destroyed event is recorded
  // for "last".
  h.app.reset();
  bool turned = false;
  // A task posted after the reset still runs, showing the loop keeps turning without the
  // application.
  framework::ui::post([&] { turned = true; });
  EXPECT_TRUE(pump_until([&] { return turned; }));
  EXPECT_EQ(h.window_events.size(), events);
}

}  // namespace
