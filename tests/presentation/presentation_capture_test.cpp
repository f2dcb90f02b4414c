/*
 * Tests capturing the audience window as a PNG data URL and writing a PNG data URL to the
 * clipboard. Capture takes the presentation window when it exists, else main, and answers with the
 * data URL and its source. Before any snapshot is asked for, it checks the caller, the audience
 * page and the window size. One permit allows a single capture at a time and returns however the
 * snapshot ends. clipboard_png checks the prefix, base64, signature, IHDR and dimensions in turn,
 * and presentation_clipboard_write hands the decoded bytes to the desktop and waits for its
 * answer.
 */
#include "presentation/presentation_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.hpp"
#include "fake_desktop.hpp"

namespace {

using namespace presentation_capture;
using test_support::caller;
using test_support::FakeDesktop;

// Writes the 8-byte PNG signature, an IHDR chunk length and type, then width and height
// big-endian, and pads or truncates to size; the default 24 ends right after the height.
std::string png_header(std::uint32_t width, std::uint32_t height, std::size_t size = 24) {
  // The explicit length of 16 keeps the embedded NUL bytes, which a plain C string would stop at.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (auto value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((value >> shift) & 0xff));
  png.resize(size, '\0');
  return png;
}

std::string data_url(std::string_view bytes) { return std::string(data_url_prefix) + base::base64_encode(bytes); }

base::Result<nlohmann::ordered_json> capture(const framework::Caller& who, CaptureState& state,
                                             FakeDesktop& desktop) {
  return presentation_capture::presentation_capture(who, state, desktop);
}

// `main` only, whose snapshot answers `png`.
struct Answering : FakeDesktop {
  explicit Answering(std::string png) {
    // Indexing default-creates the main window entry in the fake.
    windows["main"];
    on_snapshot = [png](auto& reply) { reply.send(png); };
  }
};

TEST(PresentationCapture, CapturesTheAudienceWindowElseTheControlWindow) {
  const std::string png = png_header(2, 2, 40);
  Answering desktop(png);
  CaptureState state;
  auto frame = capture(caller(), state, desktop);
  ASSERT_TRUE(frame) << frame.error();
  // ordered_json keeps insertion order, so the dump compares text with dataUrl before source.
  EXPECT_EQ(frame->dump(), R"({"dataUrl":")" + data_url(png) + R"(","source":"main"})");

  desktop.windows["presentation"];
  // Once a presentation window exists it is captured instead of main, and each capture asks for
  // one snapshot.
  frame = capture(caller(), state, desktop);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ((*frame)["source"], "presentation");
  EXPECT_EQ(desktop.done(), (std::vector<std::string>{"snapshot main", "snapshot presentation"}));
}

TEST(PresentationCapture, RefusesCallersAndPagesAndSizes) {
  Answering desktop(png_header(1, 1));
  CaptureState state;
  // A presentation caller, main on an outside page and main on the app scheme with a port in the
  // host are all refused.
  for (auto who : {caller("presentation"), caller("main", "https://example.com/"),
                   caller("main", "brevimark://localhost:8080/")}) {
    EXPECT_EQ(capture(who, state, desktop).error(), not_control_panel) << who.window << " " << who.url;
  }
  desktop.windows["presentation"].url = "https://example.com/";
  // An audience window showing an outside page answers not_ready before any snapshot.
  EXPECT_EQ(capture(caller(), state, desktop).error(), not_ready);
  desktop.windows["presentation"].url = "brevimark://localhost/present.html";

  struct Row {
    std::uint64_t width, height;
    bool allowed;
  };
  // 7680x4320 passes and 7681x4320 does not, yet 10000 wide passes at height 100, so one side may
  // exceed 7680 when the other is small; zero sides and sides of 2^40 are refused.
  for (auto row : {Row{10000, 100, true}, Row{7680, 4320, true}, Row{7681, 4320, false}, Row{0, 100, false},
                   Row{100, 0, false}, Row{1ull << 40, 1ull << 40, false}}) {
    desktop.windows["presentation"].size = {row.width, row.height};
    auto frame = capture(caller(), state, desktop);
    if (row.allowed) EXPECT_TRUE(frame) << row.width << "x" << row.height;
    else EXPECT_EQ(frame.error(), bad_size) << row.width << "x" << row.height;
  }
  // Only the two allowed sizes reached a snapshot; each refusal came before the desktop was asked.
  EXPECT_EQ(desktop.snapshots, 2);
}

TEST(PresentationCapture, OneCaptureAtATimeAndThePermitComesBackHoweverItEnds) {
  FakeDesktop desktop;
  desktop.windows["main"];
  // A thirty-second wait keeps the first capture holding the permit while the second asks.
  CaptureState state(std::chrono::seconds(30));
  base::Result<nlohmann::ordered_json> first;
  std::thread running([&] { first = capture(caller(), state, desktop); });
  while (desktop.snapshots.load() == 0) std::this_thread::yield();
  EXPECT_EQ(capture(caller(), state, desktop).error(), already_copying);
  // Answering the held reply lets the first capture finish and free the permit.
  desktop.held.front().send(png_header(1, 1));
  running.join();
  EXPECT_TRUE(first) << first.error();

  // A snapshot that never comes: the time-out frees the permit.
  CaptureState quick(std::chrono::milliseconds(20));
  EXPECT_EQ(capture(caller(), quick, desktop).error(), timed_out);
  // The view went away without answering.
  desktop.on_snapshot = [](auto& reply) { auto dropped = std::move(reply); };
  EXPECT_EQ(capture(caller(), quick, desktop).error(), closed);
  // And after both, a capture is admitted again.
  desktop.on_snapshot = [](auto& reply) { reply.send(png_header(1, 1)); };
  EXPECT_TRUE(capture(caller(), quick, desktop));
}

TEST(PresentationCapture, SnapshotFailuresAndPngChecks) {
  Answering desktop("");
  CaptureState state;
  desktop.on_snapshot = [](auto& reply) { reply.send(std::unexpected(audience::SnapshotFailure::no_image)); };
  EXPECT_EQ(capture(caller(), state, desktop).error(), not_captured);
  desktop.on_snapshot = [](auto& reply) { reply.send(std::unexpected(audience::SnapshotFailure::not_encoded)); };
  EXPECT_EQ(capture(caller(), state, desktop).error(), not_encoded);
  desktop.on_snapshot = [](auto& reply) { reply.send(std::string("GIF89a..")); };
  EXPECT_EQ(capture(caller(), state, desktop).error(), bad_png);

  // A header padded to exactly max_png passes and one byte more is bad_png; at the other end 8
  // bytes, the signature alone, pass and 7 do not.
  std::string png = png_header(1, 1, max_png);
  EXPECT_TRUE(check_snapshot_png(png));
  png.push_back('\0');
  EXPECT_EQ(check_snapshot_png(png).error(), bad_png);
  EXPECT_TRUE(check_snapshot_png(png.substr(0, 8)));
  EXPECT_EQ(check_snapshot_png(png.substr(0, 7)).error(), bad_png);
}

TEST(PresentationClipboard, DataUrlTable) {
  const std::string ok = base::base64_encode(png_header(1, 1));
  struct Row {
    std::string name, url, message;  // empty message: accepted
  };
  const std::vector<Row> rows = {
      {"smallest image", std::string(data_url_prefix) + ok, ""},
      {"prefix alone", std::string(data_url_prefix), std::string(invalid_image)},
      {"shorter than the prefix", "data:image/png", std::string(only_png)},
      {"upper-case media type", "data:image/PNG;base64," + ok, std::string(only_png)},
      {"another type", "data:image/jpeg;base64," + ok, std::string(only_png)},
      {"missing padding", std::string(data_url_prefix) + ok.substr(0, ok.size() - 1), std::string(invalid_image)},
      {"line break", std::string(data_url_prefix) + ok.substr(0, 8) + "\n" + ok.substr(8), std::string(invalid_image)},
      // "AB==" carries stray bits in its last character; "AA==" would not.
      {"stray trailing bits", std::string(data_url_prefix) + base::base64_encode(png_header(1, 1, 25)).substr(0, 32) + "AB==",
       std::string(invalid_image)},
      {"23 bytes", data_url(png_header(1, 1, 23)), std::string(invalid_image)},
      {"no signature", data_url("\x88" + png_header(1, 1).substr(1)), std::string(invalid_image)},
      {"no IHDR", data_url(png_header(1, 1).replace(12, 4, "IDAT")), std::string(invalid_image)},
      {"width 0", data_url(png_header(0, 1)), std::string(bad_dimensions)},
      {"height 0", data_url(png_header(1, 0)), std::string(bad_dimensions)},
      {"7680 x 4320", data_url(png_header(7680, 4320)), ""},
      {"7681 x 4320", data_url(png_header(7681, 4320)), std::string(bad_dimensions)},
      {"huge sides", data_url(png_header(0xffffffff, 0xffffffff)), std::string(bad_dimensions)},
      {"text too long", std::string(data_url_prefix) + std::string(max_base64 + 1, 'A'), std::string(too_large)},
  };
  for (const auto& row : rows) {
    auto png = clipboard_png(row.url);
    if (row.message.empty()) EXPECT_TRUE(png) << row.name << ": " << png.error();
    else EXPECT_EQ(png ? std::string("accepted") : png.error(), row.message) << row.name;
  }
}

TEST(PresentationClipboard, ExactBytesReachTheClipboardOrTheReasonComesBack) {
  FakeDesktop desktop;
  const std::string png = png_header(1, 1);
  // The clipboard must receive the decoded bytes, identical to the PNG encoded into the URL.
  ASSERT_TRUE(presentation_clipboard_write(caller(), data_url(png), desktop));
  EXPECT_EQ(desktop.clipboard, png);

  EXPECT_EQ(presentation_clipboard_write(caller("presentation"), data_url(png), desktop).error(),
            "This action is only available in the Brevimark window.");
  desktop.clipboard_takes = false;
  EXPECT_EQ(presentation_clipboard_write(caller(), data_url(png), desktop).error(), not_copied);

  struct Dropping : FakeDesktop {
    // Returning success without ever answering destroys the sender unsent, which the write reports
    // as interrupted.
    base::Status set_clipboard_png(std::string, base::OneshotSender<bool>) override { return {}; }
  } dropping;
  EXPECT_EQ(presentation_clipboard_write(caller(), data_url(png), dropping).error(), interrupted);
}

}  // namespace
