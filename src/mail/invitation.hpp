// Two addresses handed to the desktop's opener: the privacy page, and a
// companion invitation that the page composes as a whole mailto address.
// The host only checks the invitation's form (size, the fixed prefix, no
// control character) and passes it on byte for byte; encoding the body is
// the page's job. Both run on the UI thread: starting the opener does not wait.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "framework/caller.hpp"

namespace mail {

inline constexpr std::string_view privacy_page = "https://brevimark.com/privacy";
inline constexpr std::string_view invitation_prefix = "mailto:?subject=Join%20my%20Brevimark%20session&body=";
inline constexpr std::size_t invitation_limit = 6000;  // bytes

inline constexpr std::string_view invalid_invitation = "Invalid invitation.";
inline constexpr std::string_view no_mail_app = "Could not open your email app. Use Copy invitation instead.";

// Starts the opener with one address: platform::open_external_url.
using UrlOpener = std::function<base::Status(std::string_view url)>;
UrlOpener system_opener();

// At most 6,000 bytes, the exact prefix, and every character at or above
// U+0020 and outside U+007F..U+009F.
bool valid_invitation(std::string_view url);

// The case guard, then the opener; its failure ("Could not open browser") unchanged.
base::Status email_open_privacy(const framework::Caller& caller, const UrlOpener& open);
// The case guard, the form check, then the opener; its failure becomes no_mail_app.
base::Status companion_invite_compose(const framework::Caller& caller, std::string_view url, const UrlOpener& open);

}  // namespace mail
