// The audience commands through the real channel, from the page of `main`,
// with a real `presentation` window under Xvfb.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/base64.hpp"
#include "platform/app_paths.hpp"
#include "platform/presentation_options.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clipboard.hpp"
#include "support/x11_windows.hpp"

namespace {

using nlohmann::json;
using test_support::pump_until;

// attempt turns a rejected promise into {err: value}, so a rejection comes back as data rather
// than a script error.
constexpr const char* invoke_helper =
    "const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);\n"
    "const attempt = async (cmd, args) => { try { return {ok: await invoke(cmd, args)}; }"
    " catch (e) { return {err: e}; } };\n";

struct Audience : ::testing::Test {
  test_support::AppHarness harness;

  // The control window's title is how stack_position finds it among the X11 windows.
  Audience() { harness.main()->set_title("Control test"); }

  // The label "presentation" marks the window the commands treat as the audience. The method waits
  // until the page is loaded from the brevimark: scheme with the bridge in place, and returns
  // nullptr after recording a failure.
  framework::Window* open_audience() {
    framework::WindowOptions options;
    options.label = "presentation";
    options.title = "Audience test";
    options.width = 320;
    options.height = 240;
    auto created = harness.application->create_window(options);
    if (!created) {
      ADD_FAILURE() << created.error();
      return nullptr;
    }
    EXPECT_TRUE(test_support::wait_loaded(
        **created, "location.protocol === 'brevimark:' && document.readyState === 'complete' && !!window.__BREVIMARK__"));
    return *created;
  }

  // {"ok": answer} or {"err": rejection}.
  json call(const std::string& command, const json& args = json::object()) {
    // The command name goes inside single quotes unescaped, so it must hold no quote; args are
    // inlined as JSON text.
    json result = harness.page(std::string(invoke_helper) + "return await attempt('" + command + "', " + args.dump() + ");");
    // A rejected invoke fails the test here; command errors arrive inside the resolved answer, in
    // its own err field.
    EXPECT_TRUE(result.contains("ok")) << result.dump();
    return result.value("ok", json());
  }

  // Bottom-to-top position of a top-level window's title.
  static long stack_position(const std::string& title) {
    auto titles = test_support::x11_window_titles();
    auto found = std::find(titles.begin(), titles.end(), title);
    // -1 means the title is not in the stacking list yet.
    return found == titles.end() ? -1 : found - titles.begin();
  }
};

struct Pixel {
  int red, green, blue;
};

std::optional<Pixel> centre_pixel(const std::string& png) {
  struct Reader {
    const std::string& bytes;
    std::size_t at = 0;
  } reader{png};
  // cairo pulls the PNG through this callback, which copies from the string and moves at forward.
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto& r = *static_cast<Reader*>(closure);
        // When fewer than length bytes remain, the read fails, so truncated data makes cairo
        // report an error instead of reading past the end.
        if (r.bytes.size() - r.at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r.bytes.data() + r.at, length, data);
        r.at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // Pending drawing is flushed before the pixel memory is read directly.
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  // The row is height/2 and the byte offset is (width/2)*4, since PNG image surfaces use 4 bytes
  // per pixel; for 320×240 that is row 120, byte 640.
  const unsigned char* row = cairo_image_surface_get_data(surface) + (height / 2) * cairo_image_surface_get_stride(surface);
  std::uint32_t argb;
  std::memcpy(&argb, row + (width / 2) * 4, 4);
  cairo_surface_destroy(surface);
  // The word is read in native order, with red in bits 16–23, green in 8–15 and blue in 0–7; an
  // opaque pixel gives the CSS colour as is.
  return Pixel{static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff),
               static_cast<int>(argb & 0xff)};
}

std::string png_of(const json& frame) {
  std::string url = frame.at("dataUrl").get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto bytes = base::base64_decode(std::string_view(url).substr(prefix.size()));
  // Bad Base64 gives an empty string, which centre_pixel then rejects.
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

TEST_F(Audience, CaptureShowsTheAudienceColourAndTheClipboardServesTheSameBytes) {
  // No audience window yet: the control window's own view.
  json own = call("presentation_capture")["ok"];
  ASSERT_TRUE(own.is_object()) << own.dump();
  EXPECT_EQ(own["source"], "main");
  EXPECT_TRUE(centre_pixel(png_of(own)));

  auto* audience = open_audience();
  ASSERT_NE(audience, nullptr);
  // A cover of one known colour over the whole viewport, above everything, makes the centre pixel
  // predictable.
  auto painted = test_support::eval(*audience, R"js(
    (() => {
      const cover = document.createElement('div');
      cover.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;background:rgb(12,200,34);z-index:2147483647';
      document.documentElement.appendChild(cover);
      return true;
    })()
  )js");
  ASSERT_EQ(painted, json(true));

  json frame = call("presentation_capture")["ok"];
  ASSERT_TRUE(frame.is_object()) << frame.dump();
  EXPECT_EQ(frame.begin().key(), "dataUrl");
  EXPECT_EQ(frame["source"], "presentation");
  std::string png = png_of(frame);
  auto pixel = centre_pixel(png);
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->red, 12);
  EXPECT_EQ(pixel->green, 200);
  EXPECT_EQ(pixel->blue, 34);

  // The page's PNG goes to the clipboard byte for byte.
  EXPECT_EQ(call("presentation_clipboard_write", {{"dataUrl", frame["dataUrl"]}}), json({{"ok", nullptr}}));
  auto pasted = test_support::x11_clipboard("image/png");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, png);

  // The smallest image the checks admit reaches the clipboard as it is.
  std::string tiny("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01", 24);
  EXPECT_EQ(call("presentation_clipboard_write",
                 {{"dataUrl", "data:image/png;base64," + base::base64_encode(tiny)}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(test_support::x11_clipboard("image/png"), tiny);
  // An empty payload is refused with the command's own message.
  EXPECT_EQ(call("presentation_clipboard_write", {{"dataUrl", "data:image/png;base64,"}}),
            json({{"err", "The clipboard image is invalid."}}));
}

TEST_F(Audience, WindowOrderChangesTheStacking) {
  // Ordering is refused while no audience window exists.
  EXPECT_EQ(call("presentation_window_order", {{"front", true}}), json({{"err", "Presentation is closed."}}));
  ASSERT_NE(open_audience(), nullptr);
  // Both titles must appear in the X11 stacking list before positions can be compared.
  ASSERT_TRUE(pump_until([] { return stack_position("Audience test") >= 0 && stack_position("Control test") >= 0; }));

  EXPECT_EQ(call("presentation_window_order", {{"front", true}}), json({{"ok", true}}));
  EXPECT_TRUE(pump_until([] { return stack_position("Audience test") > stack_position("Control test"); }));
  // With no arguments the command flips the order and answers whether the audience window is now
  // in front.
  EXPECT_EQ(call("presentation_window_order"), json({{"ok", false}}));
  EXPECT_TRUE(pump_until([] { return stack_position("Audience test") < stack_position("Control test"); }));
  EXPECT_EQ(call("presentation_window_order"), json({{"ok", true}}));
  EXPECT_TRUE(pump_until([] { return stack_position("Audience test") > stack_position("Control test"); }));
}

TEST_F(Audience, ChromeRemembersHidesAndRestoresTheOptionsWord) {
  // The options word starts at a known value, 0x5.
  platform::set_presentation_options(0x5);
  EXPECT_EQ(call("mac_presentation_chrome", {{"action", "remember"}}),
            json({{"err", "Open the audience window before controlling fullscreen."}}));
  ASSERT_NE(open_audience(), nullptr);
  EXPECT_EQ(call("mac_presentation_chrome", {{"action", "remember"}}), json({{"ok", nullptr}}));
  // The action can be given as an object as well as a string. hide changes the word from 0x5 to
  // 0xA here, and restore brings back the remembered 0x5.
  EXPECT_EQ(call("mac_presentation_chrome", {{"action", {{"hide", nullptr}}}}), json({{"ok", nullptr}}));
  EXPECT_EQ(platform::presentation_options(), 0xAu);
  EXPECT_EQ(call("mac_presentation_chrome", {{"action", "restore"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(platform::presentation_options(), 0x5u);
  // An action the command does not support answers with an error.
  json refused = call("mac_presentation_chrome", {{"action", "fullscreen"}});
  EXPECT_TRUE(refused.contains("err")) << refused.dump();

  // Destroying the audience window restores what was remembered.
  EXPECT_EQ(call("mac_presentation_chrome", {{"action", "remember"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(call("mac_presentation_chrome", {{"action", "hide"}}), json({{"ok", nullptr}}));
  harness.application->window("presentation")->destroy();
  EXPECT_TRUE(pump_until([] { return platform::presentation_options() == 0x5; }));
}

TEST_F(Audience, DiagnosticsAreWrittenAndTrimmedInTheDataFolder) {
  auto folder = platform::app_data_dir();
  ASSERT_TRUE(folder) << folder.error();
  {
    std::ofstream old(*folder / "link-capture-diagnostic.jsonl", std::ios::binary);
    // The log starts with 150 old lines. One appended entry makes 151, and trimming to the last
    // 100 drops the first 51, so the log then begins at "old 51".
    for (int i = 0; i < 150; ++i) old << "old " << i << "\n";
  }
  EXPECT_EQ(call("witness_diagnostic", {{"stage", "sent"}, {"values", {3, 14}}, {"sample", "<svg/>"}}),
            json({{"ok", nullptr}}));
  // Nine values are refused, and nothing is added to the log.
  EXPECT_EQ(call("witness_diagnostic", {{"stage", "sent"}, {"values", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}),
            json({{"err", "Invalid diagnostic"}}));
  auto log = test_support::read_file(*folder / "link-capture-diagnostic.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 100);
  EXPECT_TRUE(log.starts_with("old 51\n"));
  // The entry is one JSON line whose keys come out as stage, time, values; the sample goes to its
  // own SVG file.
  EXPECT_NE(log.find("\n{\"stage\":\"sent\",\"time\":"), std::string::npos);
  EXPECT_TRUE(log.ends_with(",\"values\":[3,14]}\n"));
  EXPECT_EQ(test_support::read_file(*folder / "link-capture-failed.svg"), "<svg/>");
}

TEST_F(Audience, CommandsWaitOffTheUiThreadAndTakeTheirLargestBodies) {
  for (const char* name : {"presentation_capture", "presentation_clipboard_write", "presentation_window_order",
                           "mac_presentation_chrome"})
    EXPECT_EQ(harness.router->kind_of(name), app::CommandKind::blocking) << name;
  EXPECT_EQ(harness.router->kind_of("witness_diagnostic"), app::CommandKind::asynchronous);  // file work, off the UI thread
  // A 64 MiB PNG as a data URL in its JSON object, and Base64 text one byte
  // past the command's own limit, so that it answers "too large" itself.
  const std::size_t largest_png_url = std::string("{\"dataUrl\":\"data:image/png;base64,\"}").size() +
                                      4 * ((67'108'864 + 2) / 3);
  EXPECT_GE(harness.router->body_limit_of("presentation_clipboard_write"), largest_png_url);
  // 94371840 is 90 MiB.
  EXPECT_GT(harness.router->body_limit_of("presentation_clipboard_write"), 22u + 94'371'840u + 1);
  // 33554432 is 32 MiB; diagnostic bodies one byte past that must still reach the command.
  EXPECT_GT(harness.router->body_limit_of("witness_diagnostic"), 33'554'432u + 1);
}

}  // namespace
