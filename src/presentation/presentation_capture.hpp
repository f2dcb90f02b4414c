// Copy Image: a snapshot of what the audience window shows, as a PNG data
// URL for the control panel, and a PNG from the page put on the clipboard.
// Only one capture runs at a time: a second is refused at once, never
// queued. Both limits keep one call's memory bounded: at most 33,177,600
// pixels and 64 MiB of PNG; a clipboard payload is refused by its length
// before any decoding. The clipboard gets the page's bytes exactly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/caller.hpp"
#include "presentation/audience_desktop.hpp"

namespace presentation_capture {

inline constexpr std::string_view not_control_panel = "Copy Image is available only in the Brevimark control panel.";
inline constexpr std::string_view already_copying = "An image is already being copied.";
inline constexpr std::string_view not_ready = "The presentation is not ready to copy.";
inline constexpr std::string_view bad_size = "The presentation size cannot be copied. Restore its window and try again.";
inline constexpr std::string_view timed_out = "Copy Image timed out. Restore Present and try again.";
inline constexpr std::string_view closed = "The presentation closed before capture finished.";
inline constexpr std::string_view not_captured = "The presentation could not be captured. Restore it and try again.";
inline constexpr std::string_view not_encoded = "PNG conversion failed.";
inline constexpr std::string_view bad_png = "The captured image is invalid or too large.";

inline constexpr std::string_view only_png = "Only a PNG image can be copied.";
inline constexpr std::string_view too_large = "The image is too large to copy.";
inline constexpr std::string_view invalid_image = "The clipboard image is invalid.";
inline constexpr std::string_view bad_dimensions = "The clipboard image dimensions are invalid.";
inline constexpr std::string_view not_copied = "The image could not be copied to the clipboard.";
inline constexpr std::string_view interrupted = "The clipboard operation was interrupted.";

inline constexpr std::string_view data_url_prefix = "data:image/png;base64,";
inline constexpr std::uint64_t max_pixels = 33'177'600;  // 7680 × 4320
inline constexpr std::size_t max_png = 67'108'864;
inline constexpr std::size_t min_snapshot_png = 8;
inline constexpr std::size_t min_clipboard_png = 24;
inline constexpr std::size_t max_base64 = 94'371'840;

// The one capture permit; `limit` is how long a snapshot may take.
class CaptureState {
 public:
  explicit CaptureState(std::chrono::milliseconds limit = std::chrono::seconds(15)) : limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }

  // Held while a capture runs; given back however it ends.
  class Permit {
   public:
    explicit Permit(std::atomic<bool>* taken) : taken_(taken) {}
    Permit(Permit&& other) noexcept : taken_(std::exchange(other.taken_, nullptr)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (taken_) taken_->store(false);
    }

   private:
    std::atomic<bool>* taken_;
  };
  // Never waits.
  std::optional<Permit> try_take();

 private:
  std::chrono::milliseconds limit_;
  std::atomic<bool> taken_{false};
};

// True when the size can be captured or copied: neither side 0, at most
// max_pixels in all.
bool size_allowed(std::uint64_t width, std::uint64_t height);

// The snapshot's own checks: 8 bytes to 64 MiB, PNG signature first.
base::Status check_snapshot_png(std::string_view png);

// {"dataUrl": "data:image/png;base64,…", "source": "presentation" | "main"}.
base::Result<nlohmann::ordered_json> presentation_capture(const framework::Caller& caller, CaptureState& state,
                                                          audience::Desktop& desktop);

// The exact PNG bytes of a data URL, after every check of the clipboard
// command (prefix, length, strict Base64, signature, IHDR, dimensions).
base::Result<std::string> clipboard_png(std::string_view data_url);

// Null on success.
base::Status presentation_clipboard_write(const framework::Caller& caller, std::string_view data_url,
                                          audience::Desktop& desktop);

}  // namespace presentation_capture
