// The microphone list through the stand-in helper and through our own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/release_integrity.hpp"
#include "media/dictation_devices.hpp"
#include "media/dictation_sessions.hpp"
#include "speech_fixture.hpp"

namespace {

using namespace speech_test;
using dictation::dictation_devices;

std::string listed(const base::Result<std::vector<dictation::SpeechDevice>>& result) {
  if (!result) return "error: " + result.error();
  Json list = Json::array();
  for (const auto& d : *result) list.push_back(dictation::to_json(d));
  return list.dump();
}

TEST(DictationDevices, ListsWhatTheHelperWrites) {
  struct Case {
    const char* output;
    int exit_code;
    std::string expected;
  };
  const std::string invalid = "error: " + std::string(dictation::list_invalid);
  const Case cases[] = {
      {"[]", 0, "[]"},
      {"  [ ]  \n", 0, "[]"},
      // Extra keys dropped; duplicates kept in the helper's order; id written first.
      {"[{\"name\":\"Desk\",\"id\":1,\"extra\":true},{\"id\":1,\"name\":\"Desk again\"}]\n", 0,
       R"([{"id":1,"name":"Desk"},{"id":1,"name":"Desk again"}])"},
      {"[{\"id\":4294967295,\"name\":\"\"}]", 0, R"([{"id":4294967295,"name":""}])"},
      {"[{\"id\":1,\"name\":\"A\"}]", 1, "error: " + std::string(dictation::list_unavailable)},
      {"[] {}", 0, invalid},
      {"[]\n[]\n", 0, invalid},
      {"", 0, invalid},
      {"{}", 0, invalid},
      {"[1]", 0, invalid},
      {"[{\"id\":-1,\"name\":\"A\"}]", 0, invalid},
      {"[{\"id\":4294967296,\"name\":\"A\"}]", 0, invalid},
      {"[{\"id\":\"3\",\"name\":\"A\"}]", 0, invalid},
      {"[{\"id\":1.0,\"name\":\"A\"}]", 0, invalid},
      {"[{\"id\":1e0,\"name\":\"A\"}]", 0, invalid},
      {"[{\"id\":1,\"id\":2,\"name\":\"A\"}]", 0, invalid},
      {"[{\"id\":1}]", 0, invalid},
      {"[{\"id\":1,\"name\":7}]", 0, invalid},
      {"[{\"id\":1,\"name\":\"\xff\"}]", 0, invalid},
  };
  // One bundle serves every case; only its mode and its printed output change between runs.
  Bundle bundle("print:0");
  for (const auto& c : cases) {
    bundle.mode("print:" + std::to_string(c.exit_code));
    bundle.output("devices.out", c.output);
    EXPECT_EQ(listed(dictation_devices(bundle.settings())), c.expected) << c.output;
  }
  // Every listing runs the helper with the single argument --devices.
  EXPECT_EQ(bundle.argv(), std::vector<std::string>{"--devices"});
}

// The "big" helper writes 3000 devices, more than a pipe holds, so the list has to be read while
// the helper is still writing.
TEST(DictationDevices, ReadsAListLargerThanThePipeWhileTheHelperRuns) {
  Bundle bundle("big");
  auto devices = dictation_devices(bundle.settings());
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 3000u);
  EXPECT_EQ(devices->back().name, "Last");

  // Past the cap the helper is stopped and the list refused.
  auto settings = bundle.settings();
  // With a cap of 16 << 10, which is 16384 bytes, the same output is too long: the listing gives
  // list_invalid, and the helper no longer runs.
  settings.list_cap = 16 << 10;
  EXPECT_EQ(listed(dictation_devices(settings)), "error: " + std::string(dictation::list_invalid));
  EXPECT_TRUE(process_gone(bundle.pid()));
}

// A helper that never exits meets the 300 ms limit, which gives list_timed_out. process_gone then
// confirms that it was killed and reaped.
TEST(DictationDevices, HelperThatNeverExitsIsKilledAndReaped) {
  Bundle bundle("hang");
  auto settings = bundle.settings();
  settings.list_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(listed(dictation_devices(settings)), "error: " + std::string(dictation::list_timed_out));
  EXPECT_TRUE(process_gone(bundle.pid()));
}

TEST(DictationDevices, PreparationFailuresStartNothing) {
  // Without an installed helper the listing gives not_installed, and an argv of nullopt shows that
  // nothing ran.
  Bundle missing("print:0", /*install=*/false);
  EXPECT_EQ(listed(dictation_devices(missing.settings())), "error: " + std::string(dictation::not_installed));
  EXPECT_EQ(missing.argv(), std::nullopt);

  // A folder where the helper should be is no regular file either.
  std::filesystem::create_directories(missing.helper);
  EXPECT_EQ(listed(dictation_devices(missing.settings())), "error: " + std::string(dictation::not_installed));

  Bundle bundle("print:0");
  auto settings = bundle.settings();
  // A failing component check passes its own text through unchanged and runs nothing.
  settings.check_component = [] { return base::Status(base::fail("component refused")); };
  EXPECT_EQ(listed(dictation_devices(settings)), "error: component refused");
  EXPECT_EQ(bundle.argv(), std::nullopt);

  settings.check_component = nullptr;  // no check: nothing starts
  EXPECT_EQ(listed(dictation_devices(settings)), "error: Speech component check unavailable");
  EXPECT_EQ(bundle.argv(), std::nullopt);

  settings = bundle.settings();
  // An executable found at "/brevimark" gives missing_bundle. A failure to find the executable
  // passes its own message through instead.
  settings.executable = [] { return base::Result<std::filesystem::path>("/brevimark"); };
  EXPECT_EQ(listed(dictation_devices(settings)), "error: " + std::string(dictation::missing_bundle));
  settings.executable = [] { return base::Result<std::filesystem::path>(base::fail("no executable")); };
  EXPECT_EQ(listed(dictation_devices(settings)), "error: no executable");
}

// worker only builds the command, without running it. The program is the bundle's helper, with no
// arguments, run in the helper's folder. Its input and output are piped and its error output is
// discarded. The environment is left as inherited, and the helper gets its own process group.
TEST(DictationDevices, PreparedCommand) {
  Bundle bundle("print:0");
  auto command = dictation::worker(bundle.settings());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, bundle.helper);
  EXPECT_TRUE(command->arguments.empty());
  EXPECT_EQ(command->working_directory, bundle.helper.parent_path());
  EXPECT_EQ(command->input, platform::Stdio::pipe);
  EXPECT_EQ(command->output, platform::Stdio::pipe);
  EXPECT_EQ(command->error, platform::Stdio::null);
  EXPECT_TRUE(command->set_environment.empty());
  EXPECT_TRUE(command->unset_environment.empty());
  EXPECT_TRUE(command->own_group) << "what the helper starts must end with it";
}

// The helper this build ships, at its place in the built bundle.
TEST(DictationDevices, OurHelperListsDevicesAndEndsASessionWithItsError) {
  // The installed settings here check the speech component with release_integrity, and the
  // executable comes from BREVIMARK_BUNDLE_DIR.
  dictation::Settings settings =
      dictation::installed_settings([] { return release_integrity::verify_component("speech"); });
  settings.executable = [] {
    return base::Result<std::filesystem::path>(std::filesystem::path(std::getenv("BREVIMARK_BUNDLE_DIR")) /
                                               "bin/brevimark");
  };
  // Only success is checked, not the devices listed, since those depend on the machine.
  auto devices = dictation_devices(settings);
  ASSERT_TRUE(devices) << devices.error();

  dictation::DictationState state(settings);
  Events events;
  // A session on device 3 named "Desk" has to end with exactly two events: an error carrying text,
  // then "ended".
  ASSERT_TRUE(dictation::dictation_start(state, events.emit(), "ours", 3, std::string("Desk")));
  ASSERT_TRUE(events.wait_ended("ours"));
  auto list = events.snapshot();
  ASSERT_EQ(list.size(), 2u) << Json(list).dump();
  EXPECT_EQ(list[0]["kind"], "error");
  EXPECT_FALSE(list[0].value("text", "").empty());
  EXPECT_EQ(list[1], event("ended", "ours"));
}

}  // namespace
