/*
 * Implements the audience Desktop over the running application by moving every window and
 * clipboard access onto the UI thread. The queries exists, page_url and inner_size block in
 * framework::ui::call, and a call that gets no answer turns into the fixed ui_thread_gone message.
 * Snapshot, show_and_focus, lower and the clipboard write are posted and return at once, answering
 * later through their one-shot sender when they have one. Each task looks its window up by label
 * on the UI thread, so a window closed in the meantime is seen as absent.
 */
#include "presentation/audience_desktop.hpp"

#include "framework/application.hpp"
#include "framework/clipboard.hpp"
#include "framework/ui_thread.hpp"

namespace audience {
namespace {

constexpr std::string_view ui_thread_gone = "The user interface is not answering.";

class ApplicationDesktop final : public Desktop {
 public:
  explicit ApplicationDesktop(framework::Application& app) : app_(app) {}

  bool exists(std::string_view label) override {
    auto answer = framework::ui::call([this, label = std::string(label)] { return app_.window(label) != nullptr; });
    // When the UI thread gives no answer, this reports false rather than failing.
    return answer && *answer;
  }

  base::Result<std::string> page_url(std::string_view label) override {
    auto answer = framework::ui::call([this, label = std::string(label)]() -> base::Result<std::string> {
      auto* window = app_.window(label);
      if (!window) return base::fail("window not found: " + label);
      return window->url();
    });
    if (!answer) return base::fail(std::string(ui_thread_gone));
    return *answer;
  }

  base::Result<PixelSize> inner_size(std::string_view label) override {
    auto answer = framework::ui::call([this, label = std::string(label)]() -> base::Result<PixelSize> {
      auto* window = app_.window(label);
      if (!window) return base::fail("window not found: " + label);
      return window->inner_size_physical();
    });
    if (!answer) return base::fail(std::string(ui_thread_gone));
    return *answer;
  }

  base::Status snapshot(std::string_view label, base::OneshotSender<SnapshotResult> reply) override {
    // The sender is held by a shared_ptr so that the posted task, and after it the snapshot
    // callback, can both carry the same sender.
    auto sender = std::make_shared<base::OneshotSender<SnapshotResult>>(std::move(reply));
    framework::ui::post([this, label = std::string(label), sender] {
      auto* window = app_.window(label);
      if (!window) return;  // the reply closes unanswered
      window->snapshot([sender](SnapshotResult png) { sender->send(std::move(png)); });
    });
    return {};
  }

  base::Status show_and_focus(std::string_view label) override {
    framework::ui::post([this, label = std::string(label)] {
      if (auto* window = app_.window(label)) {
        window->show();
        window->focus();
      }
    });
    return {};
  }

  base::Status lower(std::string_view label, base::OneshotSender<bool> reply) override {
    auto sender = std::make_shared<base::OneshotSender<bool>>(std::move(reply));
    framework::ui::post([this, label = std::string(label), sender] {
      auto* window = app_.window(label);
      // Answers false both when the window is gone and when lower() reports that it could not
      // lower the window.
      sender->send(window && window->lower());
    });
    return {};
  }

  base::Status set_clipboard_png(std::string png, base::OneshotSender<bool> reply) override {
    auto sender = std::make_shared<base::OneshotSender<bool>>(std::move(reply));
    // The PNG is shared as well, so the posted task can move the bytes into the clipboard call
    // instead of copying them.
    auto bytes = std::make_shared<std::string>(std::move(png));
    framework::ui::post([bytes, sender] { sender->send(framework::clipboard::set_png(std::move(*bytes))); });
    return {};
  }

 private:
  // Not owned. The application must outlive this object, and so must this object's posted tasks,
  // because they capture its this pointer.
  framework::Application& app_;
};

}  // namespace

std::shared_ptr<Desktop> application_desktop(framework::Application& app) {
  return std::make_shared<ApplicationDesktop>(app);
}

}  // namespace audience
