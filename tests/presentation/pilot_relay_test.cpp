/*
 * Tests the relay that starts the connection service and the supervisor that keeps it running.
 * StandIn builds a runtime folder whose node executable runs a fixture script with per-start
 * modes. The fixture leaves start and pid counters in that folder, and the tests read them back.
 * Spawn must see the exact ready line within its limit or it kills the process. Supervision
 * restarts a stopped service, reports recovering, ready or failed on one event channel, and stops
 * when window main is gone. Three restart attempts are shared across the whole run.
 */
#include "presentation/pilot_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

// A runtime folder whose "node" runs the stand-in service with the given
// behaviours, one per start.
class StandIn {
 public:
  // The node wrapper passes the modes ahead of the service's own arguments; without with_runtime
  // no node file is written, while the empty script file is written either way.
  explicit StandIn(const std::string& modes, bool with_runtime = true) {
    const fs::path fixture = fs::path(std::getenv("BREVIMARK_SOURCE_DIR")) / "tests/fixtures/relay_service.sh";
    if (with_runtime) {
      test_support::write_file(dir_ / "node",
                               "#!/bin/sh\nexec /bin/sh '" + fixture.string() + "' '" + modes + "' \"$@\"\n");
      // owner_all makes the wrapper executable, which exec needs.
      fs::permissions(dir_ / "node", fs::perms::owner_all);
    }
    test_support::write_file(dir_ / "serve-unified.mjs", "");
  }

  pilot_relay::Launch launch(std::chrono::milliseconds limit = 20s) const {
    pilot_relay::Launch launch;
    launch.runtime_root = [root = dir_.path()] { return base::Result<fs::path>(root); };
    launch.verify = [](const fs::path&) { return base::Status(); };
    launch.ready_limit = limit;
    return launch;
  }

  int starts() const { return number("starts"); }
  pid_t latest_pid() const { return number("pid"); }

 private:
  int number(const char* name) const {
    auto text = test_support::read_file(dir_ / name);
    // An empty text reads as 0, so starts() is 0 before any launch.
    return text.empty() ? 0 : std::stoi(text);
  }
  TempDir dir_;
};

// True only for a real pid whose /proc entry is gone, meaning the process was also reaped, since a
// zombie keeps its entry.
bool gone(pid_t pid) { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); }

pid_t pid_of(pilot_relay::Relay& relay) { return (*relay.process().lock())->pid(); }

bool running(pilot_relay::Relay& relay) {
  // Running means try_wait succeeded and reported no exit status yet.
  auto ended = (*relay.process().lock())->try_wait();
  return ended && !ended->has_value();
}

class PilotRelay : public ::testing::Test {
 protected:
  // The service must not see these: they could change what the runtime runs.
  PilotRelay() {
    ::setenv("NODE_OPTIONS", "--require=/nonexistent/hook.js", 1);
    ::setenv("NODE_PATH", "/nonexistent", 1);
  }
};

TEST_F(PilotRelay, AServiceThatAnnouncesItselfIsKeptRunning) {
  StandIn stand_in("ready");
  pid_t pid = 0;
  {
    auto relay = pilot_relay::spawn(stand_in.launch());
    ASSERT_TRUE(relay) << relay.error();
    pid = pid_of(*relay);
    EXPECT_EQ(pid, stand_in.latest_pid());
    EXPECT_TRUE(running(*relay));
  }
  EXPECT_TRUE(gone(pid));  // a dropped Relay kills and reaps its service
}

TEST_F(PilotRelay, AnythingButTheExactReadyLineIsKilledAtOnce) {
  for (const char* mode : {"crlf", "prefixed", "partial", "long", "exit"}) {
    SCOPED_TRACE(mode);
    StandIn stand_in(mode);
    const auto started = std::chrono::steady_clock::now();
    auto relay = pilot_relay::spawn(stand_in.launch(20s));
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error(), pilot_relay::not_ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the time limit
    // One start only: spawn itself does not retry.
    EXPECT_EQ(stand_in.starts(), 1);
    EXPECT_TRUE(gone(stand_in.latest_pid()));
  }
}

TEST_F(PilotRelay, ASilentServiceIsKilledAtTheLimit) {
  StandIn stand_in("silent");
  const auto started = std::chrono::steady_clock::now();
  auto relay = pilot_relay::spawn(stand_in.launch(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);  // it waited, the output stayed open
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error(), pilot_relay::not_ready);
  EXPECT_TRUE(gone(stand_in.latest_pid()));
}

TEST_F(PilotRelay, NothingStartsWhenTheFolderOrTheInstallationFails) {
  StandIn stand_in("ready");
  auto launch = stand_in.launch();
  launch.verify = [](const fs::path&) -> base::Status { return base::fail("Installation refused."); };
  EXPECT_EQ(pilot_relay::spawn(launch).error(), "Installation refused.");
  launch.runtime_root = [] { return base::Result<fs::path>(base::fail("Application folder unavailable")); };
  EXPECT_EQ(pilot_relay::spawn(launch).error(), "Application folder unavailable");
  // Both failures returned their own message before anything ran, so the fixture never counted a
  // start.
  EXPECT_EQ(stand_in.starts(), 0);

  StandIn without_runtime("ready", false);
  // Folder and installation pass here, so the refusal comes from there being nothing to run.
  EXPECT_EQ(pilot_relay::spawn(without_runtime.launch()).error(), pilot_relay::not_startable);
}

// Records the supervisor's events and plays the part of window `main`.
struct Application {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::atomic<bool> main_open{true};
  // Set under the mutex whenever main_exists reports the window closed, which is how a test learns
  // the supervisor reached that check.
  bool supervisor_saw_main_closed = false;
  // Called after the event is recorded and the lock released, so a test may react, e.g. by closing
  // main.
  std::function<void(const std::string&)> on_event = [](const std::string&) {};

  pilot_relay::Supervision supervision(const StandIn& stand_in) {
    pilot_relay::Supervision s;
    s.main_exists = [this] {
      bool open = main_open.load();
      if (!open) {
        std::lock_guard lock(mutex);
        supervisor_saw_main_closed = true;
        changed.notify_all();
      }
      return open;
    };
    // Every event must be on this one channel with a string payload; an ASSERT failing here only
    // leaves the lambda.
    s.emit = [this](std::string_view name, const nlohmann::json& payload) {
      EXPECT_EQ(name, "brevimark:connection-service");
      ASSERT_TRUE(payload.is_string());
      {
        std::lock_guard lock(mutex);
        events.push_back(payload.get<std::string>());
      }
      on_event(payload.get<std::string>());
    };
    s.watch_interval = 20ms;
    s.pauses = {50ms, 100ms, 150ms};
    s.launch = stand_in.launch(5s);
    return s;
  }
};

using Events = std::vector<std::string>;

TEST_F(PilotRelay, AStoppedServiceIsRestartedAndTheOldOneReaped) {
  // The first start stops soon after, and the restart announces ready; that ready event closes
  // main, so the supervisor ends at its next check.
  StandIn stand_in("brief,ready");
  auto relay = pilot_relay::spawn(stand_in.launch());
  ASSERT_TRUE(relay) << relay.error();
  const pid_t first = pid_of(*relay);

  Application app;
  app.on_event = [&](const std::string& state) {
    if (state == "ready") app.main_open = false;
  };
  // monitor returns while supervision goes on, so the test waits on the condition variable for the
  // supervisor to see main closed.
  ASSERT_TRUE(pilot_relay::monitor(*relay, app.supervision(stand_in)));
  {
    std::unique_lock lock(app.mutex);
    ASSERT_TRUE(app.changed.wait_for(lock, 60s, [&] { return app.supervisor_saw_main_closed; }));
    EXPECT_EQ(app.events, (Events{"recovering", "ready"}));
  }
  EXPECT_EQ(stand_in.starts(), 2);
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(pid_of(*relay), stand_in.latest_pid());
  EXPECT_TRUE(running(*relay));
}

TEST_F(PilotRelay, ThreeFailedAttemptsEndSupervision) {
  StandIn stand_in("brief,exit");
  auto relay = pilot_relay::spawn(stand_in.launch());
  ASSERT_TRUE(relay) << relay.error();
  Application app;
  // supervise runs on this thread and returns only when supervision ends.
  pilot_relay::supervise(*relay, app.supervision(stand_in));
  EXPECT_EQ(app.events, (Events{"recovering", "failed"}));
  // One spawn plus three failed restarts makes four starts.
  EXPECT_EQ(stand_in.starts(), 4);
}

TEST_F(PilotRelay, TheThreeAttemptsAreSharedByTheWholeRun) {
  StandIn stand_in("brief");
  auto relay = pilot_relay::spawn(stand_in.launch());
  ASSERT_TRUE(relay) << relay.error();
  Application app;
  pilot_relay::supervise(*relay, app.supervision(stand_in));
  // Each restart succeeds, yet the allowance is not reset: after three restarts the fourth stop
  // ends in failed with no further start.
  EXPECT_EQ(app.events, (Events{"recovering", "ready", "recovering", "ready", "recovering", "ready", "recovering",
                                "failed"}));
  EXPECT_EQ(stand_in.starts(), 4);
}

TEST_F(PilotRelay, ClosingMainDuringAPauseStartsNothingAndSaysNothingMore) {
  StandIn stand_in("brief,ready");
  auto relay = pilot_relay::spawn(stand_in.launch());
  ASSERT_TRUE(relay) << relay.error();
  Application app;
  // Main closes on the first event, during the pause before the restart, so no restart runs and
  // nothing follows recovering.
  app.on_event = [&](const std::string&) { app.main_open = false; };
  pilot_relay::supervise(*relay, app.supervision(stand_in));
  EXPECT_EQ(app.events, (Events{"recovering"}));
  EXPECT_EQ(stand_in.starts(), 1);
}

TEST_F(PilotRelay, APoisonedRelayCountsAsStoppedAndItsReplacementIsKilled) {
  StandIn stand_in("ready");
  auto relay = pilot_relay::spawn(stand_in.launch());
  ASSERT_TRUE(relay) << relay.error();
  // The guard is alive when the exception leaves the scope, which leaves the process lock poisoned
  // for supervise to meet.
  try {
    auto held = relay->process().lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  Application app;
  pilot_relay::supervise(*relay, app.supervision(stand_in));
  EXPECT_EQ(app.events, (Events{"recovering", "failed"}));
  // The single restart did start, but the run still ends failed and that service is gone.
  EXPECT_EQ(stand_in.starts(), 2);
  EXPECT_TRUE(gone(stand_in.latest_pid()));
}

}  // namespace
