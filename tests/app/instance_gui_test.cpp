// A second launch of the real program hands its case to the running
// instance, whose page opens it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/shell_events.hpp"
#include "cases/case_instance.hpp"
#include "platform/process.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// The whole path runs end to end. The running instance makes and closes a case and starts
// listening for open-case requests. A real second process is then launched on that case's folder.
// The test checks that exactly one request reaches the page and that the page can redeem it only
// once.
TEST(SecondLaunch, ForwardsItsCaseToTheRunningPageAndEndsAtOnce) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  // A case made by the running instance, then closed.
  harness.dialogs->pick({dir.path()});
  // The listener is registered before the second process starts, so the event it emits cannot be
  // missed. Requests pile up in window.requests for the polling further down.
  auto created = harness.page(R"js(
    const parent = await window.__BREVIMARK__.invoke('case_pick_parent', {});
    const info = await window.__BREVIMARK__.invoke('case_create', {parent: parent.token, name: 'Doe'});
    await window.__BREVIMARK__.invoke('case_close', {token: info.token});
    window.requests = [];
    await window.__BREVIMARK_EVENTS__.listen('brevimark:open-case-request', e => window.requests.push(e.payload));
    return info;
  )js");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  // The instance host is registered before the spawn, so the second process finds a running
  // instance to hand its case to.
  ASSERT_TRUE(case_instance::start(harness.services.instance, app::instance_host(*harness.application)));

  platform::SpawnOptions options;
  // The program comes from the bundle directory given in the environment, so a separate real
  // process is launched rather than code in this test.
  options.program = std::filesystem::path(std::getenv("BREVIMARK_BUNDLE_DIR")) / "bin/brevimark";
  options.arguments = {"--case", (dir / "Doe").string()};
  auto second = platform::spawn(options);
  ASSERT_TRUE(second) << second.error();
  std::optional<platform::ExitStatus> status;
  // The launch ends while this loop keeps the listener's page events going.
  test_support::pump_until([&] {
    auto done = second->try_wait();
    // try_wait gives a result whose value is itself optional. The outer value is set when the call
    // worked, and the inner one only once the process has exited. Only then is the status kept and
    // the loop ended.
    if (done && *done) status = **done;
    return status.has_value();
  }, std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  // The count must be exactly one, so a duplicated forward would keep this loop going until it
  // times out.
  ASSERT_TRUE(test_support::pump_until([&] {
    auto count = test_support::eval(*harness.main(), "window.requests.length");
    return count && *count == 1;
  }));
  // The same request id is redeemed twice. The first answer carries the case. The second is caught
  // so the test can check that the id works only once.
  auto opened = harness.page(R"js(
    const request = window.requests[0];
    const answer = await window.__BREVIMARK__.invoke('case_open_request', {id: request.id});
    let again;
    try { await window.__BREVIMARK__.invoke('case_open_request', {id: request.id}); } catch (e) { again = e; }
    return {request, answer, again};
  )js");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const json& r = opened["ok"];
  EXPECT_EQ(r["request"]["casePath"], (dir / "Doe").string());
  EXPECT_EQ(r["answer"]["info"]["name"], "Doe");
  // A matching id shows the forwarded path reopened the case made earlier. No project is open, so
  // project is null.
  EXPECT_EQ(r["answer"]["info"]["id"], created["ok"]["id"]);
  EXPECT_EQ(r["answer"]["project"], nullptr);
  EXPECT_EQ(r["again"], "This open request has expired");
}

}  // namespace
