// Email accounts: the provider table, the account folders and sealed
// records, the record reader and writer, and the three account commands.
#include "mail/accounts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/compact_json.hpp"
#include "base/digest.hpp"
#include "framework/caller_guard.hpp"
#include "mail/accounts_fixture.hpp"
#include "secure/auth_storage.hpp"
#include "support/folder_flush.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::main_page;
using test_support::read_file;
using test_support::write_file;

struct Accounts : ::testing::Test, test_support::MailFixture {};

// Both outcomes become one string, so a single EXPECT_EQ can compare either a value or an error.
std::string text_of(const base::Result<json>& value) {
  if (!value) return "error: " + value.error();
  return *base::compact_json(*value);
}

TEST_F(Accounts, AFreshInstallationListsBothProvidersAndMakesTheirFolders) {
  // The two limits are 2 MiB for outlook and 20 MiB for gmail. Outlook reports unconfigured
  // because the fixture gives it an empty id.
  EXPECT_EQ(text_of(mail::email_accounts(main_page, *state)),
            R"([{"configured":false,"connected":false,"email":null,"maxBytes":2097152,"provider":"outlook"},)"
            R"({"configured":true,"connected":false,"email":null,"maxBytes":20971520,"provider":"gmail"}])");
  for (auto provider : {"outlook", "gmail"})
    EXPECT_TRUE(fs::is_directory(connections() / base::sha256_hex(std::string(identity) + ":" + provider)));
  EXPECT_EQ(runtime.runs(), 0);
}

// An account folder is flushed into its parent when made; a file system
// that cannot flush folders is fine.
TEST_F(Accounts, AnAccountFolderIsFlushedIntoItsParentWhenMade) {
  {
    test_support::FolderFlushFault fault(connections(), EIO);
    EXPECT_EQ(text_of(mail::email_accounts(main_page, *state)), "error: Email storage unavailable");
  }
  // Removing the folder makes the listing create it again, this time under the EINVAL fault.
  fs::remove_all(connections());
  test_support::FolderFlushFault fault(connections(), EINVAL);
  EXPECT_TRUE(mail::email_accounts(main_page, *state));
}

TEST_F(Accounts, ProviderNamesAreExactAndAnUnknownOneCreatesNothing) {
  // Provider names match exactly: case and a trailing space are refused before any folder exists.
  EXPECT_EQ(mail::email_connect(main_page, *state, "Outlook").error(), "Unknown email provider.");
  EXPECT_EQ(mail::email_disconnect(main_page, *state, "Outlook").error(), "Unknown email provider.");
  EXPECT_EQ(mail::email_connect(main_page, *state, "gmail ").error(), "Unknown email provider.");
  EXPECT_FALSE(fs::exists(connections()));
  EXPECT_EQ(runtime.runs(), 0);
}

TEST_F(Accounts, AnUnconfiguredProviderIsRefusedBeforeAnyFolderOrHelper) {
  EXPECT_EQ(mail::email_connect(main_page, *state, "outlook").error(),
            "Brevimark's application registration for this provider is not configured yet.");
  EXPECT_FALSE(fs::exists(connections()));
  EXPECT_EQ(runtime.runs(), 0);
}

TEST_F(Accounts, ConnectKeepsTheHelpersRecordSealedAndReportsTheMailbox) {
  runtime.reply(R"({"ok":true,"result":{"email":"Lawyer@Example.com","refresh":"r-token-123"}})");
  EXPECT_EQ(text_of(mail::email_connect(main_page, *state, "gmail")),
            R"({"configured":true,"connected":true,"email":"Lawyer@Example.com","maxBytes":20971520,"provider":"gmail"})");
  // The helper gets compact JSON with sorted keys and the gmail id and secret from the context.
  EXPECT_EQ(runtime.request(),
            R"({"action":"connect","config":{"clientId":"gid","clientSecret":"gsecret"},"provider":"gmail"})");
  const fs::path record = folder("gmail") / "account.protected";
  const std::string blob = read_file(record);
  // The sealed file starts with an 8-byte tag, and the refresh token never appears in it as plain
  // text.
  EXPECT_EQ(blob.substr(0, 8), std::string("BRVKMAC\x01", 8));
  EXPECT_EQ(blob.find("r-token-123"), std::string::npos);
  EXPECT_EQ(text_of(account("gmail")), R"({"email":"Lawyer@Example.com","refresh":"r-token-123"})");
  // Only .protected files remain, so no temporary is left behind after the write.
  for (const auto& entry : fs::directory_iterator(folder("gmail")))
    EXPECT_EQ(entry.path().extension(), ".protected") << entry.path();

  // Another signed-in account has folders of its own.
  identity = "user-2@brevimark";
  // Under user-2 the gmail folder holds no record, so gmail lists as not connected.
  auto listed = mail::email_accounts(main_page, *state);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[1]["connected"], false);
  EXPECT_NE(folder("gmail", "user-1@brevimark"), folder("gmail", "user-2@brevimark"));
}

TEST_F(Accounts, AFailedOrOverturnedConnectStoresNothing) {
  runtime.reply(R"({"ok":false,"error":"The provider refused the sign-in."})");
  // A helper refusal passes its own sentence through, and the connections folder is never created.
  EXPECT_EQ(mail::email_connect(main_page, *state, "gmail").error(), "The provider refused the sign-in.");
  EXPECT_FALSE(fs::exists(connections()));

  runtime.reply(R"({"ok":true,"result":{"email":"a@example.com"}})");
  // The identity is read before and after the helper runs. Here the two reads give user-1 and then
  // user-2, so the connect is refused and nothing is stored under either user.
  later = {"user-1@brevimark", "user-2@brevimark"};
  EXPECT_EQ(mail::email_connect(main_page, *state, "gmail").error(),
            "Brevimark account changed. Connect email again from the intended account.");
  // Two runs in all: the refused sign-in and the overturned connect.
  EXPECT_EQ(runtime.runs(), 2);
  EXPECT_FALSE(fs::exists(connections() / base::sha256_hex("user-1@brevimark:gmail") / "account.protected"));
  EXPECT_FALSE(fs::exists(connections() / base::sha256_hex("user-2@brevimark:gmail") / "account.protected"));
}

TEST_F(Accounts, DisconnectRemovesOnlyTheAccountRecord) {
  // Disconnecting when there is no record still succeeds.
  EXPECT_TRUE(mail::email_disconnect(main_page, *state, "gmail"));
  store_account("gmail", {{"email", "a@example.com"}});
  write_file(folder("gmail") / "0b5e3a4e-7a33-4b9c-9d43-0b1f6f2f8f00.json", "{}");
  EXPECT_TRUE(mail::email_disconnect(main_page, *state, "gmail"));
  EXPECT_FALSE(fs::exists(folder("gmail") / "account.protected"));
  EXPECT_TRUE(fs::exists(folder("gmail") / "0b5e3a4e-7a33-4b9c-9d43-0b1f6f2f8f00.json"));
  EXPECT_EQ((*mail::email_accounts(main_page, *state))[1]["connected"], false);
}

TEST_F(Accounts, DisconnectSucceedsOnlyWhenTheRecordIsGone) {
  // A record that cannot be looked at (here a looping link) is still removed.
  const fs::path record = folder("gmail") / "account.protected";
  // The link points at itself, so following it loops, yet the link itself is removed.
  fs::create_symlink("account.protected", record);
  EXPECT_TRUE(mail::email_disconnect(main_page, *state, "gmail"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  // One that cannot be removed is reported.
  fs::create_directory(record);
  EXPECT_EQ(mail::email_disconnect(main_page, *state, "gmail").error(), "Could not disconnect email");
}

TEST_F(Accounts, ARecordWithoutAnEmailTextIsConnectedWithoutAMailbox) {
  store_account("outlook", {{"email", 5}, {"other", "x"}});
  auto listed = mail::email_accounts(main_page, *state);
  ASSERT_TRUE(listed);
  // A non-string email still counts as connected, with a null mailbox.
  EXPECT_EQ((*listed)[0]["connected"], true);
  EXPECT_EQ((*listed)[0]["email"], nullptr);
  // One unreadable record fails the whole listing.
  write_file(folder("gmail") / "account.protected", "not sealed");
  EXPECT_EQ(mail::email_accounts(main_page, *state).error(), "Invalid secure storage format");
}

TEST_F(Accounts, RecordSizeLimitsOnReadingAndWriting) {
  const fs::path dir = folder("gmail");
  const auto& protect = state->context().protect;
  // {"a":"xxx…"} of exactly the limit is read; one byte more is refused unread.
  const std::string exact = R"({"a":")" + std::string(262144 - 8, 'x') + R"("})";
  write_file(dir / "exact.json", exact);
  EXPECT_TRUE(mail::read_json(dir / "exact.json", false, protect));
  write_file(dir / "over.json", exact + " ");
  // One byte over the limit is refused without parsing, while broken JSON within it gets a
  // different message.
  EXPECT_EQ(mail::read_json(dir / "over.json", false, protect).error(), "Invalid email record");
  write_file(dir / "broken.json", "{");
  EXPECT_EQ(mail::read_json(dir / "broken.json", false, protect).error(), "Email record could not be read");
  // An absent file is no error: it reads as nullopt.
  EXPECT_EQ(*mail::read_json(dir / "absent.json", false, protect), std::nullopt);

  // Writing refuses what reading would refuse, and the earlier record stays.
  ASSERT_TRUE(mail::write_json(dir / "r.json", json{{"a", "earlier"}}, false, protect));
  // This dumps to exactly 262144 bytes and is accepted; one more x is refused, and the record at
  // the limit is kept.
  EXPECT_TRUE(mail::write_json(dir / "r.json", json{{"a", std::string(262144 - 8, 'x')}}, false, protect));
  EXPECT_EQ(mail::write_json(dir / "r.json", json{{"a", std::string(262144 - 7, 'x')}}, false, protect).error(),
            "Email record could not be saved");
  EXPECT_EQ(mail::read_json(dir / "r.json", false, protect)->value()["a"].get<std::string>().size(), 262144u - 8);
  // Sealed, the limit counts the 36 bytes of the seal.
  EXPECT_TRUE(mail::write_json(dir / "account.protected", json{{"a", std::string(262144 - 44, 'x')}}, true, protect));
  EXPECT_EQ(mail::write_json(dir / "account.protected", json{{"a", std::string(262144 - 43, 'x')}}, true, protect)
                .error(),
            "Email record could not be saved");
  EXPECT_TRUE(mail::read_json(dir / "account.protected", true, protect));
}

TEST_F(Accounts, AFailedWriteLeavesNoTemporaryAndTheEarlierRecord) {
  const fs::path dir = folder("gmail");
  const auto& protect = state->context().protect;
  ASSERT_TRUE(mail::write_json(dir / "r.json", json{{"v", 1}}, false, protect));
  fs::path seen;
  // The hook sees the temporary path and fails the write after the temporary exists.
  mail::set_record_fault_for_testing([&seen](const fs::path& temporary) -> base::Status {
    seen = temporary;
    return base::fail("disk full");
  });
  auto written = mail::write_json(dir / "r.json", json{{"v", 2}}, false, protect);
  // The hook is cleared before the checks, so an early failure cannot leave it set for later
  // tests.
  mail::set_record_fault_for_testing(nullptr);
  EXPECT_EQ(written.error(), "Email record could not be saved");
  EXPECT_EQ(seen.parent_path(), dir);
  // The temporary sits in the target's folder under a hidden ".r.json.tmp-" name, and it is gone
  // after the failure.
  EXPECT_TRUE(seen.filename().string().starts_with(".r.json.tmp-"));
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_EQ(read_file(dir / "r.json"), R"({"v":1})");
}

TEST_F(Accounts, TheLockAndTheCallerGate) {
  const framework::Caller presentation{"presentation", "brevimark://localhost/index.html", ""};
  // The presentation window is refused by the caller gate.
  EXPECT_EQ(mail::email_accounts(presentation, *state).error(), framework::caller_refused);
  // An exception inside under_lock comes back as a message rather than propagating. After it, both
  // later commands on this state answer "Email is busy".
  EXPECT_EQ(mail::under_lock(*state, []() -> base::Result<json> { throw std::runtime_error("x"); }).error(),
            "Email service unavailable");
  EXPECT_EQ(mail::email_accounts(main_page, *state).error(), "Email is busy");
  EXPECT_EQ(mail::email_disconnect(main_page, *state, "gmail").error(), "Email is busy");
}

TEST(SignedInIdentity, IsTheWholeTextOfTheUserSlot) {
  test_support::TempDir temp;
  test_support::MemoryKeyStore store;
  macos_storage::Storage storage(store.opener());
  ASSERT_TRUE(storage.initialize("com.brevimark.desktop"));
  auto slots = std::make_shared<auth_storage::AuthStorage>(
      [&temp]() -> base::Result<fs::path> { return temp.path(); },
      [&storage](std::span<const unsigned char> b, bool s, std::string_view n) { return storage.protect(b, s, n); });
  auto identity = mail::signed_in_identity(slots);
  EXPECT_EQ(identity().error(), "Sign in to Brevimark before using email.");
  // An empty user slot counts as signed out.
  ASSERT_TRUE(auth_storage::auth_storage_set(main_page, *slots, "brevimark-desktop-auth-user", ""));
  EXPECT_EQ(identity().error(), "Sign in to Brevimark before using email.");
  ASSERT_TRUE(auth_storage::auth_storage_set(main_page, *slots, "brevimark-desktop-auth-user", R"({"id":"u1"} )"));
  // The identity is the slot's whole text, so the trailing space is kept.
  EXPECT_EQ(*identity(), R"({"id":"u1"} )");
}

}  // namespace
