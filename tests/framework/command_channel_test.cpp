/*
 * Tests the command channel: who may call, in what order the origin check, grant check, payload
 * error and handler run, how plugin keys are matched, and how exceptions and silent handlers
 * become rejections. Each test dispatches through `call`, which hands the channel a fresh Answers
 * collector and returns it, so the test reads afterwards whatever the channel finished the call
 * with. The default grant check is also tested on its own against window names and page URLs.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "framework/command_channel.hpp"

namespace {

using namespace framework;

// Records every response the channel finishes a call with. The mutex is there because a handler
// may finish from another thread, as in the threaded test.
struct Answers : CallFinisher {
  std::mutex mutex;
  std::vector<Response> responses;
  void finish(Response response) override {
    std::lock_guard lock(mutex);
    responses.push_back(std::move(response));
  }
  // Expects exactly one response and returns its rejection text. A missing answer or a
  // non-rejection returns a marker string, so the string comparison fails instead of the test
  // crashing.
  std::string rejection() {
    std::lock_guard lock(mutex);
    EXPECT_EQ(responses.size(), 1u);
    if (responses.empty()) return "<no answer>";
    auto* rejected = std::get_if<Rejection>(&responses.front());
    return rejected ? rejected->value.get<std::string>() : "<not rejected>";
  }
};

// A caller that passes the origin check: window "main", with both page and origin on the interface
// origin.
const Caller main_page{"main", "brevimark://localhost/index.html", "brevimark://localhost"};

// The payload defaults to an empty JSON object. Passing base::fail stands for a body that could
// not be read.
std::shared_ptr<Answers> call(const CommandChannel& channel, Caller caller, std::string command,
                              base::Result<Payload> payload = Payload(nlohmann::json::object())) {
  auto answers = std::make_shared<Answers>();
  channel.dispatch(std::move(caller), std::move(command), std::move(payload), answers);
  return answers;
}

TEST(DefaultGrantCheck, OnlyTheMainWindowOnTheInterfaceOriginMayCall) {
  struct Case {
    Caller caller;
    bool allowed;
  } cases[] = {
      {{"main", "brevimark://localhost/index.html?output=1"}, true},
      {{"main", "brevimark://localhost"}, true},
      {{"presentation", "brevimark://localhost/index.html"}, false},
      {{"Main", "brevimark://localhost/index.html"}, false},
      {{"", "brevimark://localhost/index.html"}, false},
      {{"main", "brevimark://localhost:8080/index.html"}, false},
      {{"main", "brevimark://user@localhost/index.html"}, false},
      {{"main", "brevimark://example.com/index.html"}, false},
      {{"main", "https://localhost/index.html"}, false},
      {{"main", "data:text/html,<p>x</p>"}, false},
      {{"main", ""}, false},
  };
  for (const auto& c : cases) {
    auto status = default_grant_check(c.caller, "case_open");
    EXPECT_EQ(status.has_value(), c.allowed) << c.caller.window << " " << c.caller.url;
    if (!status) {
      EXPECT_EQ(status.error(), refusal::not_allowed("case_open"));
    }
  }
}

TEST(CommandChannel, TheGrantCheckRunsBeforeAnyHandlerAndAnyPayloadError) {
  CommandChannel channel;
  int handled = 0;
  std::vector<std::string> checked;
  channel.set_handler([&](Invocation call) {
    ++handled;
    call.responder.resolve(nullptr);
  });
  channel.add_plugin_command("plugin:event|emit", [&](Invocation call) {
    ++handled;
    call.responder.resolve(nullptr);
  });
  // Records each key it is asked about and refuses any window but "main" with text naming the key,
  // so its refusals can be told from the channel's own.
  channel.set_grant_check([&](const Caller& caller, std::string_view key) -> base::Status {
    checked.emplace_back(key);
    if (caller.window == "main") return {};
    return base::fail("refused " + std::string(key));
  });

  // Same URL and origin as main_page, with only the window different, so only the grant check can
  // refuse it.
  Caller other{"presentation", main_page.url, main_page.origin};
  EXPECT_EQ(call(channel, other, "case_open")->rejection(), "refused case_open");
  EXPECT_EQ(call(channel, other, "plugin:event|emit")->rejection(), "refused plugin:event|emit");
  // Even with a failed payload, the answer is the grant check's refusal: the check comes before
  // the payload error.
  EXPECT_EQ(call(channel, other, "case_open", base::fail(std::string("bad body")))->rejection(), "refused case_open");
  EXPECT_EQ(handled, 0);
  // Three refused calls mean three checks, so plugin commands are checked the same way as
  // application ones.
  EXPECT_EQ(checked.size(), 3u);

  // Once allowed, the payload error text is the rejection, and no handler runs.
  EXPECT_EQ(call(channel, main_page, "case_open", base::fail(std::string("bad body")))->rejection(), "bad body");
  EXPECT_EQ(handled, 0);
  call(channel, main_page, "case_open");
  call(channel, main_page, "plugin:event|emit");
  EXPECT_EQ(handled, 2);
}

TEST(CommandChannel, OnlyARequestFromTheInterfaceOriginOfACommittedInterfacePageGetsThrough) {
  CommandChannel channel;
  int checked = 0, handled = 0;
  channel.set_grant_check([&](const Caller&, std::string_view) {
    ++checked;
    return base::Status();
  });
  channel.set_handler([&](Invocation call) {
    ++handled;
    call.responder.resolve(nullptr);
  });
  const std::string page = main_page.url;
  struct Case {
    Caller caller;
    bool allowed;
  } cases[] = {
      {{"main", page, "brevimark://localhost"}, true},
      {{"main", page, ""}, false},
      {{"main", page, "null"}, false},
      {{"main", page, "brevimark://localhost/"}, false},
      {{"main", page, "brevimark://localhost:1"}, false},
      {{"main", page, "http://127.0.0.1:8000"}, false},
      {{"main", page, "BREVIMARK://LOCALHOST"}, false},
      // The view is on its way elsewhere, or already there.
      {{"main", "http://127.0.0.1:8000/", "brevimark://localhost"}, false},
      {{"main", "", "brevimark://localhost"}, false},
  };
  for (const auto& c : cases) {
    auto answers = call(channel, c.caller, "case_open");
    if (c.allowed) EXPECT_EQ(answers->responses.size(), 1u);
    else EXPECT_EQ(answers->rejection(), refusal::not_allowed("case_open")) << c.caller.origin << " " << c.caller.url;
  }
  // Only the one allowed case reached the grant check.
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(handled, 1);
}

// Keys are compared byte for byte: a case change, a trailing space or an empty command part
// misses, and the rejection is not_found naming the exact key.
TEST(CommandChannel, PluginKeysMatchExactlyAndUnknownNamesAreNotFound) {
  CommandChannel channel;
  channel.set_grant_check([](const Caller&, std::string_view) { return base::Status(); });
  channel.add_plugin_command("plugin:window|set_focus", [](Invocation call) { call.responder.resolve(true); });
  EXPECT_TRUE(channel.has_plugin_command("plugin:window|set_focus"));
  for (const char* unknown : {"plugin:window|Set_Focus", "plugin:Window|set_focus", "plugin:window|set_focus ",
                              "plugin:window|"})
    EXPECT_EQ(call(channel, main_page, unknown)->rejection(), refusal::not_found(unknown)) << unknown;
  // Without an application handler every application command is unknown.
  EXPECT_EQ(call(channel, main_page, "case_open")->rejection(), refusal::not_found("case_open"));
  // The resolved `true` arrives as a Json response.
  auto answered = call(channel, main_page, "plugin:window|set_focus");
  ASSERT_EQ(answered->responses.size(), 1u);
  EXPECT_EQ(std::get<framework::Json>(answered->responses[0]), true);
}

TEST(CommandChannel, AThrownExceptionRejectsWithItsTextAndNothingEscapes) {
  CommandChannel channel;
  channel.add_plugin_command("plugin:t|throw", [](Invocation) { throw std::runtime_error("disk on fire"); });
  channel.add_plugin_command("plugin:t|keep", [](Invocation call) {
    Responder kept = std::move(call.responder);  // dropped while unwinding
    throw std::runtime_error("failed after taking the responder");
  });
  channel.add_plugin_command("plugin:t|answer-then-throw", [](Invocation call) {
    call.responder.resolve(1);
    throw std::runtime_error("late failure");
  });
  // A thrown value that is not an exception object still becomes a rejection with some text.
  channel.add_plugin_command("plugin:t|odd", [](Invocation) { throw 42; });
  channel.add_plugin_command("plugin:t|silent", [](Invocation) {});
  EXPECT_EQ(call(channel, main_page, "plugin:t|throw")->rejection(), "disk on fire");
  EXPECT_EQ(call(channel, main_page, "plugin:t|keep")->rejection(), "failed after taking the responder");
  EXPECT_FALSE(call(channel, main_page, "plugin:t|odd")->rejection().empty());
  EXPECT_FALSE(call(channel, main_page, "plugin:t|silent")->rejection().empty());  // never left hanging
  // Answers keeps every finish, so both the resolve and the later failure are recorded; the first
  // is the resolved 1.
  auto answered = call(channel, main_page, "plugin:t|answer-then-throw");
  ASSERT_EQ(answered->responses.size(), 2u);  // the finisher keeps the first
  EXPECT_EQ(std::get<framework::Json>(answered->responses[0]), 1);

  // An exception from the grant check becomes the answer: "bad table" is returned rather than
  // not_found for the unknown "x".
  CommandChannel throwing_check;
  throwing_check.set_grant_check([](const Caller&, std::string_view) -> base::Status { throw std::logic_error("bad table"); });
  EXPECT_EQ(call(throwing_check, main_page, "x")->rejection(), "bad table");
}

TEST(CommandChannel, AHandlerMayAnswerLaterFromAnotherThread) {
  CommandChannel channel;
  std::thread worker;
  channel.set_handler([&](Invocation call) {
    // The Invocation, with its responder, is moved into the thread. The handler returns at once,
    // and the 4 << 20 = 4,194,304 bytes are answered after dispatch has returned.
    worker = std::thread([call = std::move(call)]() mutable {
      call.responder.resolve_bytes(std::string(4 << 20, 'x'));
    });
  });
  auto answers = call(channel, main_page, "case_read_chunk");
  // Joining before reading means the worker's finish is already recorded.
  worker.join();
  ASSERT_EQ(answers->responses.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(answers->responses[0]).data.size(), 4u << 20);
}

TEST(CommandChannelDeathTest, APluginCommandRegisteredTwiceEndsTheProcess) {
  // EXPECT_EXIT runs the block in a child process. The second registration of the same key must
  // exit with code 101 and print "registered twice".
  EXPECT_EXIT(
      {
        CommandChannel channel;
        channel.add_plugin_command("plugin:a|b", [](Invocation) {});
        channel.add_plugin_command("plugin:a|b", [](Invocation) {});
      },
      ::testing::ExitedWithCode(101), "registered twice");
}

}  // namespace
