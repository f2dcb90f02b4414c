// Sending: at most one message per release identifier. A send record
// "<id>.json" in the account folder keeps the fingerprint of what was asked
// and the outcome; it is written as pending before the helper starts, so an
// interrupted or unconfirmed send answers "unknown" and is never repeated.
// The identifier is used exactly as sent (any standard UUID form, each its
// own record).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "framework/caller.hpp"
#include "mail/accounts.hpp"

namespace mail {

inline constexpr std::size_t message_limit = 30408704;  // compact JSON text of "message"

inline constexpr std::string_view invalid_release_id = "Invalid release identifier";
inline constexpr std::string_view attachment_too_large = "PDF attachment too large";
inline constexpr std::string_view invalid_send_request = "Invalid request";
inline constexpr std::string_view account_changed_send = "Brevimark account changed before sending.";
inline constexpr std::string_view id_reused = "A release identifier cannot be reused for a different message.";
inline constexpr std::string_view connect_first = "Connect your email account first.";
inline constexpr std::string_view mailbox_changed =
    "The sending mailbox changed. Save the intended account in Case setup.";
inline constexpr std::string_view pending_message =
    "A prior send has no confirmation. Check Sent mail before sending again.";

// SHA-256 of the compact text of {"email": expected_email, "message": message}.
base::Result<std::string> fingerprint(std::string_view expected_email, const nlohmann::json& message);

base::Result<nlohmann::json> email_send(const framework::Caller& caller, Mail& mail, std::string_view provider,
                                        std::string_view id, std::string_view expected_email,
                                        const nlohmann::json& message);

}  // namespace mail
