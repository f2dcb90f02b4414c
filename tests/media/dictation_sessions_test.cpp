// Dictation sessions with the stand-in helper: what reaches the page, how
// sessions end, and that one session's output never reaches another's.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "media/dictation_sessions.hpp"
#include "platform/helpers.hpp"
#include "speech_fixture.hpp"
#include "support/process_end.hpp"

namespace {

using namespace speech_test;
using dictation::dictation_start;
using dictation::dictation_stop;

class DictationSessions : public ::testing::Test {
 protected:
  void SetUp() override { platform::ignore_sigpipe(); }

  // A state over a bundle whose helper behaves as `mode`, writing `lines`.
  std::unique_ptr<dictation::DictationState> state(const std::string& mode, const std::string& lines = "") {
    bundle_ = std::make_unique<Bundle>(mode);
    bundle_->output("session.out", lines);
    return std::make_unique<dictation::DictationState>(bundle_->settings());
  }
  Bundle& bundle() { return *bundle_; }

  Events events;

 private:
  std::unique_ptr<Bundle> bundle_;
};

std::string status_text(const base::Status& s) { return s ? "ok" : s.error(); }

TEST_F(DictationSessions, ArgumentsReachTheHelper) {
  struct Case {
    std::optional<std::uint32_t> device;
    std::optional<std::string> name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {3, std::nullopt, {"--device", "3", "--device-name", ""}},
      {std::nullopt, "Desk", {}},
      {4294967295u, std::string(512, 'n'), {"--device", "4294967295", "--device-name", std::string(512, 'n')}},
  };
  auto s = state("exit:0");
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = std::string(79, 's') + std::to_string(n++ % 10);  // 80 bytes
    ASSERT_EQ(status_text(dictation_start(*s, events.emit(), session, c.device, c.name)), "ok");
    ASSERT_TRUE(events.wait_ended(session));
    EXPECT_EQ(bundle().argv(), c.argv);
  }
}

TEST_F(DictationSessions, RefusesBadArgumentsBeforeAnythingStarts) {
  std::string euro;
  for (int i = 0; i < 27; ++i) euro += "\xE2\x82\xAC";  // 81 bytes
  struct Case {
    std::string session;
    std::optional<std::uint32_t> device;
    std::optional<std::string> name;
    std::string_view message;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, dictation::invalid_session},
      {std::string(81, 's'), std::nullopt, std::nullopt, dictation::invalid_session},
      {euro, std::nullopt, std::nullopt, dictation::invalid_session},
      {"s", 1, std::string(513, 'n'), dictation::invalid_device_name},
      {"s", std::nullopt, std::string(513, 'n'), dictation::invalid_device_name},
  };
  auto s = state("exit:0");
  for (const auto& c : cases) EXPECT_EQ(status_text(dictation_start(*s, events.emit(), c.session, c.device, c.name)), c.message);
  EXPECT_EQ(s->generation->load(), 0u);
  EXPECT_EQ(bundle().argv(), std::nullopt);
}

TEST_F(DictationSessions, ForwardsObjectLinesAndEndsAfterAGracefulStop) {
  auto s = state("echo",
                 "{\"kind\":\"partial\",\"session\":\"theirs\",\"text\":\"a\"}\n"
                 "not json\n[1,2]\n3\n\"text\"\ntrue\nnull\n"
                 "{\"text\":\"crlf\"}\r\n");
  ASSERT_TRUE(dictation_start(*s, events.emit(), "page-1", std::nullopt, std::nullopt));
  ASSERT_TRUE(events.wait_count(3));
  ASSERT_EQ(status_text(dictation_stop(*s, false)), "ok");
  ASSERT_TRUE(events.wait_ended("page-1"));
  const std::vector<Json> expected = {
      Json::parse(R"({"kind":"partial","session":"page-1","text":"a"})"),
      Json::parse(R"({"session":"page-1"})"),
      Json::parse(R"({"text":"crlf","session":"page-1"})"),
      Json::parse(R"({"kind":"final","session":"page-1"})"),
      event("ended", "page-1"),
  };
  EXPECT_EQ(Json(events.snapshot()), Json(expected));
  EXPECT_EQ(bundle().read("stdin"), "stop\n");
  EXPECT_TRUE(process_gone(bundle().pid()));

  // The slot is free again.
  ASSERT_TRUE(dictation_start(*s, events.emit(), "page-2", std::nullopt, std::nullopt));
  ASSERT_TRUE(dictation_stop(*s, false));
  ASSERT_TRUE(events.wait_ended("page-2"));
}

TEST_F(DictationSessions, HowASessionEndsByItself) {
  struct Case {
    std::string mode, lines;
    std::vector<std::string> kinds;  // of the events, in order
  };
  const Case cases[] = {
      {"exit:0", "{\"kind\":\"partial\"}\n", {"partial", "ended"}},
      // The helper reported its own problem: no warning is added.
      {"exit:1", "{\"kind\":\"error\",\"text\":\"no engine\"}\n", {"error", "ended"}},
      {"exit:1", "{\"kind\":\"warning\"}\n", {"warning", "ended"}},
      {"exit:3", "{\"kind\":\"partial\"}\n", {"partial", "warning", "ended"}},
      // "Error" is not "error".
      {"exit:3", "{\"kind\":\"Error\"}\n", {"Error", "warning", "ended"}},
      // A line that is not UTF-8 ends the reading; the rest is not forwarded.
      {"exit:0", "{\"a\":1}\n\xff\n{\"kind\":\"late\"}\n", {"", "ended"}},
      // A last line without its line feed still counts.
      {"exit:0", "{\"kind\":\"cut\"}", {"cut", "ended"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = state(c.mode, c.lines);
    const std::string session = "s" + std::to_string(n++);
    ASSERT_TRUE(dictation_start(*s, events.emit(), session, std::nullopt, std::nullopt));
    ASSERT_TRUE(events.wait_ended(session)) << c.lines;
    std::vector<std::string> kinds;
    for (const auto& e : events.snapshot())
      if (e["session"] == session) kinds.push_back(e.value("kind", ""));
    EXPECT_EQ(kinds, c.kinds) << c.lines;
  }
  // The warning carries its sentence.
  auto list = events.snapshot();
  EXPECT_NE(std::find(list.begin(), list.end(), warning("s3")), list.end());
}

TEST_F(DictationSessions, HelperIgnoringStopIsKilledByTheWatchdog) {
  auto s = state("deaf");
  ASSERT_TRUE(dictation_start(*s, events.emit(), "deaf", std::nullopt, std::nullopt));
  ASSERT_EQ(status_text(dictation_stop(*s, false)), "ok");
  // A second graceful stop writes nothing more and starts one more watchdog.
  ASSERT_EQ(status_text(dictation_stop(*s, false)), "ok");
  ASSERT_TRUE(events.wait_ended("deaf"));
  EXPECT_EQ(Json(events.snapshot()), Json({warning("deaf"), event("ended", "deaf")}));
  EXPECT_EQ(bundle().read("stdin"), "stop\n");
  EXPECT_TRUE(process_gone(bundle().pid()));
}

TEST_F(DictationSessions, HelperThatClosesItsOutputIsKilledWithinTheBound) {
  auto s = state("closed", "{\"kind\":\"partial\"}\n");
  ASSERT_TRUE(dictation_start(*s, events.emit(), "closed", std::nullopt, std::nullopt));
  ASSERT_TRUE(events.wait_ended("closed"));
  EXPECT_EQ(Json(events.snapshot()),
            Json({Json::parse(R"({"kind":"partial","session":"closed"})"), warning("closed"), event("ended", "closed")}));
  EXPECT_TRUE(process_gone(bundle().pid()));
}

// A helper that closed its output but runs on is waited for without the
// session's lock, which dictation_stop takes on the UI thread: the stop
// answers before the session ends, and the helper is still ended.
TEST_F(DictationSessions, AStopDoesNotWaitForAHelperThatClosedItsOutput) {
  auto s0 = state("closed", "{\"kind\":\"partial\"}\n");
  auto settings = bundle().settings();
  settings.exit_wait = std::chrono::seconds(2);
  settings.watchdog_looks = 100;
  dictation::DictationState s(settings);
  ASSERT_TRUE(dictation_start(s, events.emit(), "closed", std::nullopt, std::nullopt));
  ASSERT_TRUE(events.wait_count(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader meets the end of the output
  ASSERT_TRUE(dictation_stop(s, false));
  const auto by_then = events.snapshot();
  EXPECT_EQ(by_then.size(), 1u) << "the stop waited for the session's end: " << Json(by_then).dump();
  ASSERT_TRUE(events.wait_ended("closed"));
  EXPECT_TRUE(process_gone(bundle().pid()));
}

// A child the helper started may hold its output open, writing to it, after
// the helper has gone, whether the helper ended by itself, exited after its
// stop or was killed by the watchdog: the session still ends, the helper is
// reaped with its child ended, and the next session may start.
TEST_F(DictationSessions, AChildHoldingTheHelpersOutputDoesNotHoldTheSession) {
  struct Case {
    std::string mode;
    bool stop;
    std::vector<Json> closing;  // between the helper's line and "ended"
  };
  const Case cases[] = {
      {"forks", false, {}},
      {"forks-echo", true, {Json::parse(R"({"kind":"final","session":"held"})")}},
      {"forks-deaf", true, {warning("held")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Events seen;
    auto s = state(c.mode, "{\"kind\":\"partial\"}\n");
    ASSERT_TRUE(dictation_start(*s, seen.emit(), "held", std::nullopt, std::nullopt));
    ASSERT_TRUE(seen.wait_count(1));
    const int helper = bundle().pid();
    const auto began = std::chrono::steady_clock::now();
    if (c.stop) ASSERT_TRUE(dictation_stop(*s, false));
    const bool ended = seen.wait_ended("held");
    const int child = std::stoi(bundle().read("child"));
    struct Cleanup {
      int pid;
      ~Cleanup() { ::kill(pid, SIGKILL); }  // whatever the outcome, nothing of ours runs on
    } cleanup{child};
    EXPECT_TRUE(ended) << "the session never ended";
    if (!ended) continue;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    std::vector<Json> expected{Json::parse(R"({"kind":"partial","session":"held"})")};
    expected.insert(expected.end(), c.closing.begin(), c.closing.end());
    expected.push_back(event("ended", "held"));
    EXPECT_EQ(Json(seen.snapshot()), Json(expected));
    EXPECT_TRUE(process_gone(helper));
    EXPECT_TRUE(test_support::process_ends(child)) << "the helper's child runs on";

    bundle().mode("exit:0");
    ASSERT_EQ(status_text(dictation_start(*s, seen.emit(), "next", std::nullopt, std::nullopt)), "ok");
    ASSERT_TRUE(seen.wait_ended("next"));
  }
}

TEST_F(DictationSessions, OverlongLineIsSkipped) {
  auto s0 = state("exit:0");
  auto settings = bundle().settings();
  settings.line_cap = 32;
  const std::string fits = "{\"text\":\"" + std::string(21, 'x') + "\"}";  // 32 bytes
  ASSERT_EQ(fits.size(), 32u);
  const std::string over = "{\"text\":\"" + std::string(22, 'x') + "\"}";
  const std::string huge = "{\"text\":\"" + std::string(100000, 'x') + "\"}";
  bundle().output("session.out", over + "\n" + fits + "\r\n" + huge + "\n{\"kind\":\"next\"}\n");
  dictation::DictationState s(settings);
  ASSERT_TRUE(dictation_start(s, events.emit(), "long", std::nullopt, std::nullopt));
  ASSERT_TRUE(events.wait_ended("long"));
  auto list = events.snapshot();
  ASSERT_EQ(list.size(), 3u) << Json(list).dump();
  EXPECT_EQ(list[0]["text"], std::string(21, 'x'));
  EXPECT_EQ(list[1]["kind"], "next");
  EXPECT_EQ(list[2], event("ended", "long"));
}

TEST_F(DictationSessions, StartWhileRunningIsRefusedAndTheSessionGoesOn) {
  auto s = state("echo", "{\"kind\":\"partial\"}\n");
  ASSERT_TRUE(dictation_start(*s, events.emit(), "first", std::nullopt, std::nullopt));
  ASSERT_TRUE(events.wait_count(1));
  const int pid = bundle().pid();
  EXPECT_EQ(status_text(dictation_start(*s, events.emit(), "second", std::nullopt, std::nullopt)),
            dictation::still_finishing);
  EXPECT_EQ(bundle().pid(), pid);  // nothing else started
  ASSERT_TRUE(dictation_stop(*s, false));
  ASSERT_TRUE(events.wait_ended("first"));
  for (const auto& e : events.snapshot()) EXPECT_EQ(e["session"], "first");
  EXPECT_EQ(events.snapshot().size(), 3u);  // partial, final, ended
}

// A forced stop and a shutdown end a session at once and silently; what
// the old reader still reads never reaches the next session.
TEST_F(DictationSessions, ForcedStopAndShutdownEndSilently) {
  for (bool force : {true, false}) {
    Events seen;
    auto s = state("deaf", "{\"kind\":\"partial\"}\n");
    ASSERT_TRUE(dictation_start(*s, seen.emit(), "old", std::nullopt, std::nullopt));
    ASSERT_TRUE(seen.wait_count(1));
    const int pid = bundle().pid();
    const auto before = s->generation->load();
    if (force) ASSERT_EQ(status_text(dictation_stop(*s, true)), "ok");
    else dictation::shutdown(*s);
    EXPECT_GT(s->generation->load(), before);
    EXPECT_TRUE(process_gone(pid));

    bundle().mode("echo");
    ASSERT_TRUE(dictation_start(*s, seen.emit(), "new", std::nullopt, std::nullopt));
    ASSERT_TRUE(seen.wait_count(2));
    ASSERT_TRUE(dictation_stop(*s, false));
    ASSERT_TRUE(seen.wait_ended("new"));
    auto list = seen.snapshot();
    ASSERT_EQ(list.size(), 4u) << Json(list).dump();
    EXPECT_EQ(list[0], Json::parse(R"({"kind":"partial","session":"old"})"));
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i]["session"], "new") << list[i].dump();
  }
}

// A stop, or a second start, while a start prepares its command cancels it.
TEST_F(DictationSessions, OvertakenStartIsCanceled) {
  for (bool by_stop : {true, false}) {
    auto s0 = state("exit:0");
    auto settings = bundle().settings();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto calls = std::make_shared<std::atomic<int>>(0);
    settings.check_component = [&entered, released, calls] {
      if (calls->fetch_add(1) == 0) {  // only the first start waits
        entered.set_value();
        released.wait();
      }
      return base::Status();
    };
    dictation::DictationState s(settings);
    auto first = std::async(std::launch::async, [&] {
      return dictation_start(s, events.emit(), "first", std::nullopt, std::nullopt);
    });
    entered.get_future().wait();
    if (by_stop) {
      EXPECT_EQ(status_text(dictation_stop(s, false)), "ok");
    } else {
      ASSERT_EQ(status_text(dictation_start(s, events.emit(), "second", std::nullopt, std::nullopt)), "ok");
      ASSERT_TRUE(events.wait_ended("second"));
    }
    release.set_value();
    EXPECT_EQ(status_text(first.get()), dictation::request_canceled);
    if (by_stop) EXPECT_EQ(bundle().argv(), std::nullopt);
  }
  for (const auto& e : events.snapshot()) EXPECT_EQ(e["session"], "second");
}

TEST_F(DictationSessions, StopWithoutASessionOnlyAdvancesTheGeneration) {
  auto s = state("echo");
  EXPECT_EQ(status_text(dictation_stop(*s, false)), "ok");
  EXPECT_EQ(status_text(dictation_stop(*s, true)), "ok");
  dictation::shutdown(*s);
  EXPECT_EQ(s->generation->load(), 4u);  // the forced stop counts twice, as stop and as shutdown
  EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(DictationSessions, PoisonedLockIsRefusedOrSkipped) {
  auto s = state("echo");
  try {
    auto access = s->child->lock();
    throw std::runtime_error("fails while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(status_text(dictation_start(*s, events.emit(), "x", std::nullopt, std::nullopt)),
            dictation::lock_unavailable);
  EXPECT_EQ(status_text(dictation_stop(*s, false)), dictation::lock_unavailable);
  EXPECT_EQ(status_text(dictation_stop(*s, true)), "ok");
  dictation::shutdown(*s);
  EXPECT_EQ(bundle().argv(), std::nullopt);
}

}  // namespace
