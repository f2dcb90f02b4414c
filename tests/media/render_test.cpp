// Rendering with the real encoder on recordings made at test time: each
// grouping and caption kind, silent sources mixed with sounded ones,
// cancellation between cuts, and the checks made before any encoder run.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "media/media_fixture.hpp"
#include "media/render.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace clipwright;
namespace fs = std::filesystem;
using media_test::probe;
using media_test::streams_of;
using test_support::read_file;

// A fixed job id; render names the export folder after it, as export_folder shows.
const std::string job = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Each test gets its own temp folder holding the recordings, the picked destination and the
// scratch parent; the silent file's name has a space and an upper-case extension.
class RenderTest : public ::testing::Test {
 protected:
  test_support::TempDir temp;
  fs::path sounded = temp / "deposition.mp4";
  fs::path silent = temp / "exhibit video.MOV";
  fs::path picked = temp / "picked";
  fs::path scratch_parent = temp / "tmp";
  CancelFlag cancel{false};
  // Guards messages so progress may be called from whatever thread render reports on.
  std::mutex mutex;
  std::vector<std::string> messages;

  RenderTest() {
    fs::create_directory(picked);
    fs::create_directory(scratch_parent);
  }

  Progress progress() {
    return [this](const std::string& message) {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    };
  }

  // Renders into picked with scratch under scratch_parent and the installed component check,
  // collecting progress into messages.
  base::Result<std::vector<std::string>> render_now(const Request& request, const fs::path& encoder) {
    RenderSetup setup;
    setup.scratch_parent = scratch_parent;
    setup.supervision = media_test::installed_supervision();
    return render(request, picked, encoder, cancel, progress(), request.job, setup);
  }

  fs::path export_folder() const { return picked / ("Clipwright-export-" + job); }
  // Empty once render has removed whatever scratch folder it made under the parent.
  bool scratch_gone() const { return fs::is_empty(scratch_parent); }
};

TEST_F(RenderTest, SeparateOutputsWithSelectableCaptions) {
  media_test::make_recording(sounded, 2);
  // Clip one is one 1 s cut with an italic cue; clip two joins 0–0.5 and 1–1.5, again 1 s, with no
  // cues.
  Request request{job, "t", "separate", "selectable",
                  {Clip{"Smith-Day1", {Cut{sounded.string(), 0.5, 1.5}}, {Cue{0, 0.8, "<i>Objection</i>"}}},
                   Clip{"Smith-Day2", {Cut{sounded.string(), 0, 0.5}, Cut{sounded.string(), 1, 1.5}}, {}}}};
  auto made = render_now(request, media_test::bundle_encoder());
  ASSERT_TRUE(made) << made.error();
  fs::path out = export_folder();
  // Per clip the captions file comes before its video, and clip two, without cues, lists no
  // captions file.
  EXPECT_EQ(*made, (std::vector<std::string>{(out / "Smith-Day1.srt").string(), (out / "Smith-Day1.mp4").string(),
                                             (out / "Smith-Day2.mp4").string()}));
  EXPECT_EQ(read_file(out / "Export-complete.txt"),
            "Clipwright video export completed. Original recordings were not modified.\r\n");
  // The angle brackets of the markup are dropped from the SRT while the letters between them stay.
  EXPECT_EQ(read_file(out / "Smith-Day1.srt"), "1\n00:00:00,000 --> 00:00:00,800\niObjection/i\n\n");
  // Cuts are numbered across all clips, 3 in all, and every cut is prepared before any video is
  // finished.
  EXPECT_EQ(messages, (std::vector<std::string>{"Preparing cut 1 of 3 \u00B7 Smith-Day1",
                                                "Preparing cut 2 of 3 \u00B7 Smith-Day2",
                                                "Preparing cut 3 of 3 \u00B7 Smith-Day2", "Finishing video 1 of 2",
                                                "Finishing video 2 of 2"}));
  EXPECT_TRUE(scratch_gone());

  auto first = probe(out / "Smith-Day1.mp4");
  ASSERT_FALSE(first.is_null());
  auto video = streams_of(first, "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["codec_name"], "h264");
  // The 320x240 source comes out 1280x720, the size the cut stage scales and pads to.
  EXPECT_EQ(video[0]["width"], 1280);
  EXPECT_EQ(video[0]["height"], 720);
  ASSERT_EQ(streams_of(first, "audio").size(), 1u);
  EXPECT_EQ(streams_of(first, "audio")[0]["codec_name"], "aac");
  auto subtitles = streams_of(first, "subtitle");
  ASSERT_EQ(subtitles.size(), 1u);
  // Selectable captions become a mov_text stream tagged eng inside the video.
  EXPECT_EQ(subtitles[0]["codec_name"], "mov_text");
  EXPECT_EQ(subtitles[0]["tags"]["language"], "eng");
  // The allowance is one frame at 30 fps plus 0.03 s.
  EXPECT_NEAR(media_test::duration_of(first), 1.0, 1.0 / 30 + 0.03);

  auto second = probe(out / "Smith-Day2.mp4");
  ASSERT_FALSE(second.is_null());
  EXPECT_TRUE(streams_of(second, "subtitle").empty());
  EXPECT_NEAR(media_test::duration_of(second), 1.0, 1.0 / 30 + 0.03);
  EXPECT_FALSE(fs::exists(out / "Smith-Day2.srt"));
}

TEST_F(RenderTest, ContinuousOutputMixesSilentAndSoundedSourcesWithBurnedCaptions) {
  media_test::make_recording(sounded, 2);
  // A 640x480 recording with no audio track, unlike the sounded one.
  media_test::make_recording(silent, 2, false, "640x480");
  Request request{job, "t", "continuous", "burned",
                  {Clip{"Silent", {Cut{silent.string(), 0, 1}}, {Cue{0, 0.5, "First"}}},
                   Clip{"Sounded", {Cut{sounded.string(), 1, 2}}, {Cue{0, 0.5, "Second"}}}}};
  auto made = render_now(request, media_test::bundle_encoder());
  ASSERT_TRUE(made) << made.error();
  fs::path target = export_folder() / "Designations-continuous.mp4";
  // Continuous grouping yields a single file for both clips.
  EXPECT_EQ(*made, std::vector<std::string>{target.string()});
  EXPECT_EQ(messages.back(), "Finishing video 1 of 1");
  EXPECT_TRUE(scratch_gone());
  auto probed = probe(target);
  ASSERT_FALSE(probed.is_null());
  auto video = streams_of(probed, "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["width"], 1280);
  EXPECT_EQ(video[0]["height"], 720);
  auto audio = streams_of(probed, "audio");
  ASSERT_EQ(audio.size(), 1u);
  // The silent cut still contributes 48 kHz stereo audio, from an anullsrc input like the one in
  // the cut arguments below, so the joined video has one audio stream.
  EXPECT_EQ(audio[0]["sample_rate"], "48000");
  EXPECT_EQ(audio[0]["channels"], 2);
  // Burned captions are drawn into the picture by the subtitles filter, leaving no subtitle stream
  // and no SRT beside the video.
  EXPECT_TRUE(streams_of(probed, "subtitle").empty());
  EXPECT_NEAR(media_test::duration_of(probed), 2.0, 1.0 / 30 + 0.05);
  EXPECT_FALSE(fs::exists(export_folder() / "Designations-continuous.srt"));
}

TEST_F(RenderTest, CancelDuringTheThirdCutLeavesAnEmptyExportFolderAndNoScratch) {
  media_test::make_recording(sounded, 2);
  Request request{job, "t", "separate", "none",
                  {Clip{"A", {Cut{sounded.string(), 0, 0.5}, Cut{sounded.string(), 0.5, 1}}, {}},
                   Clip{"B", {Cut{sounded.string(), 0, 2}}, {}}}};
  RenderSetup setup;
  setup.scratch_parent = scratch_parent;
  setup.supervision = media_test::installed_supervision();
  // Once the third cut's encoder has made its output file, cancel.
  std::thread canceller;
  // Starts the watcher when the third cut is announced; the trailing space in the prefix keeps a
  // "cut 30" from matching.
  Progress cancel_in_third = [&](const std::string& message) {
    if (!message.starts_with("Preparing cut 3 ")) return;
    canceller = std::thread([&] {
      // At most 2,000 rounds of 5 ms, about 10 s; the store after the loop cancels anyway, so the
      // test cannot hang if the file never appears.
      for (int i = 0; i < 2'000 && !cancel.load(); ++i) {
        std::error_code error;
        // The error_code overloads keep a scratch folder vanishing mid-scan from throwing.
        for (const auto& folder : fs::directory_iterator(scratch_parent, error))
          if (fs::exists(folder.path() / "cut-000003.mp4", error)) cancel.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel.store(true);
    });
  };
  auto made = render(request, picked, media_test::bundle_encoder(), cancel, cancel_in_third, job, setup);
  // A joinable std::thread destroyed without join would end the program.
  canceller.join();
  EXPECT_EQ(media_test::error_of(made), export_cancelled);
  ASSERT_TRUE(fs::is_directory(export_folder()));
  // Nothing is finished before every cut is prepared, so cancelling during cut 3 leaves the folder
  // created but empty.
  EXPECT_TRUE(fs::is_empty(export_folder()));
  EXPECT_TRUE(scratch_gone());
}

TEST_F(RenderTest, ChecksBeforeAnyEncoderRun) {
  // a.mp4 never exists; each check below must fail before any encoder would read it.
  Request request{job, "t", "separate", "none", {Clip{"A", {Cut{(temp / "a.mp4").string(), 0, 1}}, {}}}};
  // The stand-in would leave "args.txt" in the scratch folder had it run.
  Request invalid = request;
  invalid.clips[0].name = ".A";
  EXPECT_EQ(media_test::error_of(render_now(invalid, media_test::stand_in())), invalid_name);
  cancel.store(true);
  EXPECT_EQ(media_test::error_of(render_now(request, media_test::stand_in())), export_cancelled);
  cancel.store(false);
  EXPECT_EQ(media_test::error_of(render_now(request, temp / "no-encoder")), encoder_missing);
  // A folder in the encoder's place counts as missing too.
  EXPECT_EQ(media_test::error_of(render_now(request, temp.path())), encoder_missing);
  // None of these failures created the export folder.
  EXPECT_FALSE(fs::exists(export_folder()));

  fs::create_directory(export_folder());
  auto again = render_now(request, media_test::stand_in());
  ASSERT_FALSE(again);
  // An existing export folder is not reused: the operating system's "File exists" text comes back.
  EXPECT_NE(again.error().find("File exists"), std::string::npos) << again.error();
  EXPECT_TRUE(scratch_gone());
  // The refusal leaves no scratch behind and sends no progress.
  EXPECT_TRUE(messages.empty());
}

TEST_F(RenderTest, AProbeFailureOtherThanNoAudioEndsTheRender) {
  // A file with text in it, so the encoder cannot read it as a video.
  test_support::write_file(sounded, "not a video");
  Request request{job, "t", "separate", "none", {Clip{"A", {Cut{sounded.string(), 0, 1}}, {}}}};
  auto made = render_now(request, media_test::bundle_encoder());
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with(recording_failed)) << made.error();
  // The folder is created before the failure and left empty.
  EXPECT_TRUE(fs::is_empty(export_folder()));
  EXPECT_TRUE(scratch_gone());
}

TEST_F(RenderTest, ACutPastTheRecordingsEndFailsAtTheJoin) {
  // The encoder makes an empty cut without complaint; the join then has no
  // stream to copy.
  media_test::make_recording(sounded, 1);
  Request request{job, "t", "separate", "none", {Clip{"Late", {Cut{sounded.string(), 5, 6}}, {}}}};
  auto made = render_now(request, media_test::bundle_encoder());
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with(recording_failed)) << made.error();
  EXPECT_TRUE(fs::is_empty(export_folder()));
  EXPECT_TRUE(scratch_gone());
}

TEST(RenderArguments, StagesSpeakTheFixedLists) {
  Cut cut{"/r/a b.mp4", 12.5, 14};
  // Seeking with -ss before -i; -t 1.500000 is 14 minus 12.5, and times are written with six
  // decimals. With the third argument false, anullsrc is the second input and supplies the audio.
  EXPECT_EQ(cut_arguments(cut, "mov", false, "cut-000007.mp4"),
            args({"-protocol_whitelist", "file,pipe", "-ss", "12.500000", "-threads", "2", "-f", "mov", "-i",
                  "/r/a b.mp4", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "1.500000", "-map",
                  "0:v:0", "-map", "1:a:0", "-vf",
                  "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30",
                  "-c:v", "libx264", "-preset", "fast", "-crf", "19", "-pix_fmt", "yuv420p", "-threads", "2", "-c:a",
                  "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2", "-map_metadata", "-1", "-map_chapters", "-1",
                  "-movflags", "+faststart", "cut-000007.mp4"}));
  // Index 2 names every file of the stage, joined-2, captions-2 and final-2; the audio map is
  // optional and the captions are not on by default.
  EXPECT_EQ(selectable_arguments(2),
            args({"-protocol_whitelist", "file,pipe", "-i", "joined-2.mp4", "-f", "srt", "-i", "captions-2.srt",
                  "-map", "0:v", "-map", "0:a?", "-map", "1:0", "-c", "copy", "-c:s", "mov_text", "-metadata:s:s:0",
                  "language=eng", "-disposition:s:0", "0", "-movflags", "+faststart", "final-2.mp4"}));
  // The concat input is trimmed to the given 30 s and copied without re-encoding.
  EXPECT_EQ(join_arguments(0, 30),
            args({"-protocol_whitelist", "file,pipe", "-f", "concat", "-safe", "1", "-i", "concat-0.txt", "-t",
                  "30.000000", "-c", "copy", "-map_metadata", "-1", "-movflags", "+faststart", "joined-0.mp4"}));
  // Element 5 is the filter that draws captions-1.srt into the picture.
  EXPECT_EQ(burn_arguments(1)[5],
            "subtitles=captions-1.srt:force_style='FontName=Arial,FontSize=22,Outline=1,MarginV=24'");
  // Maps the first audio stream and writes nothing to the null output, so the run fails on a
  // recording without audio.
  EXPECT_EQ(probe_arguments("matroska", "/r/x.mkv"),
            args({"-protocol_whitelist", "file,pipe", "-f", "matroska", "-i", "/r/x.mkv", "-t", "0", "-map", "0:a:0",
                  "-f", "null", "-"}));
}

}  // namespace
