/*
 * Runs the mail helper as a fresh child node process for one request and reply, and turns the
 * reply into a result. helper() makes the request's compact JSON text and hands it to helper_text.
 * helper_text resolves the runtime folder, runs the installation check and confirms the script is
 * a regular file before it spawns node with piped input and output. It then exchanges the request
 * for a bounded reply, waits for the process, and interpret() maps the reply's ok, result and
 * error fields to a value or a refusal.
 */
#include "mail/helper.hpp"

#include <sys/stat.h>

#include <utility>

#include "base/compact_json.hpp"
#include "base/json_strict.hpp"
#include "platform/helpers.hpp"
#include "platform/pipes.hpp"
#include "platform/process.hpp"

namespace mail {
namespace {

namespace fs = std::filesystem;

bool regular_file(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link that points to a regular file passes.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Nesting deeper than this is refused before parsing: copying and writing a
// value recurse once per level, and the reply alone could hold 131,072.
constexpr std::size_t max_nesting = 128;

base::Result<nlohmann::json> interpret(const std::string& reply) {
  // Depth is checked on the raw text first; parsing with exceptions off marks text that is not
  // JSON as discarded.
  if (!base::json_depth_within(reply, max_nesting)) return base::fail(std::string(no_confirmation));
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return base::fail(std::string(no_confirmation));
  if (parsed.is_object()) {
    auto ok = parsed.find("ok");
    if (ok != parsed.end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = parsed.find("result");
      // ok must be the boolean true. When it is, a missing "result" gives null; otherwise a string
      // "error" is returned as the refusal text, and anything else becomes operation_failed.
      return result == parsed.end() ? nlohmann::json() : std::move(*result);
    }
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string()) return base::fail(error->get<std::string>());
  }
  return base::fail(std::string(operation_failed));
}

}  // namespace

// verify is left empty here, and helper_text refuses to start anything without it.
HelperLaunch::HelperLaunch() : runtime_root(platform::runtime_root) {}

HelperLaunch::HelperLaunch(InstallationCheck check) : HelperLaunch() { verify = std::move(check); }

base::Result<nlohmann::json> helper(const nlohmann::json& request, const HelperLaunch& launch) {
  return helper_text(base::compact_json(request), launch);
}

base::Result<nlohmann::json> helper_text(const base::Result<std::string>& request_text, const HelperLaunch& launch) {
  auto root = launch.runtime_root();
  if (!root) return base::fail(std::move(root.error()));
  // Never start an unchecked installation's helper.
  if (!launch.verify) return base::fail(std::string(helper_not_started));
  if (auto installed = launch.verify(*root); !installed) return base::fail(std::move(installed.error()));
  const fs::path script = *root / helper_script;
  if (!regular_file(script)) return base::fail(std::string(helper_missing));

  platform::SpawnOptions options;
  options.program = *root / "node";
  options.arguments = {script.string()};
  options.working_directory = *root;
  // These two are removed so inherited settings cannot change what node loads or how it runs.
  options.unset_environment = {"NODE_OPTIONS", "NODE_PATH"};
  options.input = platform::Stdio::pipe;
  options.output = platform::Stdio::pipe;
  options.error = platform::Stdio::null;
  auto process = platform::spawn(options);
  if (!process) return base::fail(std::string(helper_not_started));

  // Dropping the process on an early return kills and reaps it.
  if (!request_text) return base::fail(std::string(invalid_request));

  auto exchanged =
      platform::exchange(std::move(process->input()), std::move(process->output()), *request_text, reply_limit);
  // An incomplete request is reported before any other exchange failure.
  if (exchanged && exchanged->request_incomplete) return base::fail(std::string(request_not_received));
  if (!exchanged) return base::fail(std::string(reply_interrupted));
  // The process is waited on even when the reply overflowed, so the child is reaped before the
  // refusal is returned.
  if (!process->wait()) return base::fail(std::string(reply_interrupted));
  if (exchanged->overflow) return base::fail(std::string(reply_too_large));
  return interpret(exchanged->reply);
}

}  // namespace mail
