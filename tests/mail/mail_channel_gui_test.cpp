// Sign-in slots and email through the real channel, from the page of
// `main`, with the session's real keyring and a stand-in mail helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/digest.hpp"
#include "mail/accounts.hpp"
#include "mail/mail_fixture.hpp"
#include "platform/app_paths.hpp"
#include "secure/macos_storage.hpp"
#include "support/app_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Script prelude prepended to every page script here: `invoke` rejects when a command fails, and
// `attempt` turns that rejection into `{error}` so one script can record several refusals without
// stopping at the first.
constexpr const char* page_helpers = R"js(
const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
const attempt = async (cmd, args) => { try { return {ok: await invoke(cmd, args)}; } catch (e) { return {error: e}; } };
)js";

// One page script stores, reads and refuses sign-in values; the test then checks the file the
// stored value left on disk, and a second script removes it.
TEST(MailChannel, SlotsAreSealedOnDiskAndRoundTripThroughThePage) {
  // The storage is initialised under the application identifier before the harness exists, and a
  // failure stops the test instead of running the page against it.
  ASSERT_TRUE(macos_storage::initialize("com.brevimark.desktop"));
  test_support::AppHarness harness;
  const std::string script = std::string(page_helpers) + R"js(
    const before = await invoke('auth_storage_get', {key: 'brevimark-desktop-auth'});
    await invoke('auth_storage_set', {key: 'brevimark-desktop-auth', value: 'session=plain-secret-value'});
    const after = await invoke('auth_storage_get', {key: 'brevimark-desktop-auth'});
    const large = await attempt('auth_storage_set', {key: 'brevimark-desktop-auth-code-verifier', value: 'x'.repeat(262145)});
    const refused = await attempt('auth_storage_get', {key: 'brevimark-desktop-auth-flow-short-code-verifier'});
    const missing = await attempt('auth_storage_set', {key: 'brevimark-desktop-auth'});
    return {before, after, large, refused, missing};
  )js";
  // The harness answers `{"ok": value}` when the script resolves; anything else lacks "ok", and
  // the dump shows what came back instead.
  json result = harness.page(script);
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  // A null here means the slot read as absent before anything was stored in it.
  EXPECT_EQ(r["before"], nullptr);
  EXPECT_EQ(r["after"], "session=plain-secret-value");
  EXPECT_EQ(r["large"]["error"], "Sign-in value too large");
  EXPECT_EQ(r["refused"]["error"], "Sign-in storage unavailable");
  // Only that a set without a value fails is checked; its wording is not fixed by this test.
  EXPECT_TRUE(r["missing"].contains("error"));

  // The stored value lives in a file named after its key plus ".protected" in the application data
  // folder.
  const fs::path file = *platform::app_data_dir() / "brevimark-desktop-auth.protected";
  const std::string blob = test_support::read_file(file);
  // The header is compared with an explicit length of 8 so that its last byte, `\x01`, is part of
  // the comparison.
  EXPECT_EQ(blob.substr(0, 8), std::string("BRVKMAC\x01", 8));
  EXPECT_EQ(blob.find("plain-secret"), std::string::npos);
  // The sealed file is exactly 36 bytes longer than the value: the 26-byte
  // "session=plain-secret-value" gives a 62-byte file.
  EXPECT_EQ(blob.size(), std::string("session=plain-secret-value").size() + 36);

  // The removal runs as a separate page script, so it goes through the channel again rather than
  // reusing the first script's state.
  json removed = harness.page(std::string(page_helpers) + R"js(
    await invoke('auth_storage_remove', {key: 'brevimark-desktop-auth'});
    return await invoke('auth_storage_get', {key: 'brevimark-desktop-auth'});
  )js");
  EXPECT_EQ(removed["ok"], nullptr) << removed.dump();
  // Removal deletes the file itself rather than leaving an emptied one behind.
  EXPECT_FALSE(fs::exists(file));
}

// Connects a Gmail account through the page and sends one release twice; the helper runs are
// counted to show that the second send reused the first outcome.
TEST(MailChannel, AccountsConnectAndSendOncePerRelease) {
  ASSERT_TRUE(macos_storage::initialize("com.brevimark.desktop"));
  test_support::MailRuntime runtime;
  // The harness callback copies the mail context, points its launch at the runtime folder and
  // gives Gmail a client id and secret, then replaces the mail service; Outlook keeps no
  // credentials, which is why it lists as unconfigured.
  test_support::AppHarness harness([&runtime](app::Services& services) {
    auto context = services.mail->context();
    context.launch = runtime.launch();
    context.gmail = {"gid", "gsecret"};
    services.mail = std::make_shared<mail::Mail>(std::move(context));
  });

  // No Brevimark user is stored yet, so listing accounts is refused before any helper runs.
  json signed_out = harness.page(std::string(page_helpers) + "return await attempt('email_accounts', {});");
  EXPECT_EQ(signed_out["ok"]["error"], "Sign in to Brevimark before using email.") << signed_out.dump();

  // The reply is queued before the page script starts, so the connect call receives this email and
  // refresh token.
  runtime.reply(R"({"ok":true,"result":{"email":"lawyer@example.com","refresh":"r-1"}})");
  // Storing the user slot signs the page in as "user-42", and that user then keys the account
  // folder on disk.
  json connected = harness.page(std::string(page_helpers) + R"js(
    await invoke('auth_storage_set', {key: 'brevimark-desktop-auth-user', value: 'user-42'});
    const listed = await invoke('email_accounts', {});
    const status = await invoke('email_connect', {provider: 'gmail'});
    const unconfigured = await attempt('email_connect', {provider: 'outlook'});
    return {listed, status, unconfigured};
  )js");
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const json& c = connected["ok"];
  // Outlook is listed first and Gmail second, each with its own maxBytes; neither is connected
  // until the connect call.
  EXPECT_EQ(c["listed"], json::parse(R"([
      {"configured":false,"connected":false,"email":null,"maxBytes":2097152,"provider":"outlook"},
      {"configured":true,"connected":false,"email":null,"maxBytes":20971520,"provider":"gmail"}])"));
  EXPECT_EQ(c["status"]["connected"], true);
  EXPECT_EQ(c["status"]["email"], "lawyer@example.com");
  EXPECT_EQ(c["unconfigured"]["error"], "Brevimark's application registration for this provider is not configured yet.");
  // The account folder is named by the SHA-256 hex of "user:provider", so each Brevimark user has
  // a separate folder for each provider.
  const fs::path account = *platform::app_data_dir() / "Email connections" /
                           base::sha256_hex(std::string("user-42:gmail")) / "account.protected";
  const std::string blob = test_support::read_file(account);
  EXPECT_EQ(blob.substr(0, 8), std::string("BRVKMAC\x01", 8));
  // The refresh token "r-1" does not appear in the sealed account file.
  EXPECT_EQ(blob.find("r-1"), std::string::npos);

  runtime.reply(R"({"ok":true,"result":{"messageId":"m-1"}})");
  json sent = harness.page(std::string(page_helpers) + R"js(
    const args = {provider: 'gmail', id: 'a3bb189e-8bf9-4888-9912-ace4e6543002', expectedEmail: 'Lawyer@Example.com',
                  message: {subject: 'Release', size: 1e2, attachments: [{name: 'r.pdf', data: 'JVBERi0='}]}};
    const first = await invoke('email_send', args);
    const second = await invoke('email_send', args);
    return {first, second};
  )js");
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  EXPECT_EQ(sent["ok"]["first"], json::parse(R"({"messageId":"m-1"})"));
  // The second send answers the stored outcome of the first, even though no new reply was queued.
  EXPECT_EQ(sent["ok"]["second"], json::parse(R"({"messageId":"m-1"})"));
  // Two runs in total, so the repeated send never reached the helper.
  EXPECT_EQ(runtime.runs(), 2);  // one connect, one send
  // The helper's request carries the message with its keys in sorted order (attachments, size,
  // subject), not in the order the page wrote them.
  EXPECT_NE(runtime.request().find(R"("message":{"attachments":[{"data":"JVBERi0=","name":"r.pdf"}],"size":100,"subject":"Release"})"),
            std::string::npos)
      << runtime.request();
}

}  // namespace
