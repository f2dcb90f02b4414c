/*
 * Implements Copy Image's two commands and their checks. presentation_capture checks the caller
 * and takes the single permit. It then picks the presentation window, or main when there is none,
 * and checks that window's page origin and size. Finally it waits up to the state's limit for a
 * snapshot and returns the snapshot Base64-encoded together with its source.
 * presentation_clipboard_write admits the caller, turns the data URL into checked bytes with
 * clipboard_png, hands them to the desktop and waits with no limit for its answer. The permit is
 * an atomic flag that each Permit clears when it is destroyed.
 */
#include "presentation/presentation_capture.hpp"

#include <cstring>

#include "base/base64.hpp"
#include "framework/app_origin.hpp"
#include "framework/caller_guard.hpp"

namespace presentation_capture {
namespace {

constexpr unsigned char png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool has_signature(std::string_view bytes) {
  // Input shorter than the signature fails the size test first, so memcmp never reads past its
  // end.
  return bytes.size() >= sizeof png_signature && std::memcmp(bytes.data(), png_signature, sizeof png_signature) == 0;
}

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  // Reads four bytes starting at `at`, most significant first: 00 00 07 80 gives 1920. The caller
  // must make sure at + 4 is within the bytes.
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

base::Status check_caller(const framework::Caller& caller) {
  // Both the window label and the page origin must match, and either failure gives the same
  // message.
  if (caller.window != "main" || !app_origin::trusted(caller.url)) return base::fail(std::string(not_control_panel));
  return {};
}

std::string snapshot_message(audience::SnapshotFailure failure) {
  // Every failure other than no_image is reported as an encoding failure.
  return std::string(failure == audience::SnapshotFailure::no_image ? not_captured : not_encoded);
}

}  // namespace

std::optional<CaptureState::Permit> CaptureState::try_take() {
  bool expected = false;
  // Only one caller can flip the flag from false to true. Any other caller fails at once while a
  // Permit is alive.
  if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
  return Permit(&taken_);
}

bool size_allowed(std::uint64_t width, std::uint64_t height) {
  // Zero sides are refused before the division below, which would otherwise divide by zero. For
  // example, height 4320 allows widths up to 33,177,600 / 4320 = 7680, so width 7681 is refused.
  if (width == 0 || height == 0) return false;
  // Division keeps a huge side from wrapping the product.
  return width <= max_pixels / height;
}

base::Status check_snapshot_png(std::string_view png) {
  if (png.size() < min_snapshot_png || png.size() > max_png || !has_signature(png))
    return base::fail(std::string(bad_png));
  return {};
}

base::Result<nlohmann::ordered_json> presentation_capture(const framework::Caller& caller, CaptureState& state,
                                                          audience::Desktop& desktop) {
  if (auto checked = check_caller(caller); !checked) return base::fail(checked.error());
  // The permit lives until this function returns, so a failure on any path frees it for the next
  // capture.
  auto permit = state.try_take();
  if (!permit) return base::fail(std::string(already_copying));

  std::string source = desktop.exists("presentation") ? "presentation" : "main";
  auto url = desktop.page_url(source);
  if (!url) return base::fail(url.error());
  if (!app_origin::trusted(*url)) return base::fail(std::string(not_ready));
  auto size = desktop.inner_size(source);
  if (!size) return base::fail(size.error());
  if (!size_allowed(size->width, size->height)) return base::fail(std::string(bad_size));

  auto [sender, receiver] = base::oneshot<audience::SnapshotResult>();
  if (auto posted = desktop.snapshot(source, std::move(sender)); !posted) return base::fail(posted.error());
  // A timeout is told apart from a reply that was dropped unanswered, for example because the
  // window went first.
  auto answer = receiver.wait_for(state.limit());
  if (!answer) {
    if (answer.error() == base::ReplyError::timed_out) return base::fail(std::string(timed_out));
    return base::fail(std::string(closed));
  }
  if (!*answer) return base::fail(snapshot_message(answer->error()));
  const std::string& png = **answer;
  if (auto checked = check_snapshot_png(png); !checked) return base::fail(checked.error());

  nlohmann::ordered_json frame;
  frame["dataUrl"] = std::string(data_url_prefix) + base::base64_encode(png.data(), png.size());
  frame["source"] = source;
  return frame;
}

base::Result<std::string> clipboard_png(std::string_view data_url) {
  if (!data_url.starts_with(data_url_prefix)) return base::fail(std::string(only_png));
  auto text = data_url.substr(data_url_prefix.size());
  // Refused by length alone, before any Base64 decoding is attempted.
  if (text.size() > max_base64) return base::fail(std::string(too_large));
  auto decoded = base::base64_decode(text);
  if (!decoded) return base::fail(std::string(invalid_image));
  std::string png(decoded->begin(), decoded->end());
  // The 24-byte minimum keeps the IHDR compare at offset 12, and the width and height reads at 16
  // and 20, inside the buffer.
  if (png.size() < min_clipboard_png || png.size() > max_png || !has_signature(png) ||
      png.compare(12, 4, "IHDR") != 0)
    return base::fail(std::string(invalid_image));
  // Width and height come from the IHDR header fields; the image data itself is never decoded.
  if (!size_allowed(big_endian_32(png, 16), big_endian_32(png, 20))) return base::fail(std::string(bad_dimensions));
  return png;
}

base::Status presentation_clipboard_write(const framework::Caller& caller, std::string_view data_url,
                                          audience::Desktop& desktop) {
  if (auto admitted = framework::guard(caller); !admitted) return admitted;
  auto png = clipboard_png(data_url);
  if (!png) return base::fail(png.error());
  auto [sender, receiver] = base::oneshot<bool>();
  if (auto posted = desktop.set_clipboard_png(std::move(*png), std::move(sender)); !posted) return posted;
  // There is no time limit here: this blocks until the UI thread answers or the sender is dropped,
  // and a drop is reported as interrupted.
  auto answer = receiver.wait();
  if (!answer) return base::fail(std::string(interrupted));
  if (!*answer) return base::fail(std::string(not_copied));
  return {};
}

}  // namespace presentation_capture
