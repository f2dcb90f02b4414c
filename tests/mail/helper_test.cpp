// The mail helper protocol with stand-in helpers: what the host sends, how
// it bounds and reads the reply, and the message of each failure.
#include "mail/helper.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mail/mail_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::MailRuntime;

// The keys are unsorted and the id holds a slash and é; connect_text shows they are sent sorted
// and compact, with neither character escaped.
const json connect_request = {{"provider", "gmail"},
                              {"action", "connect"},
                              {"config", {{"clientSecret", "s"}, {"clientId", "c/\xc3\xa9"}}}};
const std::string connect_text = R"({"action":"connect","config":{"clientId":"c/é","clientSecret":"s"},"provider":"gmail"})";

// A reply of exactly `size` bytes: {"ok":true,"result":"xxx…"}.
std::string padded_reply(std::size_t size) {
  // The head is 21 bytes and the tail 2, so size 262144 gives 262121 x's, which is 262144 - 23.
  const std::string head = R"({"ok":true,"result":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(MailHelper, SendsOneCompactRequestAndReadsTheReply) {
  MailRuntime runtime;
  runtime.reply(R"({"ok":true,"result":{"email":"a@example.com"}})");
  auto result = mail::helper(connect_request, runtime.launch());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, json({{"email", "a@example.com"}}));
  EXPECT_EQ(runtime.request(), connect_text);
  EXPECT_EQ(runtime.runs(), 1);
}

TEST(MailHelper, RepliesAndTheirMeaning) {
  struct Case {
    std::string mode, reply;
    base::Result<json> expected;
  };
  const std::string no_confirmation = "Email service returned no confirmation. Check Sent mail before retrying.";
  // ok must be boolean true, and a missing result becomes null. Otherwise a string error is used
  // as the message, even when ok is "true", and anything else gives the generic failure. Empty
  // replies, text before or after the object, or a NUL all mean no confirmation. A result nested
  // 127 deep (128 with the outer object) is accepted, and one deeper is refused; brackets inside a
  // string do not count. A reply over 262144 bytes is refused.
  const Case table[] = {
      {"reply", R"({"ok":true})", json()},
      {"reply", " \n{\"ok\":true,\"result\":[1,2]}\n\t", json::array({1, 2})},
      {"status", R"({"ok":true,"result":5})", json(5)},
      {"stderr", R"({"ok":true,"result":"fine"})", json("fine")},
      {"early", R"({"ok":true,"result":"early"})", json("early")},
      {"reply", R"({"ok":false,"error":"The provider refused the sign-in."})",
       base::fail("The provider refused the sign-in.")},
      {"reply", R"({"ok":1,"result":2})", base::fail("Email operation failed.")},
      {"reply", R"({"ok":"true","result":2})", base::fail("Email operation failed.")},
      {"reply", R"({"ok":"true","error":"said no"})", base::fail("said no")},
      {"reply", R"({"ok":false,"error":{"message":"x"}})", base::fail("Email operation failed.")},
      {"reply", R"({"ok":false,"error":7})", base::fail("Email operation failed.")},
      {"reply", R"([{"ok":true}])", base::fail("Email operation failed.")},
      {"reply", "", base::fail(no_confirmation)},
      {"reply", "starting\n{\"ok\":true}", base::fail(no_confirmation)},
      {"reply", "{\"ok\":true} {}", base::fail(no_confirmation)},
      {"reply", R"({"ok":true,"result":1})" + std::string(1, '\0') + "{}", base::fail(no_confirmation)},
      {"reply", R"({"ok":true,"result":)" + std::string(127, '[') + std::string(127, ']') + "}",
       json::parse(std::string(127, '[') + std::string(127, ']'))},
      {"reply", R"({"ok":true,"result":)" + std::string(128, '[') + std::string(128, ']') + "}",
       base::fail(no_confirmation)},
      {"reply", R"({"ok":true,"result":")" + std::string(200, '[') + R"(\"["})", json(std::string(200, '[') + "\"[")},
      {"reply", R"({"ok":true,"result":)" + std::string(131000, '[') + std::string(131000, ']') + "}",
       base::fail(no_confirmation)},
      {"reply", padded_reply(262144), json(std::string(262144 - 23, 'x'))},
      {"reply", padded_reply(262145), base::fail("Invalid email service response")},
      {"reply", padded_reply(3 << 20), base::fail("Invalid email service response")},
  };
  for (const auto& c : table) {
    MailRuntime runtime(c.mode);
    runtime.reply(c.reply);
    auto result = mail::helper(connect_request, runtime.launch());
    const std::string shown = c.mode + " " + c.reply.substr(0, 60);
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << shown << (result ? "" : result.error());
    if (result) EXPECT_EQ(*result, *c.expected) << shown;
    else EXPECT_EQ(result.error(), c.expected.error()) << shown;
    // Whatever the reply, the helper must have received the exact request.
    EXPECT_EQ(runtime.request(), connect_text) << shown;
  }
}

TEST(MailHelper, ALargeRequestReachesAHelperThatAnswersFirst) {
  MailRuntime runtime("early");
  runtime.reply(R"({"ok":true,"result":"sent"})");
  json request = {{"action", "send"}, {"message", std::string(4 << 20, 'm')}};
  auto result = mail::helper(request, runtime.launch());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, json("sent"));
  // The helper replies before reading, yet all 4 MiB plus the 30 bytes of
  // {"action":"send","message":""} still arrive.
  EXPECT_EQ(runtime.request().size(), (4u << 20) + 30);
}

TEST(MailHelper, AHelperThatNeverReadsLeavesTheHostRunning) {
  MailRuntime runtime("noread");
  json request = {{"action", "send"}, {"message", std::string(4 << 20, 'm')}};
  auto result = mail::helper(request, runtime.launch());
  ASSERT_FALSE(result);
  // With a helper that never reads its input, the host gives up with this message instead of
  // blocking on the write.
  EXPECT_EQ(result.error(), "Email service could not receive the request.");
}

TEST(MailHelper, NothingStartsWithoutTheRuntimeTheCheckOrTheScript) {
  {
    MailRuntime runtime;
    auto launch = runtime.launch();
    launch.runtime_root = []() -> base::Result<fs::path> { return base::fail("Application folder unavailable"); };
    // The checks run in order: runtime root, then installation check, then whether a check was
    // given at all; none of them starts a run.
    EXPECT_EQ(mail::helper(connect_request, launch).error(), "Application folder unavailable");
    launch = runtime.launch();
    launch.verify = [](const fs::path&) -> base::Status { return base::fail("installation check failed"); };
    EXPECT_EQ(mail::helper(connect_request, launch).error(), "installation check failed");
    // A launch that was handed no check starts nothing.
    launch.verify = nullptr;
    EXPECT_EQ(mail::helper(connect_request, launch).error(), "Could not start the email service");
    EXPECT_EQ(runtime.runs(), 0);
  }
  {
    MailRuntime runtime;
    fs::remove(runtime.root() / "mail-native" / "helper.mjs");
    // A missing script, or a directory in its place, is reported the same way before anything
    // starts.
    EXPECT_EQ(mail::helper(connect_request, runtime.launch()).error(), "Email service is missing from this build.");
    fs::create_directory(runtime.root() / "mail-native" / "helper.mjs");
    EXPECT_EQ(mail::helper(connect_request, runtime.launch()).error(), "Email service is missing from this build.");
    EXPECT_EQ(runtime.runs(), 0);
  }
  {
    MailRuntime runtime;
    fs::remove(runtime.root() / "node");
    // Without the runtime binary the launch itself fails.
    EXPECT_EQ(mail::helper(connect_request, runtime.launch()).error(), "Could not start the email service");
  }
}

TEST(MailHelper, ARequestThatIsNoJsonTextIsRefused) {
  MailRuntime runtime;
  json request = {{"action", "send"}, {"message", std::string("\xff")}};
  // The 0xff byte cannot be dumped as JSON text, so the request is refused.
  EXPECT_EQ(mail::helper(request, runtime.launch()).error(), "Invalid email request");
}

}  // namespace
