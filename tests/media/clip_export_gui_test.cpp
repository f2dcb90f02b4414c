// The export through the real channel: the page links a recording made at
// test time, exports one designation into the folder the scripted panel
// answers, hears the progress events, and the video is there; it asks for a
// recording's waveform and gets its levels. Closing `main` during an export
// ends its encoder and scratch folder with it. These also run under users'
// locales (tests/CMakeLists.txt), which GTK takes from LC_ALL.
#include <gtest/gtest.h>

#include "media/media_fixture.hpp"
#include "media/waveform.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The shell's settings, with its installation check, over a bundle made in
// `dir` whose encoder is the real one; the panels answer the case's parent
// folder, the recording and the export folder, in that order.
clipwright::MediaSettings use_bundle(test_support::AppHarness& harness, const test_support::TempDir& dir,
                                     const fs::path& recording) {
  for (const auto& folder : {"bundle/Helpers", "bundle/bin", "matters", "videos"}) fs::create_directories(dir / folder);
  fs::create_symlink(media_test::bundle_encoder(), dir / "bundle" / "Helpers" / "ffmpeg");
  clipwright::MediaSettings settings = harness.services.exports->settings();
  settings.executable = [bundle = dir / "bundle"]() -> base::Result<fs::path> { return bundle / "bin" / "brevimark"; };
  harness.dialogs->pick({dir / "matters"});
  harness.dialogs->pick({recording});
  harness.dialogs->pick({dir / "videos"});
  return settings;
}

TEST(ClipExportChannel, ThePageExportsADesignationAndHearsItsProgress) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  fs::path recording = fs::canonical(dir.path()) / "deposition.mp4";
  media_test::make_recording(recording, 2);
  harness.services.exports->configure(use_bundle(harness, dir, recording));
  const std::string job = "3b241101-e2bb-4255-8caf-4136c566a962";
  json result = harness.page(R"js(
    const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
    const progress = [];
    await window.__BREVIMARK_EVENTS__.listen('clipwright-export-progress', e => progress.push(e.payload));
    const parent = await invoke('case_pick_parent', {});
    const info = await invoke('case_create', {parent: parent.token, name: 'Smith v Jones'});
    const [linked] = await invoke('case_media_select', {});
    const paths = await invoke('clipwright_export', {request: {
      job: ')js" + job + R"js(', token: info.token, grouping: 'separate', captions: 'selectable',
      clips: [['Smith-Day1', [[linked.path, 0.5, 1.5]], [{start: 0, end: 0.5, text: 'Good morning.'}]]]}});
    let refused;
    try { await invoke('clipwright_export_cancel', {job: 7}); } catch (e) { refused = String(e); }
    const cancelled = await invoke('clipwright_export_cancel', {job: ')js" + job + R"js('});
    await new Promise(resolve => setTimeout(resolve, 100));
    return {paths, progress, refused, cancelled};
  )js");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  fs::path folder = fs::canonical(dir / "videos") / ("Clipwright-export-" + job);
  EXPECT_EQ(r["paths"], json::array({(folder / "Smith-Day1.srt").string(), (folder / "Smith-Day1.mp4").string()}));
  EXPECT_EQ(r["progress"], json::parse(R"([{"job": ")" + job + R"(", "message": "Preparing cut 1 of 1 · Smith-Day1"},
                                            {"job": ")" + job + R"(", "message": "Finishing video 1 of 1"}])"));
  EXPECT_TRUE(r["refused"].is_string());
  EXPECT_TRUE(r["cancelled"].is_null());
  auto probed = media_test::probe(folder / "Smith-Day1.mp4");
  ASSERT_FALSE(probed.is_null());
  EXPECT_EQ(media_test::streams_of(probed, "video").size(), 1u);
  EXPECT_EQ(media_test::streams_of(probed, "subtitle").size(), 1u);
  EXPECT_TRUE(fs::exists(folder / "Export-complete.txt"));
  ASSERT_EQ(harness.dialogs->opened().size(), 3u);
  EXPECT_EQ(harness.dialogs->opened()[2].title, "Choose folder for Clipwright videos");
}

TEST(ClipExportChannel, ThePageGetsTheWaveformOfALinkedRecording) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  fs::path recording = fs::canonical(dir.path()) / "deposition.mp4";
  media_test::make_recording(recording, 3);
  harness.services.exports->configure(use_bundle(harness, dir, recording));
  json result = harness.page(R"js(
    const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
    const parent = await invoke('case_pick_parent', {});
    const info = await invoke('case_create', {parent: parent.token, name: 'Smith v Jones'});
    const [linked] = await invoke('case_media_select', {});
    return await invoke('clipwright_waveform', {token: info.token, path: linked.path, start: 0.5, end: 2.5});
  )js");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  ASSERT_EQ(result["ok"].size(), clipwright::waveform_levels);
  // The test tone's amplitude is 1/8 all through the window (give or take
  // the audio coding).
  for (const auto& level : result["ok"]) EXPECT_NEAR(level.get<double>(), 0.125, 0.02);
}

TEST(ClipExportChannel, ClosingMainDuringAnExportLeavesNoEncoderAndNoScratch) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  // A minute of video: its cut runs for seconds, long past the close.
  fs::path recording = fs::canonical(dir.path()) / "deposition.mp4";
  media_test::make_recording(recording, 60, true, "64x48");
  clipwright::MediaSettings settings = use_bundle(harness, dir, recording);
  fs::create_directories(dir / "scratch");
  settings.render.scratch_parent = dir / "scratch";
  harness.services.exports->configure(settings);
  const std::string job = "0b7e6c1a-4f7e-4b8e-9a51-2f3c8d9e6a10";
  json started = harness.page(R"js(
    const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
    const parent = await invoke('case_pick_parent', {});
    const info = await invoke('case_create', {parent: parent.token, name: 'Smith v Jones'});
    const [linked] = await invoke('case_media_select', {});
    window.exporting = invoke('clipwright_export', {request: {
      job: ')js" + job + R"js(', token: info.token, grouping: 'separate', captions: 'none',
      clips: [['Smith-Day1', [[linked.path, 0, 60]], []]]}}).catch(e => String(e));
    return true;
  )js");
  ASSERT_EQ(started["ok"], true) << started.dump();

  // The cut's encoder is at work in the scratch folder.
  auto cutting = [&] {
    for (const auto& work : fs::directory_iterator(dir / "scratch"))
      if (fs::exists(work.path() / "cut-000001.mp4")) return !media_test::encoder_children().empty();
    return false;
  };
  ASSERT_TRUE(test_support::pump_until(cutting, std::chrono::seconds(60)));

  harness.main()->close();
  ASSERT_TRUE(test_support::pump_until([&] { return harness.main() == nullptr; }));
  // What the process leaves when it ends right after its stop steps.
  EXPECT_EQ(media_test::encoder_children(), std::vector<int>{});
  EXPECT_TRUE(fs::is_empty(dir / "scratch"));
  fs::path folder = dir / "videos" / ("Clipwright-export-" + job);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / "Export-complete.txt"));
  EXPECT_FALSE(harness.services.exports->slot().lock().value()->has_value());
}

}  // namespace
