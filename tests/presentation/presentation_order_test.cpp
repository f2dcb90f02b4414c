/*
 * Tests the command that puts the audience window in front of or behind the control window. A
 * missing front value toggles the remembered order, and an explicit value sets it. The fake
 * desktop records each step, so the tests compare the exact sequence of front and lower calls. A
 * refused or failed call leaves the remembered order as it was. Calls run one at a time under the
 * state's lock, and a broken lock answers busy from then on.
 */
#include "presentation/presentation_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_desktop.hpp"

namespace {

using namespace presentation_order;
using test_support::caller;
using test_support::FakeDesktop;
using Steps = std::vector<std::string>;

struct Order : ::testing::Test {
  FakeDesktop desktop;
  // A 50 ms wait for the desktop's answer makes unanswered lowers time out quickly.
  PresentationOrder state{std::chrono::milliseconds(50)};
  Order() {
    desktop.windows["main"];
    desktop.windows["presentation"];
  }
  base::Result<bool> call(std::optional<bool> front = std::nullopt, framework::Caller who = caller()) {
    return presentation_window_order(who, state, desktop, front);
  }
};

TEST_F(Order, ToggleThenExplicitOrders) {
  EXPECT_EQ(call(), true);
  EXPECT_EQ(call(), false);
  EXPECT_EQ(call(true), true);
  EXPECT_EQ(call(true), true);
  // The first explicit front after a lower raised main before the presentation; the next one
  // raised the presentation alone.
  EXPECT_EQ(desktop.done(), (Steps{"front presentation", "lower presentation", "front main", "front presentation",
                                   "front presentation"}));
}

TEST_F(Order, BehindWithoutMainLowersOnly) {
  desktop.windows.erase("main");
  EXPECT_EQ(call(false, caller("presentation")), false);
  EXPECT_EQ(desktop.done(), Steps{"lower presentation"});
}

TEST_F(Order, CallersAndAClosedAudienceWindow) {
  EXPECT_EQ(call(true, caller("presentation", "brevimark://localhost/present.html")), true);
  // Main on an outside page and an unknown window are both refused as not_in_app.
  EXPECT_EQ(call(true, caller("main", "https://example.com/")).error(), not_in_app);
  EXPECT_EQ(call(true, caller("other")).error(), not_in_app);

  desktop.windows.erase("presentation");
  EXPECT_EQ(call().error(), closed);
  desktop.windows["presentation"];
  // The refused call left in_front true: the toggle now sends it behind.
  EXPECT_EQ(call(), false);
}

TEST_F(Order, FailuresLeaveTheLastOrder) {
  desktop.on_lower = [](auto& reply) { reply.send(false); };
  EXPECT_EQ(call(false).error(), unavailable);
  // The reply is dropped unanswered, which also ends as timed_out.
  desktop.on_lower = [](auto&) {};  // dropped without answering
  EXPECT_EQ(call(false).error(), timed_out);
  std::vector<base::OneshotSender<bool>> late;
  desktop.on_lower = [&](auto& reply) { late.push_back(std::move(reply)); };
  EXPECT_EQ(call(false).error(), timed_out);
  late.front().send(true);  // the late answer is dropped
  EXPECT_EQ(call(), true);  // in_front was still false
}

TEST_F(Order, ABrokenLockAnswersBusyForGood) {
  try {
    // Throwing while the guard is held breaks the lock; every later call, toggle or explicit,
    // answers busy and reaches no desktop step.
    auto held = state.in_front().lock();
    throw std::runtime_error("a call ended abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call(true).error(), busy);
  EXPECT_EQ(call().error(), busy);
  EXPECT_TRUE(desktop.done().empty());
}

TEST_F(Order, ConcurrentCallsRunOneAfterTheOther) {
  std::atomic<int> inside{0}, most{0};
  desktop.on_lower = [&](auto& reply) {
    // Tracks how many lowers are in progress at once; a most of 1 shows the four calls never
    // overlapped.
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    reply.send(true);
  };
  // A long wait so none of the queued 5 ms lowers can time out.
  PresentationOrder patient(std::chrono::seconds(30));
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { succeeded += presentation_window_order(caller(), patient, desktop, false).has_value(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded, 4);
  EXPECT_EQ(most, 1);
}

}  // namespace
