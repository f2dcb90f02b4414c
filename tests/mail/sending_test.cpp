// Sending through a stand-in helper that counts its runs: idempotence per
// release identifier, the pending outcome, token renewal and the refusals.
#include "mail/sending.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <thread>

#include "base/compact_json.hpp"
#include "base/digest.hpp"
#include "mail/accounts_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::main_page;
using test_support::read_file;
using test_support::write_file;
using namespace std::string_literals;

// Release identifier shared by most tests; each test gets a fresh account folder from the fixture.
const std::string id = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
const json message = {{"subject", "Release 3"}, {"to", {"b@example.com"}}, {"attachments", json::array()}};

// Every test starts with a Gmail account whose record holds the mailbox and the token "t1".
struct Sending : ::testing::Test, test_support::MailFixture {
  void SetUp() override { store_account("gmail", {{"email", "Lawyer@Example.com"}, {"token", "t1"}}); }

  base::Result<json> send(std::string_view release = id, const json& body = message,
                          std::string_view expected = "Lawyer@Example.com") {
    return mail::email_send(main_page, *state, "gmail", release, expected, body);
  }
  // The send record for a release is "<release>.json" in the provider's folder.
  std::string record(std::string_view release = id) {
    return read_file(folder("gmail") / (std::string(release) + ".json"));
  }
};

// Folds an outcome or an error into one string, e.g. `{"messageId":"m-1"}` or "error: Unknown
// email provider.", so both kinds compare with EXPECT_EQ.
std::string text_of(const base::Result<json>& value) {
  if (!value) return "error: " + value.error();
  return *base::compact_json(*value);
}

// The answer for a send whose helper outcome is unknown; it is returned again on every retry of
// that release.
const std::string pending = R"({"message":"A prior send has no confirmation. Check Sent mail before sending again.","status":"unknown"})";

TEST_F(Sending, SendsOnceAndAnswersTheSameOutcomeToEveryRetry) {
  runtime.reply(R"({"ok":true,"result":{"messageId":"m-1"}})");
  EXPECT_EQ(text_of(send()), R"({"messageId":"m-1"})");
  EXPECT_EQ(runtime.runs(), 1);
  // The helper receives the config from the Gmail credentials, the account record as tokens and
  // the message, all as compact JSON with sorted keys.
  EXPECT_EQ(runtime.request(),
            R"({"action":"send","config":{"clientId":"gid","clientSecret":"gsecret"},"id":")" + id +
                R"(","message":{"attachments":[],"subject":"Release 3","to":["b@example.com"]},"provider":"gmail",)"
                R"("tokens":{"email":"Lawyer@Example.com","token":"t1"}})");
  // The fingerprint is the SHA-256 hex of the compact {"email","message"} text, with the email as
  // the caller spelled it.
  const std::string print = base::sha256_hex(
      R"({"email":"Lawyer@Example.com","message":{"attachments":[],"subject":"Release 3","to":["b@example.com"]}})");
  EXPECT_EQ(*mail::fingerprint("Lawyer@Example.com", message), print);
  // The send record keeps only the fingerprint and the helper's result.
  EXPECT_EQ(record(), R"({"fingerprint":")" + print + R"(","result":{"messageId":"m-1"}})");

  runtime.reply(R"({"ok":true,"result":{"messageId":"m-2"}})");
  EXPECT_EQ(text_of(send()), R"({"messageId":"m-1"})");
  ASSERT_TRUE(mail::email_disconnect(main_page, *state, "gmail"));
  // Even after the account is disconnected, the release still answers its stored result, with no
  // helper run and no account needed.
  EXPECT_EQ(text_of(send()), R"({"messageId":"m-1"})");
  EXPECT_EQ(runtime.runs(), 1);

  // The same identifier for another message or another spelling of the mailbox is refused.
  const std::string reused = "error: A release identifier cannot be reused for a different message.";
  // A different message changes the fingerprint, so the stored release refuses it.
  EXPECT_EQ(text_of(send(id, json{{"subject", "other"}})), reused);
  // A differently cased mailbox also changes the fingerprint, even though the mailbox check itself
  // ignores case.
  EXPECT_EQ(text_of(send(id, message, "lawyer@example.com")), reused);
  EXPECT_EQ(runtime.runs(), 1);
}

TEST_F(Sending, TwoSendsOfOneReleaseAtOnceRunTheHelperOnce) {
  runtime.reply(R"({"ok":true,"result":{"messageId":"m-1"}})");
  base::Result<json> first, second;
  // Both threads send the same release; the single run and the identical answers show that one
  // send waited for the other's outcome rather than running the helper again.
  std::thread a([&] { first = send(); });
  std::thread b([&] { second = send(); });
  a.join();
  b.join();
  EXPECT_EQ(text_of(first), R"({"messageId":"m-1"})");
  EXPECT_EQ(text_of(second), R"({"messageId":"m-1"})");
  EXPECT_EQ(runtime.runs(), 1);
}

TEST_F(Sending, NewTokensReplaceTheAccountRecordAndStayOutOfTheAnswer) {
  runtime.reply(R"({"ok":true,"result":{"messageId":"m-1","tokens":{"email":"Lawyer@Example.com","token":"t2"}}})");
  EXPECT_EQ(text_of(send()), R"({"messageId":"m-1"})");
  // The tokens in the helper's result replace the account record, "t1" becoming "t2".
  EXPECT_EQ(text_of(account("gmail")), R"({"email":"Lawyer@Example.com","token":"t2"})");
  // The send record stores the result without the tokens.
  EXPECT_EQ(record().find("t2"), std::string::npos);

  // Without tokens the record stays; any value is an outcome.
  runtime.reply(R"({"ok":true,"result":7})");
  // New release identifiers are used here, since reusing `id` would answer its stored outcome
  // instead of running the helper.
  EXPECT_EQ(text_of(send("7f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f")), "7");
  EXPECT_EQ(text_of(account("gmail")), R"({"email":"Lawyer@Example.com","token":"t2"})");
  runtime.reply(R"({"ok":true})");
  // A reply with no result is stored and answered as null.
  EXPECT_EQ(text_of(send("8f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f")), "null");
}

TEST_F(Sending, AnyHelperFailureIsThePendingOutcomeAndARetryDoesNotSendAgain) {
  struct Case {
    const char* release;
    const char* mode;
    const char* reply;
  };
  // Three failures: a provider error, a reply that is not JSON, and the helper run in "noread"
  // mode.
  const Case table[] = {
      {"10000000-0000-4000-8000-000000000001", "reply", R"({"ok":false,"error":"Provider down"})"},
      {"10000000-0000-4000-8000-000000000002", "reply", "no json"},
      {"10000000-0000-4000-8000-000000000003", "noread", ""},
  };
  for (const auto& c : table) {
    runtime.set_mode(c.mode);
    runtime.reply(c.reply);
    const int before = runtime.runs();
    // The message is one string of 1,048,576 characters; the second, identical send answers
    // pending without running the helper again.
    EXPECT_EQ(text_of(send(c.release, json(std::string(1 << 20, 'm')))), pending) << c.release;
    EXPECT_EQ(text_of(send(c.release, json(std::string(1 << 20, 'm')))), pending) << c.release;
    EXPECT_EQ(runtime.runs(), before + 1) << c.release;
    // The pending state is kept in the release's record as "status":"unknown".
    EXPECT_NE(record(c.release).find("\"status\":\"unknown\""), std::string::npos);
  }
  // A helper that cannot start at all leaves the send pending too.
  fs::remove(runtime.root() / "node");
  EXPECT_EQ(text_of(send("10000000-0000-4000-8000-000000000004")), pending);
}

TEST_F(Sending, TokensThatCannotBeSavedLeaveTheSendPending) {
  runtime.reply(R"({"ok":true,"result":{"messageId":"m-1","tokens":{"email":"Lawyer@Example.com","token":"t2"}}})");
  // The hook fails only temporary files whose names start with ".account.protected.tmp-", so the
  // account record cannot be saved while the send record still can.
  mail::set_record_fault_for_testing([](const fs::path& temporary) -> base::Status {
    if (temporary.filename().string().starts_with(".account.protected.tmp-")) return base::fail("disk full");
    return {};
  });
  auto result = send();
  // The hook is cleared straight after the send, so the retry below and later tests write
  // normally.
  mail::set_record_fault_for_testing(nullptr);
  EXPECT_EQ(text_of(result), "error: Email record could not be saved");
  // The failed save leaves the old "t1" account in place, and the retry answers pending without
  // another run.
  EXPECT_EQ(text_of(account("gmail")), R"({"email":"Lawyer@Example.com","token":"t1"})");
  EXPECT_EQ(text_of(send()), pending);
  EXPECT_EQ(runtime.runs(), 1);
}

TEST_F(Sending, IdentifierFormsAndSizeLimits) {
  runtime.reply(R"({"ok":true,"result":"sent"})");
  // Upper case, no hyphens, braces and a urn:uuid prefix are all accepted; each form names its own
  // record file, so five sends make five runs.
  const std::string forms[] = {
      "6F1C2D3E-4A5B-4C6D-8E7F-9A0B1C2D3E4F",
      "6f1c2d3e4a5b4c6d8e7f9a0b1c2d3e4f",
      "{6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f}",
      "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f",
      id,
  };
  for (const auto& form : forms) {
    EXPECT_EQ(text_of(send(form)), R"("sent")") << form;
    EXPECT_TRUE(fs::exists(folder("gmail") / (form + ".json"))) << form;
  }
  EXPECT_EQ(runtime.runs(), 5);
  // Refused: too short, empty, one hex digit short, and a path prefix.
  for (auto bad : {"12345", "", "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4", "../6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"})
    EXPECT_EQ(text_of(send(bad)), "error: Invalid release identifier") << bad;

  // The message's compact text may be 30,408,704 bytes, not one more.
  ASSERT_TRUE(mail::email_disconnect(main_page, *state, "gmail"));
  // 30,408,702 'x' characters plus two quotes make 30,408,704 compact bytes, which passes the size
  // check and reaches the account check, refused because the account is disconnected.
  EXPECT_EQ(text_of(send("20000000-0000-4000-8000-000000000001", json(std::string(30408704 - 2, 'x')))),
            "error: Connect your email account first.");
  // One more character gives 30,408,705 bytes, refused for size before the account is looked at.
  EXPECT_EQ(text_of(send("20000000-0000-4000-8000-000000000001", json(std::string(30408704 - 1, 'x')))),
            "error: PDF attachment too large");
  // Neither refusal writes a record or runs the helper.
  EXPECT_FALSE(fs::exists(folder("gmail") / "20000000-0000-4000-8000-000000000001.json"));
  EXPECT_EQ(runtime.runs(), 5);
}

TEST_F(Sending, TheMailboxAndAccountChecks) {
  runtime.reply(R"({"ok":true,"result":"sent"})");
  // Letter case does not matter to the mailbox check, Unicode letters included.
  store_account("gmail", {{"email", "\xc3\x89LISE@Example.com"}});
  // Every letter differs in case between the two spellings, the two-byte first letter included,
  // and the send goes through; a plain ASCII e in that place is a different mailbox.
  EXPECT_EQ(text_of(send("30000000-0000-4000-8000-000000000001", message, "\xc3\xa9lise@example.COM")), R"("sent")");
  EXPECT_EQ(text_of(send("30000000-0000-4000-8000-000000000002", message, "elise@example.com")),
            "error: The sending mailbox changed. Save the intended account in Case setup.");
  store_account("gmail", {{"token", "no mailbox"}});
  // An account record without a mailbox is refused even when the expected mailbox is empty, and no
  // record is written.
  EXPECT_EQ(text_of(send("30000000-0000-4000-8000-000000000003", message, "")),
            "error: The sending mailbox changed. Save the intended account in Case setup.");
  EXPECT_FALSE(fs::exists(folder("gmail") / "30000000-0000-4000-8000-000000000003.json"));

  // With the fixture's `later` set to two different users, the send is refused as an account
  // change.
  later = {"user-1@brevimark", "user-2@brevimark"};
  EXPECT_EQ(text_of(send("30000000-0000-4000-8000-000000000004")), "error: Brevimark account changed before sending.");
  // Provider names are matched exactly, so "Gmail" is unknown.
  EXPECT_EQ(text_of(mail::email_send(main_page, *state, "Gmail", id, "x", message)), "error: Unknown email provider.");

  // A record without a fingerprint text refuses its identifier.
  write_file(folder("gmail") / "30000000-0000-4000-8000-000000000005.json", R"({"result":"sent"})");
  EXPECT_EQ(text_of(send("30000000-0000-4000-8000-000000000005")),
            "error: A release identifier cannot be reused for a different message.");
  // Only the first send in this test reached the helper.
  EXPECT_EQ(runtime.runs(), 1);
}

// The process's locale while it lives, as GTK sets it at start.
class ProcessLocale {
 public:
  // The current locale name is copied into a string because the pointer from setlocale may be
  // overwritten by the next setlocale call.
  explicit ProcessLocale(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
    // Records whether the named locale exists; if not, the process keeps the locale it had.
    set_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  // Restores the saved locale so that later tests run under it again.
  ~ProcessLocale() { std::setlocale(LC_ALL, before_.c_str()); }
  bool set() const { return set_; }

 private:
  std::string before_;
  bool set_ = false;
};

// Letter case is compared by the Unicode mapping alone, whatever the
// locale (a Turkish one lower-cases I as dotless ı), over the whole text: a
// NUL in either mailbox refuses the send.
TEST_F(Sending, TheMailboxCheckIsTheSameInEveryLocaleAndReadsTheWholeText) {
  runtime.reply(R"({"ok":true,"result":"sent"})");
  const std::string changed = "error: The sending mailbox changed. Save the intended account in Case setup.";
  struct Row {
    std::string stored;
    std::string expected;
    bool sends;
  };
  const Row rows[] = {
      {"INFO@LAWFIRM.COM", "info@lawfirm.com", true},
      {"info@lawfirm.com", "Info@LawFirm.com", true},
      {"\u0130NFO@lawfirm.com", "info@lawfirm.com", false},  // İ lower-cases to i and a combining dot
      {"\u039a\u03a9\u03a3\u03a4\u0391\u03a3@example.gr", "\u03ba\u03c9\u03c3\u03c4\u03b1\u03c2@example.gr", true},
      {"lawyer@example.com", "lawyer@example.com\0attacker@evil.test"s, false},
      {"lawyer@example.com\0attacker@evil.test"s, "lawyer@example.com", false},
      {"lawyer@example.com\0"s, "lawyer@example.com\0"s, false},
  };
  // A counter gives each row in each locale a fresh release, zero-padded to 12 digits (3 becomes
  // "...-000000000003"), so no row answers an earlier row's record.
  int release = 0;
  for (const char* name : {"tr_TR.UTF-8", "C.UTF-8"}) {
    ProcessLocale locale(name);
    // A missing locale fails the test instead of letting the Turkish case pass unchecked.
    ASSERT_TRUE(locale.set()) << "the locale " << name << " is not installed";
    for (const auto& row : rows) {
      const std::string n = std::to_string(++release);
      const std::string id = "40000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
      store_account("gmail", {{"email", row.stored}});
      const int before = runtime.runs();
      EXPECT_EQ(text_of(send(id, message, row.expected)), row.sends ? R"("sent")" : changed)
          << name << ": " << json(row.stored) << " / " << json(row.expected);
      // A refused row neither runs the helper nor leaves a record.
      EXPECT_EQ(runtime.runs(), before + (row.sends ? 1 : 0));
      EXPECT_EQ(fs::exists(folder("gmail") / (id + ".json")), row.sends);
    }
  }
}

// An Outlook account stored without app credentials still sends, with empty clientId and
// clientSecret passed to the helper.
TEST_F(Sending, AnUnconfiguredProviderWithAStoredAccountStillSends) {
  store_account("outlook", {{"email", "a@example.com"}});
  runtime.reply(R"({"ok":true,"result":"sent"})");
  EXPECT_EQ(text_of(mail::email_send(main_page, *state, "outlook", id, "a@example.com", message)), R"("sent")");
  EXPECT_NE(runtime.request().find(R"("config":{"clientId":"","clientSecret":""})"), std::string::npos);
}

}  // namespace
