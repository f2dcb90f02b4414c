/*
 * Opens the privacy page or a checked companion invitation through an injected opener, and only
 * after the caller guard admits the request.
 */
#include "mail/invitation.hpp"

#include <string>

#include "framework/caller_guard.hpp"
#include "platform/helpers.hpp"

namespace mail {

UrlOpener system_opener() {
  return [](std::string_view url) { return platform::open_external_url(url); };
}

bool valid_invitation(std::string_view url) {
  // The size and the exact prefix are checked before the byte scan. Example: a newline (0x0A)
  // anywhere refuses the address, and so does C2 85, which encodes U+0085.
  if (url.size() > invitation_limit || !url.starts_with(invitation_prefix)) return false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < url.size()) {
      auto next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

base::Status email_open_privacy(const framework::Caller& caller, const UrlOpener& open) {
  // A refusal from the guard is returned unchanged.
  if (auto admitted = framework::guard(caller); !admitted) return admitted;
  return open(privacy_page);
}

base::Status companion_invite_compose(const framework::Caller& caller, std::string_view url, const UrlOpener& open) {
  if (auto admitted = framework::guard(caller); !admitted) return admitted;
  if (!valid_invitation(url)) return base::fail(std::string(invalid_invitation));
  // Any failure from the opener is replaced by no_mail_app.
  if (!open(url)) return base::fail(std::string(no_mail_app));
  return {};
}

}  // namespace mail
