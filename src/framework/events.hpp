// Window and run events, as the application's handlers receive them on the
// UI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace framework {

// The window events every page hears (through plugin:event|listen), sent
// to every window whose page listens; each payload names the window it is
// about in `label`. Positions and sizes are physical pixels.
namespace window_events {
inline constexpr const char* created = "brevimark://window-created";                // {label}
inline constexpr const char* focused = "brevimark://window-focused";                // {label}
inline constexpr const char* blurred = "brevimark://window-blurred";                // {label}
inline constexpr const char* moved = "brevimark://window-moved";                    // {label, x, y}
inline constexpr const char* resized = "brevimark://window-resized";                // {label, width, height}
inline constexpr const char* close_requested = "brevimark://window-close-requested";  // {label}; a notice only
inline constexpr const char* destroyed = "brevimark://window-destroyed";            // {label}
}  // namespace window_events

struct WindowEvent {
  enum class Kind { focused, unfocused, moved, resized, close_requested, destroyed, files_dropped };
  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;
  int x = 0, y = 0;            // moved: the new position
  int width = 0, height = 0;   // resized: the new inner size
  std::vector<std::string> paths;  // files_dropped

  // close_requested only: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct RunEvent {
  enum class Kind {
    ready,           // configured windows exist and the setup hook has run
    opened,          // files or URLs handed to the application
    exit_requested,  // exit(status) was asked, or the last window is gone
    exit,            // the event loop is ending with `status`
  };
  explicit RunEvent(Kind k, std::vector<std::string> u = {}, std::optional<int> s = std::nullopt)
      : kind(k), urls(std::move(u)), status(s) {}
  Kind kind;
  std::vector<std::string> urls;  // opened
  std::optional<int> status;      // exit_requested: the status asked for,
                                  // none when the last window closed; exit: the final status

  // exit_requested only: refuse the exit; the loop goes on.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

}  // namespace framework
