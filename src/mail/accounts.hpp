// Email accounts: one connection per provider ("outlook", "gmail") for each
// account signed in to the application. A connection is a folder
//   <data>/Email connections/<sha256(identity + ":" + provider)>/
// holding the sealed account record "account.protected" (the helper's
// "connect" result, kept whole; only its "email" text is ours to read) and
// the send records. All mail work runs on the blocking pool under the one
// `Mail` lock, helper runs included; waiting for it never fails, and only a
// lock left poisoned by an aborted command answers "Email is busy".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "framework/caller.hpp"
#include "mail/helper.hpp"
#include "mail/records.hpp"

namespace auth_storage {
class AuthStorage;
}

namespace mail {

inline constexpr std::string_view unknown_provider = "Unknown email provider.";
inline constexpr std::string_view not_configured =
    "Brevimark's application registration for this provider is not configured yet.";
inline constexpr std::string_view account_changed_connect =
    "Brevimark account changed. Connect email again from the intended account.";
inline constexpr std::string_view busy = "Email is busy";
inline constexpr std::string_view service_unavailable = "Email service unavailable";
inline constexpr std::string_view could_not_disconnect = "Could not disconnect email";
inline constexpr std::string_view sign_in_first = "Sign in to Brevimark before using email.";

inline constexpr std::string_view connections_folder = "Email connections";
inline constexpr std::string_view account_file = "account.protected";

// A provider's client registration; an empty client id means not configured.
struct Registration {
  std::string client_id;
  std::string client_secret;
};

// The registrations this build was made with (empty unless configured).
Registration built_in_registration(std::string_view provider);

// What the mail module works with (installed_context: the installed program's).
struct MailContext {
  std::function<base::Result<std::filesystem::path>()> data_folder;
  Protect protect;
  HelperLaunch launch;
  // The signed-in account's identity: a non-empty text, or a refusal.
  std::function<base::Result<std::string>()> identity;
  Registration outlook, gmail;
};

// The identity of the default context: the whole text of the sign-in slot
// "brevimark-desktop-auth-user", read without the slots' lock; no slot or
// an empty one is sign_in_first.
std::function<base::Result<std::string>()> signed_in_identity(std::shared_ptr<auth_storage::AuthStorage> slots);

// The installed program's context, with the identity from these slots and
// the installation check the shell hands in.
MailContext installed_context(std::shared_ptr<auth_storage::AuthStorage> slots, InstallationCheck check);

// The managed state: the one lock and the context.
class Mail {
 public:
  explicit Mail(MailContext context);

  const MailContext& context() const { return context_; }
  struct Unit {};
  base::Guarded<Unit>& lock() { return lock_; }

 private:
  MailContext context_;
  base::Guarded<Unit> lock_;
};

// {"clientId", "clientSecret"} of "outlook" or "gmail"; else unknown_provider.
base::Result<nlohmann::json> provider_config(const MailContext& context, std::string_view provider);
// The account folder, created with its parents.
base::Result<std::filesystem::path> folder(const MailContext& context, std::string_view identity,
                                           std::string_view provider);
// {"configured", "connected", "email", "maxBytes", "provider"}.
base::Result<nlohmann::json> status(const MailContext& context, std::string_view identity,
                                    std::string_view provider);

// Runs a blocking half under the Mail lock: "Email is busy" when poisoned,
// "Email service unavailable" when it ends by an exception.
base::Result<nlohmann::json> under_lock(Mail& mail, const std::function<base::Result<nlohmann::json>()>& work);

// The commands (caller check first: framework::guard).
base::Result<nlohmann::json> email_accounts(const framework::Caller& caller, Mail& mail);
base::Result<nlohmann::json> email_connect(const framework::Caller& caller, Mail& mail, std::string_view provider);
base::Status email_disconnect(const framework::Caller& caller, Mail& mail, std::string_view provider);

}  // namespace mail
