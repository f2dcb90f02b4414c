// One window of the application: a native window holding one web view,
// known by its label. Every method runs on the UI thread (from a worker,
// go through ui::run). A Window* stays valid until the window's destroyed
// event has been handled; keep labels, not pointers, across loop turns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "framework/config.hpp"

namespace framework {

class Application;

// Why a snapshot gave no PNG: the view gave no image, or the image could
// not be encoded.
enum class SnapshotFailure { no_image, not_encoded };
using SnapshotResult = std::expected<std::string, SnapshotFailure>;

struct PixelSize {
  std::uint64_t width = 0, height = 0;
};

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  // The URL of the page the web view shows now.
  std::string url() const;

  void show();
  void hide();
  // Keyboard focus, and to the front.
  void focus();
  // Through the event loop's queue: the close_requested event first, then
  // destruction unless a handler prevented it.
  void close();
  // Through the event loop's queue: destroyed at once, no close request.
  void destroy();

  bool is_visible() const;
  bool is_focused() const;
  bool is_fullscreen() const;
  void set_title(const std::string& title);
  void set_fullscreen(bool on);
  void set_decorations(bool on);
  void set_size(int width, int height);   // inner size
  void set_position(int x, int y);
  void load_url(const std::string& url);  // same rule as WindowOptions::url

  // Runs script in the page's main frame; the result as JSON text (or an
  // error) goes to `done`, on the UI thread.
  void evaluate_script(const std::string& script,
                       std::function<void(base::Result<std::string> json)> done = {});

  // A PNG image of the visible page, to `done` on the UI thread. `done` is
  // dropped uncalled when the view goes first.
  void snapshot(std::function<void(SnapshotResult png)> done);

  // The inner size in physical (device) pixels.
  PixelSize inner_size_physical() const;
  // Sends the native window behind every other window; false when it has
  // no native window (not realised, or gone).
  bool lower();

  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);  // made by the application only
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework
