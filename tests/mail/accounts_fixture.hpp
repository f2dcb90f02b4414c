// A mail state over a temporary data folder, the in-memory key store, a
// stand-in helper and an identity the test controls.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "mail/accounts.hpp"
#include "mail/mail_fixture.hpp"
#include "secure/macos_storage.hpp"
#include "secure/memory_key_store.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// This caller is the main window on the app's own origin, which the mail commands accept.
inline const framework::Caller main_page{"main", "brevimark://localhost/index.html", "brevimark://localhost"};

struct MailFixture {
  TempDir temp;
  std::filesystem::path data = temp / "data";
  MemoryKeyStore store;
  // The storage seals records with keys from the in-memory store, so no system keychain is
  // touched.
  macos_storage::Storage storage{store.opener()};
  MailRuntime runtime;

  // The identity answered next; `later` answers, one per call, come first.
  std::mutex identity_mutex;
  std::string identity = "user-1@brevimark";
  std::deque<std::string> later;

  std::unique_ptr<mail::Mail> state;

  // This builds the MailContext that every mail call reads through state->context(); its lambdas
  // capture this, so the fixture must outlive state.
  MailFixture() {
    storage.initialize("com.brevimark.desktop");
    mail::MailContext context;
    context.data_folder = [this]() -> base::Result<std::filesystem::path> { return data; };
    context.protect = [this](std::span<const unsigned char> b, bool s, std::string_view n) {
      return storage.protect(b, s, n);
    };
    context.launch = runtime.launch();
    // The lock guards identity and later, which tests change between calls.
    context.identity = [this]() -> base::Result<std::string> {
      std::lock_guard lock(identity_mutex);
      if (!later.empty()) {
        auto next = later.front();
        later.pop_front();
        return next;
      }
      return identity;
    };
    // An empty id and secret leave outlook unconfigured, while gmail is configured; the listing
    // tests rely on both.
    context.outlook = {"", ""};
    context.gmail = {"gid", "gsecret"};
    state = std::make_unique<mail::Mail>(std::move(context));
  }

  // The result is dereferenced without a check, so a folder that cannot be made fails the test
  // here.
  std::filesystem::path folder(const std::string& provider, const std::string& who = "user-1@brevimark") {
    return *mail::folder(state->context(), who, provider);
  }
  std::filesystem::path connections() const { return data / "Email connections"; }

  base::Result<nlohmann::json> account(const std::string& provider) {
    auto record = mail::read_json(folder(provider) / "account.protected", true, state->context().protect);
    if (!record) return base::fail(record.error());
    // A missing record yields the JSON string "absent", which keeps it distinct from an error.
    return record->value_or(nlohmann::json("absent"));
  }
  void store_account(const std::string& provider, const nlohmann::json& record) {
    ASSERT_TRUE(mail::write_json(folder(provider) / "account.protected", record, true, state->context().protect));
  }
};

}  // namespace test_support
