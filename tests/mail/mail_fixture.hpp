// A runtime folder whose "node" runs the stand-in mail helper
// (tests/fixtures/mail_helper.sh) in a chosen mode, with the helper script
// in place, and what the stand-in leaves behind: its runs, the request it
// received and the reply it will give.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mail/helper.hpp"
#include "platform/helpers.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class MailRuntime {
 public:
  explicit MailRuntime(const std::string& mode = "reply") {
    platform::ignore_sigpipe();  // as the program does at start
    std::filesystem::create_directories(root() / "mail-native");
    write_file(root() / "mail-native" / "helper.mjs", "// stand-in\n");
    set_mode(mode);
  }

  const std::filesystem::path& root() const { return temp_.path(); }

  void set_mode(const std::string& mode) {
    const auto fixture = std::filesystem::path(std::getenv("BREVIMARK_SOURCE_DIR")) / "tests/fixtures/mail_helper.sh";
    write_file(root() / "node", "#!/bin/sh\nexec /bin/sh '" + fixture.string() + "' '" + mode + "' \"$@\"\n");
    std::filesystem::permissions(root() / "node", std::filesystem::perms::owner_all);
  }
  void reply(const std::string& text) const { write_file(root() / "reply", text); }

  int runs() const {
    std::error_code error;
    if (!std::filesystem::exists(root() / "runs", error)) return 0;
    return std::stoi(read_file(root() / "runs"));
  }
  std::string request() const { return read_file(root() / "request"); }

  // The launch the host uses, over this folder, with the installation check passed.
  mail::HelperLaunch launch() const {
    mail::HelperLaunch launch;
    launch.runtime_root = [root = root()]() -> base::Result<std::filesystem::path> { return root; };
    launch.verify = [](const std::filesystem::path&) -> base::Status { return {}; };
    return launch;
  }

 private:
  TempDir temp_;
};

}  // namespace test_support
