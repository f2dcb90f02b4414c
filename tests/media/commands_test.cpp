// The export and waveform commands over a real case store: caller, request
// and recording checks before anything is taken, the one export slot, the
// folder panel, cancellation by exact job text, the slot cleared however
// an export ends, and the end of the program.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "cases/case_fixture.hpp"
#include "cases/media_links.hpp"
#include "framework/caller_guard.hpp"
#include "media/export_job.hpp"
#include "media/media_fixture.hpp"
#include "media/waveform.hpp"

namespace {

using namespace clipwright;
using case_test::main_page;
namespace fs = std::filesystem;

// Job text used by every export here; cancellation must give it exactly.
const std::string job = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Runs an export on its own thread whose folder panel stays open until the
// test answers it.
struct PendingExport {
  // `opened` is set when the export enters its panel, so the test knows the export holds the slot;
  // `choice` holds the panel open until the test sets the answer.
  std::promise<void> opened;
  std::promise<std::optional<fs::path>> choice;
  std::future<base::Result<std::vector<std::string>>> result;

  // The picker may be called only once per PendingExport, since a second set_value on `opened`
  // throws std::future_error.
  FolderPicker picker() {
    return [this](std::string_view) -> base::Result<std::optional<fs::path>> {
      opened.set_value();
      return choice.get_future().get();
    };
  }
};

// Builds a bundle whose Helpers/ffmpeg links to the encoder, an export state over it with its own
// scratch folder, and one case, whose token every request uses.
class ExportCommands : public case_test::CaseFixture {
 protected:
  fs::path media = fs::canonical(temp.path()) / "media";
  fs::path bundle = temp / "bundle";
  fs::path picked = temp / "picked";
  fs::path scratch = temp / "tmp";
  framework::AssetScope scope;
  std::unique_ptr<ExportState> exports;
  std::string token;
  // Counts the panels opened through `answers`; pickers built any other way are not counted.
  int panels = 0;
  // Progress events can arrive from the export's thread, so `events` is only touched under this
  // mutex.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;

  ExportCommands() {
    for (const auto& folder : {media, bundle / "bin", bundle / "Helpers", picked, scratch}) fs::create_directories(folder);
    fs::create_symlink(media_test::bundle_encoder(), bundle / "Helpers" / "ffmpeg");
    MediaSettings settings;
    settings.executable = [this]() -> base::Result<fs::path> { return bundle / "bin" / "brevimark"; };
    settings.render.scratch_parent = scratch;
    settings.render.supervision.component_check = media_test::installed_check();
    exports = std::make_unique<ExportState>(settings);
    token = create().token;
  }

  // The panel is answered with `files` directly; ASSERT_TRUE inside a void helper returns only
  // from `link`, not from the test.
  void link(const std::vector<fs::path>& files) {
    auto linked = cases::case_media_select(main_page, state, scope, std::nullopt, std::nullopt,
                                           [&](const cases::RecordingPanel&) { return base::Result<std::vector<fs::path>>(files); });
    ASSERT_TRUE(linked) << linked.error();
  }

  // One clip "A" with a single cut from 0 to `end`, separate grouping and no captions.
  Request request_for(const fs::path& recording, double end = 0.5) {
    return Request{job, token, "separate", "none", {Clip{"A", {Cut{recording.string(), 0, end}}, {}}}};
  }

  // A nullopt answer stands for a panel closed without choosing a folder; the title is checked on
  // every call.
  FolderPicker answers(std::optional<fs::path> folder) {
    return [this, folder](std::string_view title) -> base::Result<std::optional<fs::path>> {
      EXPECT_EQ(title, "Choose folder for Clipwright videos");
      ++panels;
      return folder;
    };
  }

  // Each progress callback is bound to the job text it was made for, so every event is recorded as
  // (job, message).
  ProgressFactory progress() {
    return [this](const std::string& bound) -> Progress {
      return [this, bound](const std::string& message) {
        std::lock_guard lock(mutex);
        events.emplace_back(bound, message);
      };
    };
  }

  base::Result<std::vector<std::string>> export_now(const Request& request, const FolderPicker& picker,
                                                    const framework::Caller& caller = main_page) {
    return clipwright_export(caller, state, scope, *exports, request, picker, progress());
  }

  // An export of `recording` started on its own thread, once its panel is open.
  void start_at_panel(PendingExport& pending, const fs::path& recording) {
    // The export runs under std::launch::async, and the wait on `opened` returns only once it sits
    // at its panel holding the slot.
    pending.result = std::async(std::launch::async,
                                [this, &pending, recording] { return export_now(request_for(recording), pending.picker()); });
    pending.opened.get_future().wait();
  }
};

// Each refusal below happens before any panel opens and before anything is written to the picked
// folder.
TEST_F(ExportCommands, CallerRequestAndRecordingsAreCheckedBeforeThePanel) {
  fs::path linked = media / "a.mp4";
  test_support::write_file(linked, "frames");
  link({linked});
  test_support::write_file(media / "b.mp4", "frames");
  auto picker = answers(picked);

  // A caller that differs from main_page only in its first field is refused.
  EXPECT_EQ(media_test::error_of(export_now(request_for(linked), picker, {"presentation", main_page.url, ""})),
            framework::caller_refused);
  Request invalid = request_for(linked);
  // Grouping is matched exactly, so "Separate" is invalid.
  invalid.grouping = "Separate";
  EXPECT_EQ(media_test::error_of(export_now(invalid, picker)), invalid_options);
  Request closed = request_for(linked);
  closed.token = "no-such-case";
  EXPECT_EQ(media_test::error_of(export_now(closed, picker)), cases::media_open_case_first);
  // b.mp4 exists on disk but was never linked to the case.
  EXPECT_EQ(media_test::error_of(export_now(request_for(media / "b.mp4"), picker)), cases::recording_not_linked);

  // 513 distinct recordings, however often each is cut.
  Request many = request_for(linked);
  many.clips[0].segments.clear();
  // None of the 513 paths is linked, so the refusal is the not-linked one and no panel opens.
  for (int i = 0; i < 513; ++i) many.clips[0].segments.push_back({(media / ("r" + std::to_string(i) + ".mp4")).string(), 0, 1});
  EXPECT_EQ(media_test::error_of(export_now(many, picker)), cases::recording_not_linked);
  EXPECT_EQ(panels, 0);
  EXPECT_TRUE(fs::is_empty(picked));
}

TEST_F(ExportCommands, OneExportAtATimeAndCancelMatchesTheExactJobText) {
  fs::path recording = media / "deposition.mp4";
  media_test::make_recording(recording, 1);
  link({recording});

  PendingExport first;
  start_at_panel(first, recording);
  // While the first export waits at its panel, a second one is refused.
  EXPECT_EQ(media_test::error_of(export_now(request_for(recording), answers(picked))), export_running);
  EXPECT_EQ(media_test::error_of(clipwright_export_cancel({"presentation", main_page.url, ""}, *exports, job)),
            main_required);
  // Cancels using the upper-cased and braced job text succeed as calls but stop nothing, since the
  // first export still delivers its video below.
  std::string upper = job;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(clipwright_export_cancel(main_page, *exports, upper));
  EXPECT_TRUE(clipwright_export_cancel(main_page, *exports, "{" + job + "}"));
  first.choice.set_value(picked);
  auto delivered = first.result.get();
  ASSERT_TRUE(delivered) << delivered.error();
  fs::path video = picked / ("Clipwright-export-" + job) / "A.mp4";
  EXPECT_EQ(*delivered, std::vector<std::string>{video.string()});
  EXPECT_TRUE(fs::exists(video));
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{job, "Preparing cut 1 of 1 \u00B7 A"},
                                                                      {job, "Finishing video 1 of 1"}}));
  // A finished export empties its scratch folder and frees the slot.
  EXPECT_TRUE(fs::is_empty(scratch));
  EXPECT_FALSE(exports->slot().lock().value()->has_value());
}

TEST_F(ExportCommands, ACancelDuringThePanelEndsTheExportBeforeAnyFolder) {
  fs::path recording = media / "deposition.mp4";
  test_support::write_file(recording, "frames");
  link({recording});

  PendingExport first;
  start_at_panel(first, recording);
  // The cancel lands while the panel is open; the export stops once the panel answers, before it
  // writes any folder or sends any progress.
  EXPECT_TRUE(clipwright_export_cancel(main_page, *exports, job));
  first.choice.set_value(picked);
  EXPECT_EQ(media_test::error_of(first.result.get()), export_cancelled);
  EXPECT_TRUE(fs::is_empty(picked));
  EXPECT_TRUE(fs::is_empty(scratch));
  EXPECT_TRUE(events.empty());

  // The slot is free again after every ending.
  auto closed = export_now(request_for(recording), answers(std::nullopt));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed->empty());
  FolderPicker failing = [](std::string_view) -> base::Result<std::optional<fs::path>> {
    return base::fail("panel task failed");
  };
  // The panel's own error is returned unchanged as the export's error.
  EXPECT_EQ(media_test::error_of(export_now(request_for(recording), failing)), "panel task failed");
  MediaSettings bare;
  bare.executable = []() -> base::Result<fs::path> { return fs::path("brevimark"); };
  // A bare relative executable is refused with no_application_directory, and the slot is freed
  // again.
  ExportState no_folder(bare);
  EXPECT_EQ(media_test::error_of(clipwright_export(main_page, state, scope, no_folder, request_for(recording),
                                                   answers(picked), progress())),
            no_application_directory);
  EXPECT_FALSE(no_folder.slot().lock().value()->has_value());
  EXPECT_TRUE(fs::is_empty(picked));
  // Only the two `answers` panels were counted, so the export without an application folder never
  // opened its panel.
  EXPECT_EQ(panels, 2);
}

// The end of the program: an export at its panel has no encoder to wait
// for (the panel needs the UI thread that runs the stop), so the shutdown
// returns at once; the export then ends at the render's first check, and
// none starts afterwards.
TEST_F(ExportCommands, AShutdownDuringThePanelWaitsForNothingAndNoExportStartsAfterIt) {
  fs::path recording = media / "deposition.mp4";
  test_support::write_file(recording, "frames");
  link({recording});

  PendingExport first;
  start_at_panel(first, recording);
  // The shutdown is given ten minutes but, with the export held at its panel, it is ready within
  // two seconds.
  auto stopping = std::async(std::launch::async, [&] { exports->shutdown(std::chrono::minutes(10)); });
  const auto waited = stopping.wait_for(std::chrono::seconds(2));
  first.choice.set_value(picked);
  EXPECT_EQ(waited, std::future_status::ready);
  // Once the panel answers, the export ends as cancelled without writing anything.
  EXPECT_EQ(media_test::error_of(first.result.get()), export_cancelled);
  EXPECT_TRUE(fs::is_empty(picked));
  EXPECT_TRUE(fs::is_empty(scratch));

  // After shutdown, a new export is refused as cancelled before its panel opens.
  EXPECT_EQ(media_test::error_of(export_now(request_for(recording), answers(picked))), export_cancelled);
  EXPECT_EQ(panels, 0);
  EXPECT_FALSE(exports->slot().lock().value()->has_value());
}

// The end of the program once the render has begun: while the encoder cuts
// (the real encoder on a minute of video), and while the video is copied
// out of a source that stalls (the stand-in's joined output is a FIFO that
// delivers its bytes only after 45 s, as a slow stick or share would). The
// stop ends the export within two seconds and leaves no encoder, no scratch
// folder and no ".partial" file for the process to leave behind.
TEST_F(ExportCommands, AShutdownWhileEncodingOrCopyingOutEndsWithinTwoSecondsAndLeavesNothing) {
  fs::path recording = media / "deposition.mp4";
  media_test::make_recording(recording, 60, true, "64x48");
  link({recording});
  auto scratch_has = [this](const std::string& name) {
    for (const auto& work : fs::directory_iterator(scratch))
      if (fs::exists(work.path() / name)) return true;
    return false;
  };
  // The error_code overload makes a folder that does not exist yet count as having no partial
  // file, instead of throwing.
  auto has_partial = [](const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.path().extension() == ".partial") return true;
    return false;
  };
  struct Stage {
    std::string name;
    fs::path encoder;
    std::function<bool(const fs::path& export_folder)> reached;
  };
  // The first stage is reached when the real encoder is cutting the first file in scratch; the
  // second links media_test::stand_in() as the encoder and is reached once a ".partial" file
  // appears in the export folder.
  const std::vector<Stage> stages = {
      {"encoding", media_test::bundle_encoder(),
       [&](const fs::path&) { return scratch_has("cut-000001.mp4") && !media_test::encoder_children().empty(); }},
      {"copying-out", media_test::stand_in(), has_partial},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    // Each stage gets its own bundle, folder and ExportState, because a shut-down state refuses
    // any later export.
    fs::path stage_bundle = temp / ("bundle-" + stage.name);
    fs::path stage_picked = temp / ("picked-" + stage.name);
    for (const auto& folder : {stage_bundle / "bin", stage_bundle / "Helpers", stage_picked}) fs::create_directories(folder);
    fs::create_symlink(stage.encoder, stage_bundle / "Helpers" / "ffmpeg");
    MediaSettings settings = exports->settings();
    settings.executable = [stage_bundle]() -> base::Result<fs::path> { return stage_bundle / "bin" / "brevimark"; };
    ExportState stage_exports(settings);
    auto result = std::async(std::launch::async, [&] {
      return clipwright_export(main_page, state, scope, stage_exports, request_for(recording, 60), answers(stage_picked),
                               progress());
    });
    const fs::path export_folder = stage_picked / ("Clipwright-export-" + job);
    bool reached = false;
    // The poll runs for at most 6,000 × 10 ms, which is 60 seconds.
    for (int i = 0; i < 6'000 && !reached; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reached = stage.reached(export_folder);
    }
    ASSERT_TRUE(reached);

    // The stop runs on its own thread so that a hang shows up as a failed two-second wait instead
    // of blocking the test.
    auto stopping = std::async(std::launch::async, [&] { stage_exports.shutdown(); });
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    stopping.get();
    // What the process leaves when it ends right after its stop steps.
    EXPECT_EQ(media_test::encoder_children(), std::vector<int>{});
    EXPECT_TRUE(fs::is_empty(scratch));
    EXPECT_FALSE(has_partial(export_folder));
    EXPECT_EQ(media_test::error_of(result.get()), export_cancelled);
    // The cancelled export leaves its folder in place but empty.
    EXPECT_TRUE(fs::is_empty(export_folder));
  }
}

TEST_F(ExportCommands, WaveformChecksThenDecodesALinkedRecording) {
  fs::path recording = media / "deposition.mp4";
  media_test::make_recording(recording, 2);
  fs::path unlinked = media / "other.mp4";
  test_support::write_file(unlinked, "frames");
  link({recording});
  const auto settings = exports->settings();
  auto wave = [&](const fs::path& path, double start, double end, const framework::Caller& caller = main_page) {
    return clipwright_waveform(caller, state, scope, settings, {token, path.string(), start, end});
  };
  EXPECT_EQ(media_test::error_of(wave(recording, 0, 1, {"presentation", main_page.url, ""})), framework::caller_refused);
  // The unlinked file is refused for its 0 to 120.2 window rather than for not being linked, so
  // the window is checked first.
  EXPECT_EQ(media_test::error_of(wave(unlinked, 0, 120.2)), invalid_window);
  EXPECT_EQ(media_test::error_of(wave(unlinked, 0, 1)), cases::recording_not_linked);
  auto levels = wave(recording, 0, 2);
  ASSERT_TRUE(levels) << levels.error();
  // Level 300 of the two-second tone is well above zero.
  EXPECT_GT((*levels)[300], 0.1f);  // the encoder's priming keeps the very start quiet
  EXPECT_TRUE(fs::is_empty(scratch));

  MediaSettings bare;
  bare.executable = []() -> base::Result<fs::path> { return fs::path("brevimark"); };
  ExportState no_folder(bare);
  // Without an application folder the waveform is refused with no_application_folder, a different
  // error from the export's no_application_directory.
  EXPECT_EQ(media_test::error_of(clipwright_waveform(main_page, state, scope, no_folder.settings(),
                                                     {token, recording.string(), 0, 1})),
            no_application_folder);
}

}  // namespace
