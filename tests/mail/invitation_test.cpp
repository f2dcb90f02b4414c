// Invitations and the privacy page with a recording opener, and one real
// start of a stand-in opener.
#include "mail/invitation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/caller_guard.hpp"
#include "platform/helpers.hpp"

namespace {

const framework::Caller main_page{"main", "brevimark://localhost/index.html", "brevimark://localhost"};
// Only this exact lowercase prefix is accepted; a shorter or differently cased one is refused.
const std::string prefix = "mailto:?subject=Join%20my%20Brevimark%20session&body=";

// The opener records each URL it is given, unless fails is set.
struct Recorder {
  std::vector<std::string> opened;
  bool fails = false;
  mail::UrlOpener opener() {
    return [this](std::string_view url) -> base::Status {
      if (fails) return base::fail("Could not open browser");
      opened.emplace_back(url);
      return {};
    };
  }
};

// The prefix and a body of multibyte letters padded with ASCII to `size` bytes.
std::string sized(std::size_t size) {
  // Each é adds 2 bytes while it still fits one byte short of size, and x's fill the rest, so the
  // result is exactly size bytes.
  std::string url = prefix;
  while (url.size() + 2 <= size - 1) url += "\xc3\xa9";
  while (url.size() < size) url += "x";
  return url;
}

TEST(Invitation, FormTable) {
  // 6000 bytes is the limit. ASCII controls and the two-byte sequences \xc2\x85 and \xc2\x9f are
  // refused, while \xc2\xa0 and a four-byte character pass.
  const std::pair<std::string, bool> table[] = {
      {prefix, true},
      {prefix + "Code%3A%20123%0AJoin", true},
      {sized(6000), true},
      {sized(6001), false},
      {prefix + "a\nb", false},
      {prefix + "a\tb", false},
      {prefix + "a\x7f" "b", false},
      {prefix + "a\xc2\x85" "b", false},
      {prefix + "a\xc2\x9f" "b", false},
      {prefix + "a\xc2\xa0" "b", true},
      {prefix + "\xe6\x97\xa5\xf0\x9f\x98\x80", true},
      {"MAILTO:?subject=Join%20my%20Brevimark%20session&body=", false},
      {"mailto:?subject=Join%20our%20session&body=x", false},
      {"mailto:someone@example.com", false},
      {prefix.substr(0, prefix.size() - 1), false},
      {"", false},
  };
  for (const auto& [url, valid] : table) EXPECT_EQ(mail::valid_invitation(url), valid) << url.substr(0, 80);
  EXPECT_EQ(sized(6000).size(), 6000u);
}

TEST(Invitation, OpensExactlyWhatThePageSentOrSaysWhy) {
  Recorder recorder;
  const std::string url = prefix + "Join%20at%20https%3A%2F%2Fx \xc3\xa9";
  // The URL is opened verbatim, with the space and é untouched.
  ASSERT_TRUE(mail::companion_invite_compose(main_page, url, recorder.opener()));
  ASSERT_EQ(recorder.opened, std::vector<std::string>{url});

  // An invalid URL is refused before the opener is called.
  EXPECT_EQ(mail::companion_invite_compose(main_page, prefix + "\n", recorder.opener()).error(), "Invalid invitation.");
  recorder.fails = true;
  // When compose fails, the opener's message is replaced, while the privacy page passes the
  // opener's own message through.
  EXPECT_EQ(mail::companion_invite_compose(main_page, url, recorder.opener()).error(),
            "Could not open your email app. Use Copy invitation instead.");
  EXPECT_EQ(mail::email_open_privacy(main_page, recorder.opener()).error(), "Could not open browser");
  recorder.fails = false;
  ASSERT_TRUE(mail::email_open_privacy(main_page, recorder.opener()));
  EXPECT_EQ(recorder.opened.back(), mail::privacy_page);
  // Only two opens succeeded: the invitation and the privacy page.
  EXPECT_EQ(recorder.opened.size(), 2u);
}

TEST(Invitation, TheCaseGuardComesFirst) {
  Recorder recorder;
  const framework::Caller presentation{"presentation", "brevimark://localhost/index.html", ""};
  const framework::Caller other{"main", "https://example.com/", ""};
  // The caller check comes before URL validation, so even an invalid URL gets caller_refused, from
  // the presentation window and from a foreign origin alike.
  for (const auto& caller : {presentation, other}) {
    EXPECT_EQ(mail::companion_invite_compose(caller, "not an invitation", recorder.opener()).error(),
              framework::caller_refused);
    EXPECT_EQ(mail::email_open_privacy(caller, recorder.opener()).error(), framework::caller_refused);
  }
  EXPECT_TRUE(recorder.opened.empty());
}

TEST(Invitation, AnOpenerThatCannotStartIsReported) {
  // A program that cannot start is reported as an error, while one that exits with status 0 counts
  // as success.
  EXPECT_EQ(platform::open_external_url_with("/nonexistent/opener", prefix).error(), "Could not open browser");
  EXPECT_TRUE(platform::open_external_url_with("/bin/true", prefix));
}

}  // namespace
