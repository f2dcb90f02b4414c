/*
 * Tests argument decoding for commands, header lookup and offset parsing, and the router's
 * dispatch. sample_handler reads four arguments through app::Args in a fixed order and rejects on
 * the first failure, which lets the tests check which key a message names. The router tests cover
 * exact name matching, duplicate registration, which thread runs each kind of command, and a
 * thrown exception becoming a rejection.
 */
#include "app/router.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/args.hpp"
#include "framework/headers.hpp"
#include "support/invoke.hpp"

namespace {

using test_support::make_call;
using test_support::rejection_text;
using test_support::resolved;

// A command shaped like the real ones: text, optional text, u64, bool.
void sample_handler(framework::Invocation& call) {
  // Each read returns at its first failure. A payload with several bad values therefore reports
  // only the earliest key in the order kind, snapshot, offset, success.
  app::Args args(call);
  auto kind = args.get<std::string>("kind");
  if (!kind) return call.responder.reject(kind.error());
  auto snapshot = args.optional<std::string>("snapshot");
  if (!snapshot) return call.responder.reject(snapshot.error());
  auto offset = args.get<std::uint64_t>("offset");
  if (!offset) return call.responder.reject(offset.error());
  auto success = args.get<bool>("success");
  if (!success) return call.responder.reject(success.error());
  // A missing or null snapshot comes out as "-".
  call.responder.resolve({{"kind", *kind}, {"snapshot", snapshot->value_or("-")}, {"offset", *offset}});
}

TEST(Args, DecodesInOrderAndTheFirstFailureNamesItsKey) {
  struct Case {
    const char* payload;
    const char* expect_key;  // nullptr: succeeds
  };
  // Integers must be non-negative and written without a fraction, so 1.0 fails like 1.5. A null
  // snapshot counts as absent, and unknown keys are ignored. The last case has two bad values and
  // names kind, the first one read.
  const Case cases[] = {
      {R"({"kind":"a","offset":1,"success":true})", nullptr},
      {R"({"kind":"a","snapshot":null,"offset":1,"success":true,"extra":[1]})", nullptr},
      {R"({})", "kind"},
      {R"({"offset":1})", "kind"},
      {R"({"kind":"a","snapshot":5,"offset":1,"success":true})", "snapshot"},
      {R"({"kind":"a"})", "offset"},
      {R"({"kind":"a","offset":-1,"success":true})", "offset"},
      {R"({"kind":"a","offset":1.5,"success":true})", "offset"},
      {R"({"kind":"a","offset":1.0,"success":true})", "offset"},
      {R"({"kind":"a","offset":"1","success":true})", "offset"},
      {R"({"kind":"a","offset":1,"success":"true"})", "success"},
      {R"({"kind":7,"offset":-1})", "kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto call = make_call("sample", nlohmann::json::parse(c.payload));
    sample_handler(call.invocation);
    auto answer = call.wait();
    if (!c.expect_key) {
      EXPECT_FALSE(test_support::is_rejection(answer));
      continue;
    }
    auto text = rejection_text(answer);
    // The key must appear in backticks, and the message must also name the command.
    EXPECT_NE(text.find("`" + std::string(c.expect_key) + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("sample"), std::string::npos) << text;
  }
}

TEST(Args, RawBodyWhereJsonIsExpectedIsRefusedNamingTheCommand) {
  // A raw body sent to a handler that reads JSON gets the standard refusal naming the command.
  auto call = make_call("case_close", framework::RawBody{"bytes", {}});
  sample_handler(call.invocation);
  EXPECT_EQ(rejection_text(call.wait()), framework::refusal::expected_json("case_close"));
}

TEST(Args, HeaderAndOffsetRules) {
  // Header names match regardless of case. A value with non-ASCII bytes yields nothing, while a
  // tab is kept.
  framework::RawBody body{"", {{"x-offset", "+12"}, {"X-Upload", "abc"}, {"x-bad", "caf\xc3\xa9"}, {"x-tab", "a\tb"}}};
  EXPECT_EQ(framework::header(body.headers, "x-upload"), "abc");
  EXPECT_EQ(framework::header(body.headers, "X-OFFSET"), "+12");
  EXPECT_EQ(framework::header(body.headers, "x-bad"), std::nullopt);
  EXPECT_EQ(framework::header(body.headers, "x-tab"), "a\tb");
  EXPECT_EQ(framework::header(body.headers, "x-missing"), std::nullopt);

  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Only decimal digits with at most one leading plus sign parse, up to UINT64_MAX. One past it, a
  // minus sign even on zero, hex, decimals, empty text, a lone or doubled sign, and any space all
  // give nullopt.
  const Case offsets[] = {{"0", 0},           {"+0", 0},          {"4194304", 4194304},
                          {"18446744073709551615", UINT64_MAX},   {"18446744073709551616", std::nullopt},
                          {"-0", std::nullopt}, {"0x10", std::nullopt}, {"1.0", std::nullopt},
                          {"", std::nullopt},  {"+", std::nullopt},  {"++1", std::nullopt},
                          {" 1", std::nullopt}, {"1 ", std::nullopt}};
  for (const auto& c : offsets) EXPECT_EQ(framework::parse_offset(c.text), c.value) << c.text;
}

TEST(Router, MatchesExactNamesAndRunsAsyncCommandsOffTheCallingThread) {
  app::Router router;
  auto caller_thread = std::this_thread::get_id();
  // Each handler answers whether it ran on the thread that routed the call.
  router.add("sync_cmd", app::CommandKind::synchronous, [caller_thread](framework::Invocation& call) {
    call.responder.resolve(std::this_thread::get_id() == caller_thread);
  });
  router.add("async_cmd", app::CommandKind::asynchronous, [caller_thread](framework::Invocation& call) {
    call.responder.resolve(std::this_thread::get_id() == caller_thread);
  });
  // Registering a taken name throws logic_error, even with an empty handler.
  EXPECT_THROW(router.add("sync_cmd", app::CommandKind::synchronous, {}), std::logic_error);

  auto sync_call = make_call("sync_cmd", nlohmann::json::object());
  ASSERT_TRUE(router.route_command(sync_call.invocation));
  EXPECT_EQ(resolved(sync_call.wait()), true);

  auto async_call = make_call("async_cmd", nlohmann::json::object());
  ASSERT_TRUE(router.route_command(async_call.invocation));
  // An asynchronous command ran on another thread, so it answers false.
  EXPECT_EQ(resolved(async_call.wait()), false);

  // Differences in case, surrounding spaces, a prefix and other names do not match. route_command
  // returns false and leaves the call unanswered.
  for (const char* name : {"SYNC_CMD", "sync_cmd ", " sync_cmd", "sync", "plugin:event|emit"}) {
    auto call = make_call(name, nlohmann::json::object());
    EXPECT_FALSE(router.route_command(call.invocation)) << name;
    EXPECT_FALSE(call.invocation.responder.answered());
  }
}

TEST(Router, AThrowingHandlerRejectsWithItsTextAndTheProgramGoesOn) {
  app::Router router;
  // The exception's text becomes the rejection text, and the router keeps working after the throw.
  router.add("throws", app::CommandKind::asynchronous,
             [](framework::Invocation&) { throw std::runtime_error("disk on fire"); });
  auto call = make_call("throws", nlohmann::json::object());
  ASSERT_TRUE(router.route_command(call.invocation));
  EXPECT_EQ(rejection_text(call.wait()), "disk on fire");
}

}  // namespace

namespace {

TEST(Args, DecodeReadsAllArgumentsInOrderOrStopsAtTheFirstFailure) {
  auto ok = make_call("cmd", nlohmann::json{{"token", "t"}, {"expected", 3}});
  // Opt marks path as optional, so its absence gives an empty value, while token and expected are
  // required.
  auto values = app::decode<std::string, app::Opt<std::string>, std::uint64_t>(ok.invocation, {"token", "path", "expected"});
  ASSERT_TRUE(values);
  EXPECT_EQ(std::get<0>(*values), "t");
  EXPECT_FALSE(std::get<1>(*values));
  EXPECT_EQ(std::get<2>(*values), 3u);

  auto bad = make_call("cmd", nlohmann::json{{"path", 1}});
  // path is 1, not a string, but token is read first and is missing, so the error names token.
  auto refused = app::decode<std::string, app::Opt<std::string>>(bad.invocation, {"token", "path"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), framework::refusal::missing_argument("cmd", "token"));
}

}  // namespace
