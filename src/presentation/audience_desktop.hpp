// What the audience commands need of the desktop: the two windows by label,
// their pages and sizes, a snapshot of a window's view, the window order and
// the clipboard. Every call may come from any thread; the real desktop does
// its work on the UI thread and answers through one-shot replies, so tests
// can stand in a fake without a display.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "framework/window.hpp"

namespace framework {
class Application;
}

namespace audience {

using framework::PixelSize;
using framework::SnapshotFailure;
using framework::SnapshotResult;

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual bool exists(std::string_view label) = 0;
  // The URL of the page the window last committed.
  virtual base::Result<std::string> page_url(std::string_view label) = 0;
  virtual base::Result<PixelSize> inner_size(std::string_view label) = 0;

  // Starts a snapshot of the window's view; the PNG goes to `reply`, which
  // is dropped unanswered when the window goes first.
  virtual base::Status snapshot(std::string_view label, base::OneshotSender<SnapshotResult> reply) = 0;

  // Show, then focus; handed over without waiting for the effect.
  virtual base::Status show_and_focus(std::string_view label) = 0;
  // Sends the window behind the others; `reply` answers true, or false when
  // it has no native window.
  virtual base::Status lower(std::string_view label, base::OneshotSender<bool> reply) = 0;

  // Offers `png` on the clipboard as it is; `reply` answers whether the
  // clipboard took it.
  virtual base::Status set_clipboard_png(std::string png, base::OneshotSender<bool> reply) = 0;
};

// The desktop of the running application.
std::shared_ptr<Desktop> application_desktop(framework::Application& app);

}  // namespace audience
