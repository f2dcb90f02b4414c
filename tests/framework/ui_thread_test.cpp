/*
 * Checks the helpers that carry work onto the UI thread, the thread that `ui::set_ui_thread`
 * marks. Tasks posted or called from a worker wait until that thread turns the default GLib main
 * context, then run there in the order they were sent. A timed call whose deadline passes gives
 * back `timed_out`. A call made on the UI thread itself runs at once, and a task that throws gives
 * back `closed`. The file also checks the window label and page URL rules, and that managing a
 * second state of one type ends the process.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "framework/application.hpp"
#include "framework/config.hpp"
#include "framework/ui_thread.hpp"

namespace {

using namespace framework;

// Turns the default main context until `done` or a bound of iterations
// with a 10 s deadline.
template <class F>
bool pump_until(F done) {
  // Only the 10 s deadline ends the loop early; there is no count of iterations.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A non-blocking iteration, so `done` is checked again after each one; the yield lets the
    // worker run.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

TEST(UiThread, PostedTasksRunInOrderOnTheLoopAndRepliesComeBack) {
  ui::set_ui_thread();
  EXPECT_TRUE(ui::is_ui_thread());
  std::vector<int> order;
  std::atomic<bool> gave_up = false, worker_done = false;
  std::expected<int, base::ReplyError> reply, late;
  std::thread worker([&] {
    EXPECT_FALSE(ui::is_ui_thread());
    // Nobody turns the loop yet, so the deadline passes.
    late = ui::call_for([] { return 7; }, std::chrono::milliseconds(20));
    gave_up = true;
    ui::post([&] { order.push_back(1); });
    ui::post([&] { order.push_back(2); });
    reply = ui::call([&] {
      EXPECT_TRUE(ui::is_ui_thread());
      return static_cast<int>(order.size());
    });
    worker_done = true;
  });
  while (!gave_up) std::this_thread::yield();
  ASSERT_TRUE(pump_until([&] { return worker_done.load(); }));
  worker.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), base::ReplyError::timed_out);
  ASSERT_TRUE(reply);
  // 2: both posts from the worker ran before the call's task did.
  EXPECT_EQ(*reply, 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(UiThread, OnTheUiThreadRunGoesAtOnceAndAFailedTaskClosesTheReply) {
  ui::set_ui_thread();
  // On the UI thread the task runs directly, with no loop turned.
  auto value = ui::call([] { return std::string("now"); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "now");
  auto failed = ui::call([]() -> int { throw std::runtime_error("no"); });
  ASSERT_FALSE(failed);
  // The exception does not escape `call`; it shows up as a `closed` reply.
  EXPECT_EQ(failed.error(), base::ReplyError::closed);
}

TEST(WindowConfig, LabelsAndPageUrls) {
  for (const char* good : {"main", "presentation", "a-b_c:d/e", "W1"}) EXPECT_TRUE(valid_window_label(good)) << good;
  // Refused: an empty label, a space, a quote, a non-ASCII letter and a dot.
  for (const char* bad : {"", "a b", "a\"b", "ü", "a.b"}) EXPECT_FALSE(valid_window_label(bad)) << bad;
  // Relative and absolute paths are placed on the interface origin; URLs with a scheme pass
  // unchanged.
  EXPECT_EQ(window_page_url("index.html"), "brevimark://localhost/index.html");
  EXPECT_EQ(window_page_url("/index.html?output=1"), "brevimark://localhost/index.html?output=1");
  EXPECT_EQ(window_page_url("data:text/html,x"), "data:text/html,x");
  EXPECT_EQ(window_page_url("https://example.com/"), "https://example.com/");
}

struct Alpha {
  int value = 1;
};
struct Beta {};

TEST(ManagedStateDeathTest, ASecondStateOfOneTypeEndsTheProcess) {
  Builder builder(AppConfig{});
  builder.manage(std::make_shared<Alpha>());
  builder.manage(std::make_shared<Beta>());
  // The second `Alpha` must end the process with code 101 and a message matching "state managed
  // twice"; the earlier `Beta` shows a different type is accepted.
  EXPECT_EXIT(builder.manage(std::make_shared<Alpha>()), ::testing::ExitedWithCode(101), "state managed twice");
}

}  // namespace
