// The audience window's chrome: the page remembers the application's
// presentation options, hides the dock and the menu bar while presenting,
// and restores what it remembered. Hiding takes effect only after a
// remember, is re-applied whenever `main` or `presentation` gains focus, and
// ends with an explicit restore or the first destruction of either window.
// The first remembered value stays until the restore. Every read and write
// of the options happens on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "framework/caller.hpp"

namespace macos_presentation {

inline constexpr std::string_view not_presenter = "Use the Mac presenter window to control audience fullscreen.";
inline constexpr std::string_view no_audience = "Open the audience window before controlling fullscreen.";
inline constexpr std::string_view not_updated = "Could not update audience fullscreen.";
inline constexpr std::string_view off_main_thread = "Audience chrome needs the main thread.";
inline constexpr std::string_view lock_failed = "Audience chrome lock failed.";

enum class ChromeAction { remember, hide, restore };

// "remember", "hide" or "restore", or an object with exactly that one key
// whose value is null.
std::optional<ChromeAction> parse_action(const nlohmann::json& value);

// The options bits hide keeps (16 … 4096) and the ones it sets (hide dock,
// hide menu bar).
inline constexpr std::uint64_t kept_by_hide = 0x1FF0;
inline constexpr std::uint64_t set_by_hide = 0x000A;

namespace native {

// Where the options live, and the test for the UI thread.
struct Options {
  std::function<std::uint64_t()> read;
  std::function<void(std::uint64_t)> write;
  std::function<bool()> on_ui_thread;
};

// SAVED and the one function that touches the options.
class Chrome {
 public:
  explicit Chrome(Options options) : options_(std::move(options)) {}
  base::Status update(ChromeAction mode);

 private:
  Options options_;
  base::Guarded<std::optional<std::uint64_t>> saved_;
};

// The process-wide chrome over the platform's options word.
Chrome& chrome();

}  // namespace native

// The window-event triggers: each posts one update to the UI thread and
// returns at once; errors are dropped.
void reapply();
void restore();

// The command. `presentation_exists` and `run_on_ui` reach the desktop:
// `run_on_ui` runs the update on the UI thread and answers its outcome, or
// nothing when the task ended without replying.
using UiRunner = std::function<std::optional<base::Status>(std::function<base::Status()>)>;
base::Status mac_presentation_chrome(const framework::Caller& caller, ChromeAction action,
                                     const std::function<bool()>& presentation_exists, native::Chrome& chrome,
                                     const UiRunner& run_on_ui);

}  // namespace macos_presentation
