// The command channel through our web process extension: calls carried as
// user messages with memfds, judged exactly as ipc:// calls are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "framework/ui_thread.hpp"
#include "support/gui_harness.hpp"

namespace {

using namespace framework;
using nlohmann::json;
using test_support::await_js;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_loaded;

// `connect-src` lets the page reach only its own origin and `ipc:`, and `frame-src 'self'` lets
// the same-origin iframe load.
constexpr const char* policy =
    "default-src 'self'; script-src 'self'; connect-src 'self' ipc:; frame-src 'self'";

// `app.js` sets `fileRan`, which the tests wait on as the sign that a load of this page finished.
constexpr const char* index_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>transport</title><script src="/app.js"></script></head>
<body><iframe id="inner" src="/inner.html"></iframe></body></html>)html";
constexpr const char* inner_page = R"html(<!doctype html><html><head><title>inner</title></head><body>inner</body></html>)html";
constexpr const char* app_script = "window.fileRan = true;";

// One byte more than the 64 MiB body the test sends, so that body fits and a body of 64 MiB + 2 is
// over by one.
constexpr std::size_t big_limit = (64u << 20) + 1;

// A single application shared by every test in this file (see `harness`), so each test leaves the
// main window back on `index.html` with fetch working.
struct Harness {
  std::shared_ptr<test_support::MemoryAssets> assets = std::make_shared<test_support::MemoryAssets>();
  std::unique_ptr<Application> app;
  std::vector<std::string> handled;
  std::vector<Responder> held;
  json last_headers;
  BodyBytes kept;

  Harness() {
    assets->files = {{"/index.html", index_page}, {"/inner.html", inner_page}, {"/app.js", app_script}};
    AppConfig config = test_support::test_config(assets);
    config.content_security_policy = policy;
    Builder builder(std::move(config));
    // "main" and "second" may call; any other window is refused.
    builder.grant_check([](const Caller& caller, std::string_view key) -> base::Status {
      // Both the window label and the page's origin must pass; a granted window on another origin
      // is refused too.
      if ((caller.window == "main" || caller.window == "second") && on_interface_origin(caller.url)) return {};
      return base::fail(refusal::not_allowed(key));
    });
    // Only `big` gets the large limit; every other command, `echo` included, is held to the
    // default.
    builder.body_limit([](std::string_view key) -> std::size_t {
      return key == "big" ? big_limit : default_body_limit;
    });
    builder.invoke_handler([this](Invocation call) { route(std::move(call)); });
    auto built = builder.build();
    if (!built) throw std::runtime_error(built.error());
    app = std::move(*built);
    app->start([](Application&, RunEvent&) {});
  }

  // Every call that reaches the handler is recorded before it is dispatched, unknown commands
  // included, so an unchanged `handled` size proves a refusal happened earlier.
  void route(Invocation call) {
    const std::string& name = call.command;
    handled.push_back(name);
    if (name == "echo") {
      auto* args = std::get_if<json>(&call.payload);
      if (!args) return call.responder.reject(refusal::expected_json(name));
      // The answer echoes back the window and origin the host attributed to the caller, so a test
      // can see what the page could not set itself.
      call.responder.resolve({{"got", *args}, {"window", call.caller.window}, {"origin", call.caller.origin}});
    } else if (name == "big") {
      auto* raw = std::get_if<RawBody>(&call.payload);
      if (!raw) return call.responder.reject("Binary data required");
      last_headers = raw->headers;
      std::string answer(raw->bytes.view());
      // Each byte comes back one higher and wraps, so 255 returns as 0; the page checks `(bytes[i]
      // + 1) & 255`.
      for (auto& b : answer) b = static_cast<char>(b + 1);
      // The answer is sent from a detached thread, so replies made off the UI thread are
      // exercised.
      std::thread([responder = std::move(call.responder), answer = std::move(answer)]() mutable {
        responder.resolve_bytes(std::move(answer));
      }).detach();
    } else if (name == "sum") {
      // Read off the UI thread after the call has left it, as a handler on
      // the workers would.
      auto* raw = std::get_if<RawBody>(&call.payload);
      if (!raw) return call.responder.reject("Binary data required");
      // The body moves into the thread with the lambda, so its bytes must stay readable after
      // `route` has returned.
      std::thread([responder = std::move(call.responder), bytes = raw->bytes]() mutable {
        std::uint64_t sum = 0;
        for (unsigned char b : bytes.view()) sum += b;
        responder.resolve({{"size", bytes.size()}, {"sum", sum}});
      }).detach();
    } else if (name == "keep") {
      // Holds the body past its answer, as a handler finishing its work
      // later might.
      auto* raw = std::get_if<RawBody>(&call.payload);
      if (!raw) return call.responder.reject("Binary data required");
      // Kept past the answer; a later test checks that bodies sent afterwards leave it unchanged.
      kept = raw->bytes;
      call.responder.resolve(nullptr);
    } else if (name == "slow") {
      // The responder is held unanswered; the leak test answers it after the page or window is
      // gone.
      held.push_back(std::move(call.responder));
    } else {
      call.responder.reject(refusal::not_found(name));
    }
  }

  // Dereferenced without a check: the `main` window must exist for the life of the shared harness.
  Window& main() { return *app->window("main"); }
};

Harness& harness() { return test_support::shared_harness<Harness>(); }

// Bodies and answers of ours this process holds open (WebKit keeps memfds
// of its own, more or fewer as it draws).
int open_memfds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    // Only descriptors whose target carries this program's memfd name prefix are counted, so
    // memfds the web engine opens for itself do not disturb the count.
    if (!error && target.string().starts_with("/memfd:brevimark-")) ++count;
  }
  return count;
}

// The page's fetch is broken first: an answer can only have come through
// the extension.
constexpr const char* without_fetch = "window.fetch = () => Promise.reject('fetch is off'); true";

TEST(TransportGui, OnlyTheMainFrameOfAnInterfacePageHasTheTransport) {
  auto& h = harness();
  // Waits for the iframe as well, because its bridge is checked below.
  ASSERT_TRUE(pump_until([&] {
    auto loaded = eval(h.main(), "document.getElementById('inner').contentDocument.readyState === 'complete'");
    return loaded && *loaded == true;
  }));
  // The transport object must be frozen, and neither reassignable nor configurable on `window`;
  // the iframe gets the bridge but not the transport.
  auto facts = eval(h.main(), R"js(({
      main: typeof window.__BREVIMARK_TRANSPORT__,
      frozen: Object.isFrozen(window.__BREVIMARK_TRANSPORT__),
      fixed: (() => { try { window.__BREVIMARK_TRANSPORT__ = null; } catch (e) {}
                      return typeof window.__BREVIMARK_TRANSPORT__ === 'object' &&
                             !Object.getOwnPropertyDescriptor(window, '__BREVIMARK_TRANSPORT__').configurable; })(),
      inner: typeof document.getElementById('inner').contentWindow.__BREVIMARK_TRANSPORT__,
      innerBridge: typeof document.getElementById('inner').contentWindow.__BREVIMARK__,
    }))js");
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, json({{"main", "object"}, {"frozen", true}, {"fixed", true}, {"inner", "undefined"},
                          {"innerBridge", "object"}}));
  // The same-origin frame still calls, through ipc://.
  auto inner = await_js(h.main(), "return await document.getElementById('inner').contentWindow"
                                  ".__BREVIMARK__.invoke('echo', {from: 'inner'});");
  EXPECT_EQ(inner["ok"]["got"], json({{"from", "inner"}})) << inner.dump();

  // main navigated to another origin, then back.
  h.main().load_url("data:text/html,<!doctype html><title>elsewhere</title>");
  // A `data:` page is on another origin, so no transport may be installed there.
  ASSERT_TRUE(wait_loaded(h.main(), "document.title === 'elsewhere' && document.readyState === 'complete'"));
  EXPECT_EQ(eval(h.main(), "typeof window.__BREVIMARK_TRANSPORT__"), json("undefined"));
  // Back on the interface origin, the transport is installed again for the new document.
  h.main().load_url("index.html");
  ASSERT_TRUE(wait_loaded(h.main(), "document.readyState === 'complete' && window.fileRan"));
  EXPECT_EQ(eval(h.main(), "typeof window.__BREVIMARK_TRANSPORT__"), json("object"));
}

TEST(TransportGui, JsonAndA64MebibyteRoundTripWithHeadersGoThroughTheExtension) {
  auto& h = harness();
  // From here on, an answer can only have come through the extension.
  ASSERT_TRUE(eval(h.main(), without_fetch));
  auto echoed = await_js(h.main(), "return await __BREVIMARK__.invoke('echo', {text: 'Grüße', n: [1, null]});");
  // The origin is the interface origin the host assigned, not anything the page sent.
  EXPECT_EQ(echoed["ok"], json({{"got", {{"text", "Grüße"}, {"n", {1, nullptr}}}},
                                {"window", "main"},
                                {"origin", "brevimark://localhost"}}))
      << echoed.dump();

  // A large JSON text travels as a memfd, a small one inline.
  auto long_text = await_js(h.main(), "return (await __BREVIMARK__.invoke('echo', {t: 'é'.repeat(300000)})).got.t.length;");
  // 300000 is the length in UTF-16 units; in UTF-8 the text is 600000 bytes of `é` alone.
  EXPECT_EQ(long_text["ok"], 300000) << long_text.dump();

  // Only every 4093rd byte is set and checked, which keeps the page's loops short over 64 MiB.
  auto big = await_js(h.main(), R"js(
      const bytes = new Uint8Array(64 * 1024 * 1024);
      for (let i = 0; i < bytes.length; i += 4093) bytes[i] = (i * 7) & 255;
      // a view into a larger buffer: only its own bytes travel
      const padded = new Uint8Array(bytes.length + 16);
      padded.set(bytes, 8);
      const answer = await __BREVIMARK__.invoke('big', padded.subarray(8, 8 + bytes.length),
                                                 { headers: { 'X-Offset': '42', 'Origin': 'forged' } });
      if (!(answer instanceof ArrayBuffer)) return 'not bytes: ' + typeof answer;
      const back = new Uint8Array(answer);
      if (back.length !== bytes.length) return 'length ' + back.length;
      for (let i = 0; i < back.length; i += 4093) if (back[i] !== ((bytes[i] + 1) & 255)) return 'wrong byte at ' + i;
      return back.length;)js");
  EXPECT_EQ(big, json({{"ok", 64 * 1024 * 1024}})) << big.dump();
  // Header names arrive lower-cased, a binary body gets `application/octet-stream`, and the forged
  // `Origin` is replaced by the real one.
  EXPECT_EQ(h.last_headers["x-offset"], "42");
  EXPECT_EQ(h.last_headers["content-type"], "application/octet-stream");
  EXPECT_EQ(h.last_headers["origin"], "brevimark://localhost");  // the page cannot name its own

  // Over its command's limit: refused before any handler sees it.
  auto before = h.handled.size();
  // 64 MiB + 2 is one byte over `big_limit`.
  auto over = await_js(h.main(), "return await __BREVIMARK__.invoke('big', new Uint8Array(64 * 1024 * 1024 + 2));");
  EXPECT_EQ(over["err"], body_too_large("big", big_limit)) << over.dump();
  auto json_over = await_js(h.main(), "return await __BREVIMARK__.invoke('echo', {t: 'x'.repeat(1 << 20)});");
  EXPECT_EQ(json_over["err"], body_too_large("echo", default_body_limit));
  // Neither oversized call reached `route`.
  EXPECT_EQ(h.handled.size(), before);
  ASSERT_TRUE(wait_loaded(h.main(), "true"));
  // Reloading restores `fetch`, which `without_fetch` replaced.
  h.main().load_url("index.html");  // fetch back for the tests after
  ASSERT_TRUE(wait_loaded(h.main(), "document.readyState === 'complete' && window.fileRan && window.fetch.name === 'fetch'"));
}

// Bodies of one size, in flight together or one after another, each
// arrive as they were sent; one the host still holds after answering does
// not change when the page sends the next.
TEST(TransportGui, BodiesOfTheSameSizeEachArriveWholeAndStayAsSent) {
  auto& h = harness();
  auto sums = await_js(h.main(), R"js(
      const size = 1 << 20;
      const made = k => new Uint8Array(size).fill(k);
      const together = await Promise.all([1, 2, 3].map(k => __BREVIMARK__.invoke('sum', made(k))));
      const after = [];
      for (const k of [4, 5, 6, 7, 8]) after.push(await __BREVIMARK__.invoke('sum', made(k)));
      return [...together, ...after].map(a => a.sum / a.size);)js");
  // Every byte of a body is k, so sum / size gives k back, e.g. 3 × 1048576 / 1048576 = 3; a byte
  // from another body would show as a fraction.
  EXPECT_EQ(sums["ok"], json({1, 2, 3, 4, 5, 6, 7, 8})) << sums.dump();

  // Two more bodies of the same new size follow the kept one, so they could land in memory of the
  // same size as it.
  auto kept = await_js(h.main(), R"js(
      const size = (1 << 20) - 7;  // a size no earlier body had
      await __BREVIMARK__.invoke('keep', new Uint8Array(size).fill(1));
      for (const k of [2, 3]) await __BREVIMARK__.invoke('sum', new Uint8Array(size).fill(k));
      return true;)js");
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  ASSERT_EQ(h.kept.size(), (1u << 20) - 7);
  // The kept body must still be all ones after the two later sends.
  auto changed = h.kept.view().find_first_not_of('\x01');
  EXPECT_EQ(changed, std::string_view::npos) << "byte " << changed << " changed";
  // Lets go of the body so that it does not outlive this test.
  h.kept = {};
}

TEST(TransportGui, AWindowNoGrantNamesIsRefusedAsThroughIpc) {
  auto& h = harness();
  WindowOptions options;
  // `presentation` is not a label the grant check allows.
  options.label = "presentation";
  options.url = "index.html";
  options.width = 320;
  options.height = 200;
  auto window = h.app->create_window(options);
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(wait_loaded(**window, "document.readyState === 'complete' && window.fileRan"));
  auto before = h.handled.size();
  // The transport is installed for any interface page; the refusal comes from the grant check.
  EXPECT_EQ(eval(**window, "typeof window.__BREVIMARK_TRANSPORT__"), json("object"));
  ASSERT_TRUE(eval(**window, without_fetch));
  auto refused = await_js(**window, "return await __BREVIMARK__.invoke('echo', {});");
  EXPECT_EQ(refused["err"], refusal::not_allowed("echo")) << refused.dump();
  auto raw = await_js(**window, "return await __BREVIMARK__.invoke('big', new Uint8Array(10));");
  EXPECT_EQ(raw["err"], refusal::not_allowed("big")) << raw.dump();
  // The transport by hand, with a made-up command and no body.
  auto by_hand = await_js(**window, R"js(
      return await new Promise(resolve => window.__BREVIMARK_TRANSPORT__.send('echo', '{}', undefined,
          (status, type, value) => resolve([status, type, JSON.parse(value)])));)js");
  // Calling the transport directly gives the same 400 and JSON refusal as the bridge does.
  EXPECT_EQ(by_hand["ok"], json({400, "application/json", refusal::not_allowed("echo")})) << by_hand.dump();
  // No refused call reached a handler.
  EXPECT_EQ(h.handled.size(), before);
  (*window)->destroy();
  // The window is gone only once the application no longer finds its label.
  EXPECT_TRUE(pump_until([&] { return h.app->window("presentation") == nullptr; }));
}

// A reply for a page that went away is sent and dropped: no crash, and
// the answer's memfd does not stay open in the host.
TEST(TransportGui, AnAnswerForAPageThatLeftNeitherCrashesNorLeaks) {
  auto& h = harness();
  // Counted before the slow calls, so memfds left behind by earlier tests do not count as a leak
  // here.
  int baseline = open_memfds();
  // main navigates away while its call waits.
  auto started = eval(h.main(), "__BREVIMARK__.invoke('slow', new Uint8Array(1024)).then(() => {}, () => {}); true");
  ASSERT_TRUE(started);
  // The call reached the handler and now waits in `held`.
  ASSERT_TRUE(pump_until([&] { return h.held.size() == 1; }));
  EXPECT_EQ(open_memfds(), baseline);  // the body's descriptor is already closed
  // The query string makes this a new document, so the page that made the call is gone.
  h.main().load_url("index.html?again=1");
  ASSERT_TRUE(wait_loaded(h.main(), "location.search === '?again=1' && document.readyState === 'complete'"));

  // A second window closes while its call waits.
  WindowOptions options;
  // `second` is granted, so its call reaches `route` and waits like the first.
  options.label = "second";
  options.url = "index.html";
  auto window = h.app->create_window(options);
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(wait_loaded(**window, "document.readyState === 'complete' && window.fileRan"));
  ASSERT_TRUE(eval(**window, "__BREVIMARK__.invoke('slow', new Uint8Array(10)).then(() => {}, () => {}); true"));
  ASSERT_TRUE(pump_until([&] { return h.held.size() == 2; }));
  (*window)->destroy();
  ASSERT_TRUE(pump_until([&] { return h.app->window("second") == nullptr; }));

  // 8 MiB answers for pages that no longer exist; each must be sent and its memfd closed.
  for (auto& responder : h.held) responder.resolve_bytes(std::string(8 << 20, 'x'));
  h.held.clear();
  // Closing may lag the answer, so the count is awaited rather than read at once.
  EXPECT_TRUE(pump_until([&] { return open_memfds() == baseline; })) << open_memfds() << " memfds open";
  // The new page calls as before.
  auto echoed = await_js(h.main(), "return await __BREVIMARK__.invoke('echo', {after: true});");
  EXPECT_EQ(echoed["ok"]["got"], json({{"after", true}})) << echoed.dump();
  // The new page's own call leaves no memfd open either.
  EXPECT_EQ(open_memfds(), baseline);
}

}  // namespace
