// Encoder runs with the stand-in encoder (each ending, cancellation, the
// budget, the log) and with the real one through the bundle's path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "media/encoder_run.hpp"
#include "media/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace clipwright;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using media_test::stand_in;
using test_support::read_file;

// Keeps the installed component check but polls every 10 ms, so the cancel and budget tests end
// soon after their trigger.
Supervision quick() {
  Supervision s = media_test::installed_supervision();
  s.poll = 10ms;
  return s;
}

// Folds the outcome into one string, "ok" or the error text, so each case is a single EXPECT_EQ.
std::string run_with(const fs::path& work, std::vector<std::string> args, const Supervision& s = quick()) {
  CancelFlag cancel(false);
  auto ran = run(stand_in(), work, args, cancel, 1, s);
  return ran ? "ok" : ran.error();
}

TEST(EncoderRun, LeadingArgumentsComeFirstAndTheWorkFolderIsCurrent) {
  test_support::TempDir work;
  EXPECT_EQ(run_with(work.path(), {"ok", "a b", "-x"}), "ok");
  EXPECT_EQ(read_file(work / "args.txt"), "-hide_banner\n-nostdin\n-v\nerror\n-n\nok\na b\n-x\n");
  EXPECT_EQ(read_file(work / "encoder.log"), "");
}

TEST(EncoderRun, AFailedRunCarriesTheFirst1800CharactersOfTheLog) {
  test_support::TempDir work;
  std::string expected(recording_failed);
  // é is two bytes in UTF-8, so the expected tail is 1,800 characters but 3,600 bytes: the limit
  // counts characters.
  for (int i = 0; i < 1'800; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(run_with(work.path(), {"long-log"}), expected);
  // A log that is not valid UTF-8 adds nothing after the message; a run ended by a signal still
  // carries its log.
  EXPECT_EQ(run_with(work.path(), {"bad-utf8"}), recording_failed);
  EXPECT_EQ(run_with(work.path(), {"signal"}), std::string(recording_failed) + "dying\n");
  // Each run starts its own log.
  EXPECT_EQ(run_with(work.path(), {"log", "short"}), std::string(recording_failed) + "short");
  // Only the last run's text remains in the file.
  EXPECT_EQ(read_file(work / "encoder.log"), "short");
}

TEST(EncoderRun, CancelStopsARunningEncoderWithinAPoll) {
  test_support::TempDir work;
  CancelFlag cancel(false);
  std::thread canceller([&] {
    // Cancel once the stand-in has written its first line.
    while (read_file(work / "encoder.log").empty()) std::this_thread::sleep_for(5ms);
    cancel.store(true);
  });
  // The "hang" mode never exits by itself, so only the cancel flag ends this call.
  auto ran = run(stand_in(), work.path(), {"hang"}, cancel, 0, quick());
  canceller.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), export_cancelled);
}

TEST(EncoderRun, TheBudgetEndsAnEncoderThatNeverExits) {
  test_support::TempDir work;
  Supervision s = quick();
  s.budget = 200ms;
  EXPECT_EQ(run_with(work.path(), {"hang"}, s), encoder_over_budget);
}

TEST(EncoderRun, ChecksBeforeTheStartTouchNothing) {
  test_support::TempDir work;
  CancelFlag set(true);
  auto cancelled = run(stand_in(), work.path(), {"ok"}, set, 0, quick());
  EXPECT_EQ(media_test::error_of(cancelled), export_cancelled);
  EXPECT_FALSE(fs::exists(work / "encoder.log"));
  EXPECT_FALSE(fs::exists(work / "args.txt"));

  Supervision refused = quick();
  refused.component_check = [] { return base::Status(base::fail("component refused")); };
  // The flag is still set, yet the check's own message comes back: the component check comes
  // before the cancel check.
  EXPECT_EQ(media_test::error_of(run(stand_in(), work.path(), {"ok"}, set, 0, refused)), "component refused");
  Supervision unchecked = quick();
  // A missing check is refused rather than skipped.
  unchecked.component_check = nullptr;
  EXPECT_EQ(media_test::error_of(run(stand_in(), work.path(), {"ok"}, CancelFlag(false), 0, unchecked)),
            encoder_unchecked);
  EXPECT_FALSE(fs::exists(work / "encoder.log"));
  EXPECT_FALSE(fs::exists(work / "args.txt"));

  CancelFlag clear(false);
  auto missing = run(work / "no-encoder", work.path(), {"ok"}, clear, 0, quick());
  EXPECT_TRUE(media_test::error_of(missing).starts_with(encoder_could_not_start)) << media_test::error_of(missing);
  auto no_folder = run(stand_in(), work / "gone", {"ok"}, clear, 0, quick());
  EXPECT_FALSE(no_folder);
  // A missing work folder fails under another message than a missing program does.
  EXPECT_FALSE(media_test::error_of(no_folder).starts_with(encoder_could_not_start));
}

TEST(EncoderRun, BudgetGrowsWithTheDurationUpToSixHours) {
  // The rows fit 120 s plus 30 s per second of duration, in whole seconds, capped at 21,600: 60
  // gives 1,920, 0.05 gives 121, NaN gives the cap.
  const std::vector<std::pair<double, long long>> table = {
      {0, 120}, {60, 1'920}, {715.9, 21'597}, {716, 21'600}, {1e9, 21'600}, {std::nan(""), 21'600}, {0.05, 121}};
  for (const auto& [duration, seconds] : table) EXPECT_EQ(budget_for(duration).count(), seconds) << duration;
}

TEST(EncoderRun, TheBundledEncoderMakesAOneSecondClip) {
  test_support::TempDir work;
  CancelFlag cancel(false);
  auto ran = run(media_test::bundle_encoder(), work.path(),
                 {"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", "-c:v", "libx264", "-preset",
                  "ultrafast", "clip.mp4"},
                 cancel, 1, media_test::installed_supervision());
  ASSERT_TRUE(ran) << ran.error();
  auto probed = media_test::probe(work / "clip.mp4");
  ASSERT_FALSE(probed.is_null());
  EXPECT_NEAR(media_test::duration_of(probed), 1.0, 0.1);
  // "-n": a second run never overwrites the output.
  auto again = run(media_test::bundle_encoder(), work.path(),
                   {"-f", "lavfi", "-i", "testsrc=duration=1", "clip.mp4"}, cancel, 1,
                   media_test::installed_supervision());
  ASSERT_FALSE(again);
  // The encoder's refusal to overwrite comes back as recording_failed.
  EXPECT_TRUE(again.error().starts_with(recording_failed)) << again.error();
}

}  // namespace
