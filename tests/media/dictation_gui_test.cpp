// Dictation from the page of `main` through the real channel, with the
// stand-in speech helper.
#include <gtest/gtest.h>

#include "support/app_harness.hpp"
#include "speech_fixture.hpp"

namespace {

using nlohmann::json;
using namespace speech_test;

// This script is prepended to each page script. outcome turns a rejected call into {err} so that
// one script can report several failures. until polls every 10 ms, at most 2000 times (about 20
// s), and returns the test's last answer.
constexpr const char* page_helpers = R"js(
const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
const outcome = async (p) => { try { return {ok: await p}; } catch (e) { return {err: e}; } };
const until = async (test) => {
  for (let i = 0; i < 2000 && !test(); i++) await new Promise(r => setTimeout(r, 10));
  return test();
};
)js";

TEST(DictationChannel, PageListsDevicesRunsASessionAndClosingMainLeavesNoHelper) {
  Bundle bundle("print:0");
  // The "kind" key is not part of a device, and the page never sees it.
  bundle.output("devices.out", R"([{"id":2,"name":"Desk microphone","kind":"usb"}])");
  bundle.output("session.out", "{\"kind\":\"partial\",\"text\":\"Objection\"}\n");
  test_support::AppHarness harness([&](app::Services& services) {
    services.dictation = std::make_shared<dictation::DictationState>(bundle.settings());
  });

  // Event payloads from the dictation channel collect in window.dictation; later scripts read the
  // array, and the third script empties it first.
  json listed = harness.page(std::string(page_helpers) + R"js(
    window.dictation = [];
    await window.__BREVIMARK_EVENTS__.listen('scribeloom-dictation', e => window.dictation.push(e.payload));
    return {
      devices: await invoke('dictation_devices', {}),
      empty: await outcome(invoke('dictation_start', {session: ''})),
      negative: await outcome(invoke('dictation_start', {session: 's', device: -1})),
      missing: await outcome(invoke('dictation_start', {})),
    };
  )js");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"]["devices"], json::parse(R"([{"id":2,"name":"Desk microphone"}])"));
  // An empty session gives invalid_session. A negative device and a missing session give errors
  // naming the field in backticks.
  EXPECT_EQ(listed["ok"]["empty"]["err"], dictation::invalid_session);
  EXPECT_NE(listed["ok"]["negative"].value("err", "").find("`device`"), std::string::npos) << listed.dump();
  EXPECT_NE(listed["ok"]["missing"].value("err", "").find("`session`"), std::string::npos) << listed.dump();

  // In "echo" mode the helper writes session.out, answers a stop with a final event and then ends.
  // Every event comes back tagged with the page's session, and start and stop both resolve to
  // null.
  bundle.mode("echo");
  json session = harness.page(std::string(page_helpers) + R"js(
    const started = await invoke('dictation_start', {session: 'page-1', device: 2, deviceName: 'Desk microphone'});
    await until(() => window.dictation.length >= 1);
    const stopped = await invoke('dictation_stop', {});
    await until(() => window.dictation.some(e => e.kind === 'ended'));
    return {started, stopped, events: window.dictation};
  )js");
  ASSERT_TRUE(session.contains("ok")) << session.dump();
  EXPECT_EQ(session["ok"]["started"], nullptr);
  EXPECT_EQ(session["ok"]["stopped"], nullptr);
  EXPECT_EQ(session["ok"]["events"], json::parse(R"([
    {"kind":"partial","text":"Objection","session":"page-1"},
    {"kind":"final","session":"page-1"},
    {"kind":"ended","session":"page-1"}])"));
  // The page's deviceName reaches the helper as --device-name.
  EXPECT_EQ(bundle.argv(), (std::vector<std::string>{"--device", "2", "--device-name", "Desk microphone"}));

  // A session still running when `main` closes is ended with it.
  bundle.mode("deaf");
  json running = harness.page(std::string(page_helpers) + R"js(
    window.dictation = [];
    await invoke('dictation_start', {session: 'page-2'});
    return await until(() => window.dictation.length >= 1);
  )js");
  // The script answers true once the first event has arrived, which shows that the helper runs.
  ASSERT_EQ(running["ok"], true) << running.dump();
  const int pid = bundle.pid();
  ASSERT_FALSE(process_gone(pid));
  // Closing main has to kill the helper and also empty the session's child slot.
  harness.main()->close();
  ASSERT_TRUE(test_support::pump_until([&] { return harness.main() == nullptr; }));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(harness.services.dictation->child->lock().value()->has_value());
}

}  // namespace
