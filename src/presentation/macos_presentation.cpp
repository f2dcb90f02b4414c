/*
 * Parses the chrome command's action and applies remember, hide and restore to the platform's
 * presentation options word. Chrome::update is the only code that reads or writes that word. It
 * refuses to run off the UI thread and keeps the remembered word under a lock. The window-event
 * triggers post an update and drop its result, while the command checks its caller and the
 * audience window first and then runs the update through the given runner.
 */
#include "presentation/macos_presentation.hpp"

#include "framework/ui_thread.hpp"
#include "platform/presentation_options.hpp"

namespace macos_presentation {

std::optional<ChromeAction> parse_action(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::nullopt;
  }
  if (name == "remember") return ChromeAction::remember;
  if (name == "hide") return ChromeAction::hide;
  if (name == "restore") return ChromeAction::restore;
  return std::nullopt;
}

namespace native {

base::Status Chrome::update(ChromeAction mode) {
  if (!options_.on_ui_thread()) return base::fail(std::string(off_main_thread));
  auto saved = saved_.lock();
  if (!saved) return base::fail(std::string(lock_failed));
  auto& value = **saved;
  switch (mode) {
    case ChromeAction::remember:
      if (!value) value = options_.read();
      break;
    case ChromeAction::hide:
      // Hide does nothing until a value has been remembered. It keeps only the kept_by_hide bits
      // of the current word and adds the set_by_hide bits.
      if (value) options_.write((options_.read() & kept_by_hide) | set_by_hide);
      break;
    case ChromeAction::restore:
      // The exchange clears the saved word before it is written back, so a second restore finds
      // nothing and does nothing.
      if (auto previous = std::exchange(value, std::nullopt)) options_.write(*previous);
      break;
  }
  return {};
}

Chrome& chrome() {
  static Chrome instance(Options{platform::presentation_options, platform::set_presentation_options,
                                 framework::ui::is_ui_thread});
  return instance;
}

}  // namespace native

void reapply() {
  framework::ui::post([] { (void)native::chrome().update(ChromeAction::hide); });
}

void restore() {
  framework::ui::post([] { (void)native::chrome().update(ChromeAction::restore); });
}

base::Status mac_presentation_chrome(const framework::Caller& caller, ChromeAction action,
                                     const std::function<bool()>& presentation_exists, native::Chrome& chrome,
                                     const UiRunner& run_on_ui) {
  if (caller.window != "main") return base::fail(std::string(not_presenter));
  // Restore skips the audience-window check, so it still works after that window is gone.
  if (action != ChromeAction::restore && !presentation_exists()) return base::fail(std::string(no_audience));
  auto outcome = run_on_ui([&chrome, action] { return chrome.update(action); });
  // An empty outcome means the UI task ended without replying.
  if (!outcome) return base::fail(std::string(not_updated));
  return *outcome;
}

}  // namespace macos_presentation
