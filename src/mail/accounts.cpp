/*
 * Implements the three email commands over per-account connection folders. Each command first runs
 * the caller guard and reads the signed-in identity (admit). It then does its file and helper work
 * inside under_lock, which holds the Mail lock for the whole step and turns a poisoned lock or any
 * exception into a fixed refusal. folder() names the connection folder by a SHA-256 of identity, a
 * colon and the provider, so each identity and provider pair gets its own record. Connect reads
 * the identity again after the helper returns, so a sign-in change during the helper run is
 * refused rather than saved under the old account.
 */
#include "mail/accounts.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "framework/caller_guard.hpp"
#include "platform/app_paths.hpp"
#include "secure/auth_storage.hpp"
#include "secure/macos_storage.hpp"

// Client registrations are build configuration: -DBREVIMARK_OUTLOOK_CLIENT_ID=... etc.
#ifndef BREVIMARK_OUTLOOK_CLIENT_ID
#define BREVIMARK_OUTLOOK_CLIENT_ID ""
#endif
#ifndef BREVIMARK_OUTLOOK_CLIENT_SECRET
#define BREVIMARK_OUTLOOK_CLIENT_SECRET ""
#endif
#ifndef BREVIMARK_GMAIL_CLIENT_ID
#define BREVIMARK_GMAIL_CLIENT_ID ""
#endif
#ifndef BREVIMARK_GMAIL_CLIENT_SECRET
#define BREVIMARK_GMAIL_CLIENT_SECRET ""
#endif

namespace mail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t outlook_max_bytes = 2097152;
constexpr std::int64_t gmail_max_bytes = 20971520;

// Gives nullptr for any name but the two providers, and callers turn that into unknown_provider;
// describe() dereferences the result without a check, so it must only be called for outlook or
// gmail.
const Registration* registration_of(const MailContext& context, std::string_view provider) {
  if (provider == "outlook") return &context.outlook;
  if (provider == "gmail") return &context.gmail;
  return nullptr;
}

// A known provider's status with its account record (none: not connected).
json describe(const MailContext& context, std::string_view provider, const json* record) {
  // email stays JSON null unless the record is an object with a string "email"; no other field of
  // the helper's record is read.
  json email = nullptr;
  if (record && record->is_object()) {
    auto found = record->find("email");
    if (found != record->end() && found->is_string()) email = *found;
  }
  // "connected" only means a record exists, even one without an email. "maxBytes" is 2097152 for
  // outlook and 20971520 for any other provider name.
  return json{{"configured", !registration_of(context, provider)->client_id.empty()},
              {"connected", record != nullptr},
              {"email", email},
              {"maxBytes", provider == "outlook" ? outlook_max_bytes : gmail_max_bytes},
              {"provider", provider}};
}

// The first half's common steps: the caller check, then the identity.
base::Result<std::string> admit(const framework::Caller& caller, const MailContext& context) {
  // The guard runs before the identity is read, so a rejected caller never reaches the sign-in
  // slots.
  if (auto admitted = framework::guard(caller); !admitted) return base::fail(admitted.error());
  return context.identity();
}

}  // namespace

Registration built_in_registration(std::string_view provider) {
  if (provider == "outlook") return {BREVIMARK_OUTLOOK_CLIENT_ID, BREVIMARK_OUTLOOK_CLIENT_SECRET};
  if (provider == "gmail") return {BREVIMARK_GMAIL_CLIENT_ID, BREVIMARK_GMAIL_CLIENT_SECRET};
  return {};
}

std::function<base::Result<std::string>()> signed_in_identity(std::shared_ptr<auth_storage::AuthStorage> slots) {
  // The lambda keeps its own shared pointer, so the storage stays alive as long as the context
  // holds this function.
  return [slots = std::move(slots)]() -> base::Result<std::string> {
    auto user = slots->peek(auth_storage::user_slot);
    if (!user) return base::fail(std::move(user.error()));
    // A peek error passes through unchanged; a missing slot or an empty text both become
    // sign_in_first.
    if (!*user || (*user)->empty()) return base::fail(std::string(sign_in_first));
    return std::move(**user);
  };
}

Mail::Mail(MailContext context) : context_(std::move(context)) {}

MailContext installed_context(std::shared_ptr<auth_storage::AuthStorage> slots, InstallationCheck check) {
  // The values follow MailContext's field order: data_folder, protect, launch, identity, outlook,
  // gmail.
  return MailContext{platform::app_data_dir,
                     macos_storage::protect,
                     HelperLaunch(std::move(check)),
                     signed_in_identity(std::move(slots)),
                     built_in_registration("outlook"),
                     built_in_registration("gmail")};
}

base::Result<json> provider_config(const MailContext& context, std::string_view provider) {
  const Registration* registration = registration_of(context, provider);
  if (!registration) return base::fail(std::string(unknown_provider));
  return json{{"clientId", registration->client_id}, {"clientSecret", registration->client_secret}};
}

base::Result<fs::path> folder(const MailContext& context, std::string_view identity, std::string_view provider) {
  // The provider is checked before anything is made on disk, so an unknown provider creates no
  // folder.
  if (!registration_of(context, provider)) return base::fail(std::string(unknown_provider));
  std::string joined = std::string(identity) + ":" + std::string(provider);
  auto root = context.data_folder();
  if (!root) return base::fail(std::string(storage_unavailable));
  // Example: identity "u1" with "gmail" gives <data>/Email connections/<sha256_hex("u1:gmail")>;
  // make_folders also creates the parents.
  fs::path path = *root / connections_folder / base::sha256_hex(joined);
  if (!base::make_folders(path)) return base::fail(std::string(storage_unavailable));
  return path;
}

base::Result<json> status(const MailContext& context, std::string_view identity, std::string_view provider) {
  auto path = folder(context, identity, provider);
  if (!path) return base::fail(std::move(path.error()));
  // true marks the record as sealed, so it is opened with context.protect. A missing file gives an
  // empty optional, which describe() reports as not connected.
  auto record = read_json(*path / account_file, true, context.protect);
  if (!record) return base::fail(std::move(record.error()));
  return describe(context, provider, *record ? &**record : nullptr);
}

base::Result<json> under_lock(Mail& mail, const std::function<base::Result<json>()>& work) {
  try {
    // The lock is taken inside the try, so an exception while locking also becomes
    // service_unavailable. The guard lives until work returns.
    auto lock = mail.lock().lock();
    if (!lock) return base::fail(std::string(busy));
    return work();
  } catch (...) {
    return base::fail(std::string(service_unavailable));
  }
}

base::Result<json> email_accounts(const framework::Caller& caller, Mail& mail) {
  const auto& context = mail.context();
  auto identity = admit(caller, context);
  if (!identity) return base::fail(std::move(identity.error()));
  // Both statuses are read within one lock hold, outlook first; the first failure is returned and
  // the array is not built.
  return under_lock(mail, [&]() -> base::Result<json> {
    auto outlook = status(context, *identity, "outlook");
    if (!outlook) return outlook;
    auto gmail = status(context, *identity, "gmail");
    if (!gmail) return gmail;
    return json::array({std::move(*outlook), std::move(*gmail)});
  });
}

base::Result<json> email_connect(const framework::Caller& caller, Mail& mail, std::string_view provider) {
  const auto& context = mail.context();
  auto identity = admit(caller, context);
  if (!identity) return base::fail(std::move(identity.error()));
  // provider_config refuses unknown providers, so the registration_of dereference below cannot be
  // null.
  auto config = provider_config(context, provider);
  if (!config) return base::fail(std::move(config.error()));
  if (registration_of(context, provider)->client_id.empty()) return base::fail(std::string(not_configured));

  return under_lock(mail, [&]() -> base::Result<json> {
    json request{{"action", "connect"}, {"config", *config}, {"provider", provider}};
    // The helper runs while the lock is held and has no time-out, so other mail commands wait
    // until it ends.
    auto record = helper(request, context.launch);
    if (!record) return base::fail(std::move(record.error()));
    auto now = context.identity();
    if (!now) return base::fail(std::move(now.error()));
    // Saving after a sign-in change would put one account's mailbox under another account's
    // folder.
    if (*now != *identity) return base::fail(std::string(account_changed_connect));
    auto path = folder(context, *identity, provider);
    if (!path) return base::fail(std::move(path.error()));
    // The helper's record is stored whole and sealed with context.protect.
    if (auto saved = write_json(*path / account_file, *record, true, context.protect); !saved)
      return base::fail(std::move(saved.error()));
    return describe(context, provider, &*record);
  });
}

base::Status email_disconnect(const framework::Caller& caller, Mail& mail, std::string_view provider) {
  const auto& context = mail.context();
  auto identity = admit(caller, context);
  if (!identity) return base::fail(std::move(identity.error()));
  auto done = under_lock(mail, [&]() -> base::Result<json> {
    // Disconnect also goes through folder(), which refuses an unknown provider and creates the
    // folder if it is missing.
    auto path = folder(context, *identity, provider);
    if (!path) return base::fail(std::move(path.error()));
    const fs::path record = *path / account_file;
    // Only a record that is not there counts as disconnected already.
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return base::fail(std::string(could_not_disconnect));
    return json();
  });
  // The JSON value is discarded; only success or failure is passed on.
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

}  // namespace mail
