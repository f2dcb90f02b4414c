// Waveform levels: the window rule, the reduction, and decoding with the
// real encoder in a private folder that never outlives the answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "media/media_fixture.hpp"
#include "media/waveform.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace clipwright;
namespace fs = std::filesystem;

// Rows accept a window up to 120.1 s long but not 120.2 s, and an end up to 604800 s but not
// beyond, and reject empty, reversed, negative-start and NaN windows.
TEST(Waveform, WindowRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::tuple<double, double, bool>> table = {
      {0, 120.1, true},  {0, 120.2, false},     {10, 10, false},         {-1, 5, false},
      {0, 1, true},      {604'790, 604'800, true}, {604'790, 604'800.5, false}, {nan, 1, false},
      {0, nan, false},   {5, 4, false},
  };
  for (const auto& [start, end, ok] : table) EXPECT_EQ(window_ok(start, end), ok) << start << "–" << end;
}

TEST(Waveform, LevelsArePeaksPerSliceClippedAtOne) {
  std::vector<float> samples(300);
  // Every sample is negative with growing size, −0.001·(k+1), so a level that kept the sign would
  // fail.
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = -0.001f * static_cast<float>(k + 1);
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  samples[11] = std::numeric_limits<float>::infinity();
  samples[299] = -7.0f;
  Levels levels = reduce(samples);
  for (std::size_t b = 0; b < waveform_levels; ++b) {
    std::size_t k = b / 2;
    // With 300 samples the expected pattern puts sample k's magnitude in slot 2k and leaves odd
    // slots at 0; NaN and infinity give 0, and −7 is clipped to 1.
    float expected = b % 2 ? 0.0f : (k == 10 || k == 11) ? 0.0f : k == 299 ? 1.0f : 0.001f * static_cast<float>(k + 1);
    EXPECT_FLOAT_EQ(levels[b], expected) << b;
  }
  // More samples than slices: each slice holds its own peak.
  std::vector<float> many(1'200, 0.25f);
  many[1'199] = 0.5f;
  // With 1200 samples the last slot includes the final sample, so its peak is 0.5 while the first
  // stays at 0.25.
  Levels peaks = reduce(many);
  EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  EXPECT_FLOAT_EQ(peaks[599], 0.5f);
}

class WaveformDecode : public ::testing::Test {
 protected:
  test_support::TempDir temp;
  fs::path parent = temp / "tmp";
  const Supervision checked = media_test::installed_supervision();
  // Each test makes its own parent folder, so its being empty afterwards shows the decode removed
  // its private folder.
  WaveformDecode() { fs::create_directory(parent); }
};

TEST_F(WaveformDecode, ATwoSecondWindowOfARecording) {
  auto recording = temp / "deposition.mkv";
  media_test::make_recording(recording, 3);
  // The window 0.5–2.5 s lies wholly inside the 3-second recording's audio.
  auto levels = decode_levels(media_test::bundle_encoder(), parent, recording.string(), 0.5, 2.5, checked);
  ASSERT_TRUE(levels) << levels.error();
  for (float level : *levels) {
    // The test tone's amplitude is 1/8.
    EXPECT_GT(level, 0.1f);
    EXPECT_LE(level, 0.13f);
  }
  EXPECT_TRUE(fs::is_empty(parent));
}

TEST_F(WaveformDecode, NoAudioAndNoSamplesAreFailuresAndLeaveNothing) {
  auto sounded = temp / "deposition.mp4";
  auto silent = temp / "silent.mp4";
  media_test::make_recording(sounded, 1);
  media_test::make_recording(silent, 1, false);
  // A window starting past the end of a 1-second recording has no samples.
  EXPECT_EQ(media_test::error_of(decode_levels(media_test::bundle_encoder(), parent, sounded.string(), 5, 6, checked)),
            no_audio_in_window);
  auto video_only = decode_levels(media_test::bundle_encoder(), parent, silent.string(), 0, 1, checked);
  ASSERT_FALSE(video_only);
  // A recording without audio fails in the encoder, so only the error's prefix is fixed.
  EXPECT_TRUE(video_only.error().starts_with(recording_failed)) << video_only.error();
  EXPECT_EQ(
      media_test::error_of(decode_levels(media_test::bundle_encoder(), parent, (temp / "a.txt").string(), 0, 1, checked)),
      unsupported_recording);
  EXPECT_TRUE(fs::is_empty(parent));
  // A parent folder that does not exist is itself a failure.
  EXPECT_FALSE(decode_levels(media_test::bundle_encoder(), temp / "missing", sounded.string(), 0, 1, checked));
}

}  // namespace
