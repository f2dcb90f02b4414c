// The clip export of three 20-second designations (separate, selectable
// captions) through the render, beside the same encoder stages run by hand
// with plain spawns and waits; and a waveform of a 120-second window beside
// its one decode run by hand. Same recording, same machine, same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/release_integrity.hpp"
#include "media/render.hpp"
#include "media/subtitles.hpp"
#include "media/waveform.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The bundled encoder, which both the render and the by-hand stages run.
const fs::path encoder = fs::path(BREVIMARK_BUNDLE_DIR) / "Helpers/ffmpeg";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the bundled encoder with clipwright's leading arguments before args, in work, with error
// output going to encoder.log. It is true only when the spawn succeeds and the exit reports
// success.
bool by_hand(const fs::path& work, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = encoder;
  options.arguments = clipwright::leading_arguments();
  options.arguments.insert(options.arguments.end(), args.begin(), args.end());
  options.working_directory = work;
  options.error_file = work / "encoder.log";
  auto child = platform::spawn(options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

bool write(const fs::path& path, const std::string& text) { return clipwright::write_new(path, text).has_value(); }

// A test picture with a tone; false unless ffmpeg made it.
bool make_recording(const fs::path& path, int seconds, const std::string& size, int rate) {
  const std::string duration = "duration=" + std::to_string(seconds);
  platform::SpawnOptions make;
  // The test recordings come from the system ffmpeg, not the bundled encoder being measured.
  make.program = "/usr/bin/ffmpeg";
  make.arguments = {"-v", "error", "-f", "lavfi", "-i",
                    "testsrc=" + duration + ":size=" + size + ":rate=" + std::to_string(rate), "-f", "lavfi", "-i",
                    "sine=frequency=440:" + duration, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                    "yuv420p", "-c:a", "aac", path.string()};
  auto child = platform::spawn(make);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("clip-bench-" + clipwright::simple_uuid());
  fs::create_directories(root / "picked");
  fs::create_directories(root / "hand");
  fs::path recording = root / "deposition.mp4";
  // At 70 s, the recording covers the last clip's end at 65 s.
  if (!make_recording(recording, 70, "640x360", 30)) return 1;

  clipwright::Request request{"5f0c1a7e-2b3d-4c5e-8f90-a1b2c3d4e5f6", "t", "separate", "selectable", {}};
  // Clip i spans 1+22i to 21+22i: 1–21, 23–43 and 45–65 s, 20 s each, with two five-second cues.
  for (int i = 0; i < 3; ++i)
    request.clips.push_back({"Designation-" + std::to_string(i + 1),
                             {{recording.string(), 1.0 + 22 * i, 21.0 + 22 * i}},
                             {{0, 5, "Q. Where were you that night?"}, {5, 10, "A. At home."}}});

  // The installation check the shell hands in, run before every encoder start.
  clipwright::RenderSetup setup;
  setup.supervision.component_check = [] {
    return release_integrity::verify_component(clipwright::encoder_component);
  };
  // Never set, so the render runs to completion.
  clipwright::CancelFlag cancel(false);
  auto start = Clock::now();
  auto made = clipwright::render(request, root / "picked", encoder, cancel, {}, request.job, setup);
  double host = seconds_since(start);
  if (!made) {
    std::fprintf(stderr, "export failed: %s\n", made.error().c_str());
    return 1;
  }

  // The same stages by hand.
  fs::path work = root / "hand";
  start = Clock::now();
  // A probe first, then for each clip a cut, a concat list, a join, an SRT and the
  // selectable-caption step, all with clipwright's own argument builders.
  bool ok = by_hand(work, clipwright::probe_arguments("mov", recording.string()));
  for (int i = 0; i < 3 && ok; ++i) {
    char cut[32];
    // For example, i = 0 gives "cut-000001.mp4".
    std::snprintf(cut, sizeof cut, "cut-%06d.mp4", i + 1);
    const auto& clip = request.clips[i];
    // && stops at the first failed stage. For i = 0, the list reads "file 'cut-000001.mp4'"
    // followed by "duration 20.000000".
    ok = by_hand(work, clipwright::cut_arguments(clip.segments[0], "mov", true, cut)) &&
         write(work / ("concat-" + std::to_string(i) + ".txt"),
               std::string("file '") + cut + "'\nduration 20.000000\n") &&
         by_hand(work, clipwright::join_arguments(i, 20)) &&
         write(work / ("captions-" + std::to_string(i) + ".srt"), clipwright::srt(clip.cues)) &&
         by_hand(work, clipwright::selectable_arguments(i));
    if (ok) {
      fs::copy_file(work / ("final-" + std::to_string(i) + ".mp4"), work / (clip.name + ".mp4"));
      fs::copy_file(work / ("captions-" + std::to_string(i) + ".srt"), work / (clip.name + ".srt"));
    }
  }
  double hand = seconds_since(start);
  if (!ok) return 1;
  // The ratio is host time over by-hand time, so above 1 means the render costs more than the bare
  // stages.
  std::printf("clip export, 3 × 20 s designations: host %.2f s, encoder by hand %.2f s, ratio %.3f (target <= 1.10)\n",
              host, hand, host / hand);

  // Waveform of a 120-second window.
  fs::create_directories(root / "wave-hand");
  fs::path long_recording = root / "long.mkv";
  // 130 s leaves room for the window from 5 to 125 s.
  if (!make_recording(long_recording, 130, "320x180", 15)) return 1;
  start = Clock::now();
  auto window = clipwright::decode_levels(encoder, root, long_recording.string(), 5, 125, setup.supervision);
  double wave_host = seconds_since(start);
  if (!window) {
    std::fprintf(stderr, "waveform failed: %s\n", window.error().c_str());
    return 1;
  }
  start = Clock::now();
  // The same 120 s window from 5 s, decoded by hand to mono 8 kHz 32-bit float.
  ok = by_hand(root / "wave-hand",
               clipwright::args({"-protocol_whitelist", "file,pipe", "-ss", "5.000000", "-f", "matroska", "-i",
                                 long_recording.string(), "-t", "120.000000", "-vn", "-ac", "1", "-ar", "8000", "-f",
                                 "f32le", "wave.f32"}));
  double wave_hand = seconds_since(start);
  if (!ok) return 1;
  std::printf("waveform, 120 s window: host %.3f s, decode by hand %.3f s, ratio %.3f\n", wave_host, wave_hand,
              wave_host / wave_hand);
  fs::remove_all(root);
  return 0;
}
