/*
 * Tests the shell commands by registering them on a router with a shared update state and a window
 * probe, then calling each command as if from a window and reading its reply. The Shell fixture
 * owns the router, the update state and a flag that the probe reports as whether the presentation
 * window is open. Tests reach into the update state's download permit and staged lock directly to
 * steer the commands. Each call routes one invocation and blocks on its reply, so commands run one
 * at a time in test order.
 */
#include "app/shell_commands.hpp"

#include <gtest/gtest.h>

#include "support/invoke.hpp"

namespace {

using test_support::make_call;
using test_support::rejection_text;

struct Shell {
  app::Router router;
  std::shared_ptr<updates::SignedUpdates> updates = std::make_shared<updates::SignedUpdates>();
  bool presentation_open = false;
  Shell() {
    app::register_shell_commands(router, {updates,
                                          [this](std::string_view label) {
                                            // Only the label "presentation" can ever be reported
                                            // open; any other label is false whatever the flag
                                            // says.
                                            return label == "presentation" && presentation_open;
                                          }});
  }
  framework::Response call(std::string name, nlohmann::json payload, std::string window = "main") {
    auto c = make_call(std::move(name), std::move(payload), std::move(window));
    // A false result means the router took no command of that name; the failure is recorded and
    // the wait below still runs.
    EXPECT_TRUE(router.route_command(c.invocation));
    return c.wait();
  }
};

TEST(MeetingStubs, AnswerTheirFixedResults) {
  Shell shell;
  const std::string message =
      "Direct Zoom integration is not available in this Mac preview. Share the presentation window from Zoom.";
  // Pins the message's length, so any edit to the text that every stub must return word for word
  // shows up here as well.
  EXPECT_EQ(message.size(), 102u);
  // The status stub ignores its payload: an empty object and one with an unrelated key give the
  // same JSON, field order included, since dump() is compared as text.
  for (auto payload : {nlohmann::json::object(), nlohmann::json{{"unrelated", 1}}}) {
    EXPECT_EQ(test_support::resolved(shell.call("zoom_status", payload)).dump(),
              R"({"connected":false,"meeting":false,"sharing":false,"busy":false,"connecting":false,"error":")" +
                  message + R"("})");
  }
  EXPECT_EQ(test_support::resolved(shell.call("zoom_disconnect", nullptr)), nullptr);
  // The three action stubs reject with the same message that the status reports in its error
  // field.
  for (const char* name : {"zoom_connect", "zoom_share", "zoom_stop"})
    EXPECT_EQ(rejection_text(shell.call(name, nlohmann::json::object())), message) << name;
}

TEST(SignedUpdates, RefuseInTheirFixedOrder) {
  Shell shell;
  const nlohmann::json v = {{"version", "1.0.0"}};
  EXPECT_EQ(rejection_text(shell.call("signed_update_check", {}, "main")),
            "This edition receives updates through its own installer.");
  // From the presentation window the window check answers first, ahead of the edition answer the
  // main window gets.
  EXPECT_EQ(rejection_text(shell.call("signed_update_check", {}, "presentation")),
            "Open Updates in the control panel.");
  // The permit is given back: a second stage gets the same answer.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(rejection_text(shell.call("signed_update_stage", {{"version", ""}})),
              "This edition receives updates through its own installer.");
  EXPECT_EQ(rejection_text(shell.call("signed_update_stage", v, "presentation")),
            "Open Updates in the control panel.");
  // A version of the wrong type fails on the payload itself, with text naming the field, while an
  // empty string passes that check and gets the edition answer.
  EXPECT_NE(rejection_text(shell.call("signed_update_stage", {{"version", 3}})).find("`version`"),
            std::string::npos);

  // Holding the download permit from outside makes stage answer busy, so the permit is tried
  // before the edition answer; releasing it afterwards lets later calls take it again.
  ASSERT_TRUE(shell.updates->downloading.try_acquire());
  EXPECT_EQ(rejection_text(shell.call("signed_update_stage", v)), "An update is already downloading.");
  shell.updates->downloading.release();

  // Nothing has been staged, so install from the main window asks for a download first.
  EXPECT_EQ(rejection_text(shell.call("signed_update_install", v)),
            "Download and verify this version before installing.");
  // Once the probe reports the presentation open, install from main asks to end it, which shows
  // this check comes before the staged-version one.
  shell.presentation_open = true;
  EXPECT_EQ(rejection_text(shell.call("signed_update_install", v)),
            "End the audience presentation before installing the update.");
  EXPECT_EQ(rejection_text(shell.call("signed_update_install", v, "presentation")),
            "Open Updates in the control panel.");
  EXPECT_EQ(rejection_text(shell.call("open_public_download", nullptr, "presentation")),
            "Public updates are unavailable in this build");
}

TEST(SignedUpdates, APoisonedStagedLockAsksForARestartAndFreesThePermit) {
  Shell shell;
  // Throwing while the staged lock is held poisons it, so every later lock of it fails.
  try {
    auto held = shell.updates->staged.lock();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  const nlohmann::json v = {{"version", "1.0.0"}};
  EXPECT_EQ(rejection_text(shell.call("signed_update_stage", v)), "Restart the app and retry.");
  EXPECT_EQ(rejection_text(shell.call("signed_update_install", v)), "Restart the app and retry.");
  // The permit can be taken again, so stage released it on its way out through the poisoned-lock
  // error.
  EXPECT_TRUE(shell.updates->downloading.try_acquire());
}

}  // namespace
