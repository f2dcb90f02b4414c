/*
 * Exercises the macOS presentation chrome command and the native Chrome it drives. The fixture
 * backs the Chrome with plain fields, so each test sets the stored options value, the main-thread
 * answer, the audience answer and the runner directly. Commands go through
 * mac_presentation_chrome, which applies the caller, audience and runner checks before the Chrome
 * update. Direct update calls skip those checks, as the focus and destruction paths do. Hide only
 * changes options after a remember, and a restore puts back the first remembered value and forgets
 * it.
 */
#include "presentation/macos_presentation.hpp"

#include <gtest/gtest.h>

#include "fake_desktop.hpp"

namespace {

using namespace macos_presentation;
using test_support::caller;

struct ChromeTest : ::testing::Test {
  std::uint64_t options = 0;
  bool on_ui = true;
  // The Chrome reads and writes options through these lambdas and asks on_ui whether it is on the
  // main thread, so assigning the fields drives both.
  native::Chrome chrome{native::Options{[this] { return options; }, [this](std::uint64_t v) { options = v; },
                                        [this] { return on_ui; }}};
  bool audience = true;
  // Runs the closure at once and returns its status; a test swaps in one returning an empty
  // optional to model work that never ran.
  std::optional<base::Status> (*runner)(std::function<base::Status()>) = [](std::function<base::Status()> f) {
    return std::optional<base::Status>(f());
  };
  base::Status command(ChromeAction action, framework::Caller who = caller()) {
    return mac_presentation_chrome(who, action, [this] { return audience; }, chrome, runner);
  }
};

TEST_F(ChromeTest, HideOnlyAfterRememberAndTheFirstValueComesBack) {
  options = 0x5;  // auto-hide dock and menu bar
  ASSERT_TRUE(command(ChromeAction::hide));
  EXPECT_EQ(options, 0x5u);

  ASSERT_TRUE(command(ChromeAction::remember));
  options = 0x40;
  ASSERT_TRUE(command(ChromeAction::remember));  // the first value stays
  ASSERT_TRUE(command(ChromeAction::hide));
  // Hide after remember works out as (options & 0x1FF0) | 0xA: here 0x40 keeps 0x40 and gains 0xA.
  EXPECT_EQ(options, 0x4Au);
  ASSERT_TRUE(command(ChromeAction::restore));
  EXPECT_EQ(options, 0x5u);

  options = 0x77;
  ASSERT_TRUE(command(ChromeAction::restore));  // nothing remembered
  EXPECT_EQ(options, 0x77u);
}

TEST_F(ChromeTest, HideKeepsTheMiddleBitsAndClearsTheRest) {
  struct Row {
    std::uint64_t before, after;
  };
  // Each row fits (before & 0x1FF0) | 0xA: 0x401 keeps 0x400, the all-ones value keeps only
  // 0x1FF0, and 0x2000 lies above the kept bits, so it drops.
  for (auto row : {Row{0x0, 0xA}, Row{0x401, 0x40A}, Row{0x1FFF, 0x1FFA}, Row{0xFFFF'FFFF'FFFF'FFFF, 0x1FFA},
                   Row{0x2000, 0xA}}) {
    options = row.before;
    ASSERT_TRUE(chrome.update(ChromeAction::remember));
    ASSERT_TRUE(chrome.update(ChromeAction::hide));
    EXPECT_EQ(options, row.after) << std::hex << row.before;
    ASSERT_TRUE(chrome.update(ChromeAction::restore));
    EXPECT_EQ(options, row.before);
  }
}

TEST_F(ChromeTest, CallerWindowAndThreadChecks) {
  for (auto action : {ChromeAction::remember, ChromeAction::hide, ChromeAction::restore})
    EXPECT_EQ(command(action, caller("presentation")).error(), not_presenter);
  // The page's origin plays no part for `main`.
  EXPECT_TRUE(command(ChromeAction::restore, caller("main", "https://example.com/")));

  audience = false;
  options = 0x3;
  // Remember and hide need the audience window, while restore below does not.
  EXPECT_EQ(command(ChromeAction::remember).error(), no_audience);
  EXPECT_EQ(command(ChromeAction::hide).error(), no_audience);
  EXPECT_TRUE(command(ChromeAction::restore));
  EXPECT_EQ(options, 0x3u);  // nothing had been remembered

  runner = [](std::function<base::Status()>) { return std::optional<base::Status>(); };
  EXPECT_EQ(command(ChromeAction::restore).error(), not_updated);

  on_ui = false;
  // Calling update directly skips the caller and audience checks, so only the thread check can
  // refuse it.
  EXPECT_EQ(chrome.update(ChromeAction::remember).error(), off_main_thread);
}

TEST_F(ChromeTest, FocusReappliesUntilTheRestore) {
  options = 0x1;
  ASSERT_TRUE(command(ChromeAction::remember));
  ASSERT_TRUE(command(ChromeAction::hide));
  options = 0x4;  // changed by hand in between
  ASSERT_TRUE(chrome.update(ChromeAction::hide));  // what a focus does
  EXPECT_EQ(options, 0xAu);
  ASSERT_TRUE(chrome.update(ChromeAction::restore));  // what a destruction does
  EXPECT_EQ(options, 0x1u);
  // The restore forgot the remembered value, so a later hide, as from a focus, changes nothing.
  ASSERT_TRUE(chrome.update(ChromeAction::hide));
  EXPECT_EQ(options, 0x1u);
}

TEST(ChromeAction, JsonForms) {
  using nlohmann::json;
  EXPECT_EQ(parse_action("remember"), ChromeAction::remember);
  EXPECT_EQ(parse_action("hide"), ChromeAction::hide);
  EXPECT_EQ(parse_action(json{{"restore", nullptr}}), ChromeAction::restore);
  // Case matters, the object form needs exactly one known key mapped to null, and numbers, null,
  // empty objects and arrays are all refused.
  for (const json& bad : {json("Hide"), json("fullscreen"), json(1), json(nullptr), json::object(),
                          json{{"hide", 1}}, json{{"hide", nullptr}, {"restore", nullptr}}, json::array({"hide"})})
    EXPECT_FALSE(parse_action(bad)) << bad.dump();
}

}  // namespace
