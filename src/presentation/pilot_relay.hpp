// The connection service: a script run by the script runtime in the runtime
// folder, serving the page and companion tablets on 127.0.0.1:17423. Here it
// is started, recognised as ready by its first output line, and kept alive
// for the run by a supervisor with a bounded number of restarts.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "platform/process.hpp"

namespace pilot_relay {

inline constexpr std::string_view event_name = "brevimark:connection-service";
inline constexpr std::string_view ready_line = "unified-ready\n";
// The longest first line read; a longer one is not the readiness line.
inline constexpr std::size_t first_line_limit = 8192;

inline constexpr std::string_view not_startable =
    "Repair the installation. Its connection service could not start.";
inline constexpr std::string_view not_ready =
    "The connection service could not start on port 17423. Close any other public instance, then "
    "try again.";

// How one service start is made. The defaults are the installed program's
// runtime folder (platform::runtime_root) and 12 s; the installation check
// is handed in by the shell (release_integrity::verify_installed), and a
// launch without one starts nothing.
struct Launch {
  std::function<base::Result<std::filesystem::path>()> runtime_root;
  std::function<base::Status(const std::filesystem::path&)> verify;
  std::chrono::milliseconds ready_limit{12000};
  Launch();
  explicit Launch(std::function<base::Status(const std::filesystem::path&)> check);
};

// The running service (managed state). Holds the process: its pid, its exit
// status once known and the writing end of its standard input, which stays
// open, unwritten, for the life of the service. Dropping it kills and reaps
// the process; the registered one is never dropped on a normal exit, and
// the service ends on its own when our end of its input closes with us.
class Relay {
 public:
  explicit Relay(platform::Process process);
  Relay(Relay&&) noexcept = default;
  Relay& operator=(Relay&&) noexcept = default;

  base::Guarded<platform::Process>& process() { return *process_; }

 private:
  std::unique_ptr<base::Guarded<platform::Process>> process_;
};

// Starts one service: runtime folder, installation check (its message
// unchanged, nothing started on failure), then "<root>/node
// <root>/serve-unified.mjs" in the runtime folder without NODE_OPTIONS and
// NODE_PATH, input and output piped, errors discarded. Ready only when the
// first line is exactly "unified-ready\n" within the limit; otherwise the
// process is killed and reaped and the port message returned.
base::Result<Relay> spawn(const Launch& launch);

// What the supervisor needs of the application.
struct Supervision {
  std::function<bool()> main_exists;
  // Emits to every window; the payload is a JSON string: "recovering",
  // "ready" or "failed".
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::chrono::milliseconds watch_interval{300};
  // The pause before restart attempt n is pauses[n - 1]; no more attempts
  // than pauses are made in a run.
  std::array<std::chrono::milliseconds, 3> pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(3)};
  Launch launch;
};

// The supervision loop: watches the service, restarts a stopped one and
// reports each stop as "recovering" followed by "ready" or "failed".
// Returns when window `main` is gone (without an event) or after "failed".
void supervise(Relay& relay, const Supervision& supervision);

// Runs supervise on a detached thread and returns at once; the relay must
// outlive the thread (the registered state lives for the whole run). Fails
// only when the thread cannot be created.
base::Status monitor(Relay& relay, Supervision supervision);

}  // namespace pilot_relay
