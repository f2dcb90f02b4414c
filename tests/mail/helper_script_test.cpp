// The shipped mail helper, run by the real script runtime from the built
// program's runtime folder, through the real installation check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/release_integrity.hpp"
#include "mail/helper.hpp"
#include "platform/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

mail::HelperLaunch bundled() {
  // The real installation check, as the shell hands it in.
  mail::HelperLaunch launch([](const fs::path& root) { return release_integrity::verify_installed(root); });
  launch.runtime_root = [] {
    return base::Result<fs::path>(fs::path(std::getenv("BREVIMARK_BUNDLE_DIR")) / "Resources/BrevimarkRuntime");
  };
  return launch;
}

TEST(MailHelperScript, RefusesEveryActionWithASentence) {
  platform::ignore_sigpipe();
  // The runtime must not see this: it would stop it from starting.
  ::setenv("NODE_OPTIONS", "--require /nonexistent/module.js", 1);
  const json config = {{"clientId", ""}, {"clientSecret", ""}};
  const std::pair<json, std::string> table[] = {
      {{{"action", "connect"}, {"config", config}, {"provider", "gmail"}},
       "Connecting an email account is not available in this build. Install a release that includes email sign-in."},
      {{{"action", "send"}, {"config", config}, {"id", "x"}, {"message", {{"a", std::string(1 << 20, 'm')}}},
        {"provider", "outlook"}, {"tokens", {{"email", "a@example.com"}}}},
       "Sending email is not available in this build. Install a release that includes email sign-in."},
      {{{"action", "other"}, {"provider", "gmail"}}, "The email request was not understood."},
      {{{"action", "connect"}, {"provider", "Outlook"}}, "Unknown email provider."},
  };
  for (const auto& [request, message] : table) {
    auto result = mail::helper(request, bundled());
    ASSERT_FALSE(result) << request.dump().substr(0, 80);
    EXPECT_EQ(result.error(), message);
  }
  ::unsetenv("NODE_OPTIONS");
}

}  // namespace
