// The mail helper: "<runtime>/node <runtime>/mail-native/helper.mjs", run in
// the runtime folder without NODE_OPTIONS and NODE_PATH, one fresh process
// per call. It gets one compact JSON request on standard input followed by
// its end, and writes one JSON reply {"ok", "result", "error"} to standard
// output; standard error is discarded and its exit status means nothing.
// The installation check runs before every start. The request is written
// while the reply is read, so a helper that answers early cannot stall us,
// and at most `reply_limit` + 1 bytes of the reply are kept. There is no
// time-out: callers run it on the blocking pool under the Mail lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace mail {

inline constexpr std::string_view helper_script = "mail-native/helper.mjs";
inline constexpr std::size_t reply_limit = 262144;

inline constexpr std::string_view helper_missing = "Email service is missing from this build.";
inline constexpr std::string_view helper_not_started = "Could not start the email service";
inline constexpr std::string_view invalid_request = "Invalid email request";
inline constexpr std::string_view request_not_received = "Email service could not receive the request.";
inline constexpr std::string_view reply_interrupted =
    "Email confirmation was interrupted. Check Sent mail before retrying.";
inline constexpr std::string_view reply_too_large = "Invalid email service response";
inline constexpr std::string_view no_confirmation =
    "Email service returned no confirmation. Check Sent mail before retrying.";
inline constexpr std::string_view operation_failed = "Email operation failed.";

// The installation check run on the runtime folder before every start.
using InstallationCheck = std::function<base::Status(const std::filesystem::path&)>;

// Where the helper lives and how it is checked. The runtime folder defaults
// to the installed program's (platform::runtime_root); the installation
// check is handed in by the shell (release_integrity::verify_installed), and
// a launch without one starts nothing.
struct HelperLaunch {
  std::function<base::Result<std::filesystem::path>()> runtime_root;
  InstallationCheck verify;
  HelperLaunch();
  explicit HelperLaunch(InstallationCheck check);
};

// One exchange: the reply's "result" (null when absent) when "ok" is true;
// else its "error" text, or operation_failed. Blocks until the helper ends.
base::Result<nlohmann::json> helper(const nlohmann::json& request, const HelperLaunch& launch);
// The same over the request's compact JSON text, made by the caller; a text
// that could not be made is invalid_request, answered where helper() would.
base::Result<nlohmann::json> helper_text(const base::Result<std::string>& request_text, const HelperLaunch& launch);

}  // namespace mail
