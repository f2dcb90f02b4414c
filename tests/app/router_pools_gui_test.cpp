// Commands that wait on a person never hold up the others.
#include <gtest/gtest.h>

#include <thread>

#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Keeps more open-panel commands waiting than there are fixed workers. It then checks that a
// commit and a page file fetch still answer. After release, every held picker resolves to null.
TEST(RouterPools, OpenPanelsLeaveCommandsAndInterfaceFilesAnswering) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  harness.dialogs->pick({dir.path()});
  auto created = harness.page(R"js(
      const parent = await __BREVIMARK__.invoke('case_pick_parent', {});
      window.info = await __BREVIMARK__.invoke('case_create', {parent: parent.token, name: 'Held panels'});
      return window.info.token;)js");
  ASSERT_TRUE(created.contains("ok")) << created.dump();

  // More open panels than there are fixed workers.
  const std::size_t panels = std::max(2u, std::thread::hardware_concurrency()) + 1;
  // Holding keeps every queued answer back until release(), so each picker stays inside its panel.
  harness.dialogs->hold();
  for (std::size_t i = 0; i < panels; ++i) harness.dialogs->answer_open(std::nullopt);
  ASSERT_TRUE(test_support::eval(*harness.main(), R"js(
      window.pickers = [];
      for (let i = 0; i < )js" + std::to_string(panels) + R"js(; i++)
        window.pickers.push(__BREVIMARK__.invoke('case_pick_parent', {}));
      0)js"));
  // Waits until every picker is actually parked in a panel before trying the other commands.
  ASSERT_TRUE(test_support::pump_until([&] { return harness.dialogs->waiting() == panels; }));

  auto answered = harness.page(R"js(
      const index = {version: 1, caseId: window.info.id, revision: 1, generation: crypto.randomUUID(), records: []};
      const revision = await __BREVIMARK__.invoke('case_commit', {token: window.info.token, index, expected: 0});
      const page = await fetch('/index.html');
      return [revision, page.status];)js");
  // A commit expecting revision 0 yields revision 1, and the page loads with status 200, while all
  // panels are still held.
  EXPECT_EQ(answered["ok"], json({1, 200})) << answered.dump();

  harness.dialogs->release();
  auto pickers = harness.page("return (await Promise.all(window.pickers)).every(v => v === null);");
  EXPECT_EQ(pickers["ok"], true) << pickers.dump();
}

}  // namespace
