// Dictation sessions: one speech helper at a time, its JSON lines forwarded
// to every window as "scribeloom-dictation" events carrying the page's
// session identifier.
//
// Two things keep sessions apart. The generation counter cancels a start
// that a later start, a stop or a shutdown overtook before it took the
// `child` lock. Each stored helper carries the generation of its start as
// its serial; an output reader forwards a line only while `child` holds its
// own serial, so after a forced stop or a shutdown, or once a later session
// runs, it drops what it reads (a pid could be reused, a serial never is).
//
// A session that ends by itself or by a graceful stop closes with the
// unexpected-stop warning when due and then "ended"; a forced stop and a
// shutdown close it silently. The reader never waits unbounded: not for
// the helper's exit, nor for the end of its output once the helper has
// ended (a child the helper started may hold it open), so shutdown on the
// UI thread stays prompt and a next session can start. The helper leads a
// process group of its own, ended with it, so nothing it started lives on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "media/dictation_devices.hpp"
#include "platform/process.hpp"

namespace dictation {

inline constexpr std::string_view event_name = "scribeloom-dictation";
inline constexpr std::string_view invalid_session = "Invalid speech session";
inline constexpr std::string_view invalid_device_name = "Invalid microphone name";
inline constexpr std::string_view lock_unavailable = "Dictation lock unavailable";
inline constexpr std::string_view request_canceled = "Recording request canceled.";
inline constexpr std::string_view still_finishing = "Dictation is still finishing. Wait before starting again.";
inline constexpr std::string_view output_unavailable = "Dictation output unavailable";
inline constexpr std::string_view stopped_unexpectedly =
    "Recording stopped unexpectedly. Captured text is retained; review or repeat the last sentence.";

inline constexpr std::size_t max_session_bytes = 80;
inline constexpr std::size_t max_device_name_bytes = 512;

// Sends one event payload to every window; failures are the sender's.
using Emit = std::function<void(const nlohmann::ordered_json& payload)>;

// The helper of the current session: its process with the pipe to its
// input until a graceful stop takes it (the output pipe is the reader's),
// and the generation of the start that stored it.
struct Running {
  platform::Process process;
  std::uint64_t serial = 0;
};

using Child = base::Guarded<std::optional<Running>>;

struct DictationState {
  explicit DictationState(Settings settings) : settings(std::move(settings)) {}

  const Settings settings;
  // Shared with each session's reader and each stop's watchdog.
  std::shared_ptr<Child> child = std::make_shared<Child>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Starts a session (blocking: prepares the command and starts the helper).
// `device` adds "--device", its decimal, "--device-name" and the name (or
// an empty argument); a name without a device adds nothing.
base::Status dictation_start(DictationState& state, const Emit& emit, const std::string& session,
                             std::optional<std::uint32_t> device, const std::optional<std::string>& device_name);

// Graceful: "stop\n" to the helper, its input closed, and a watchdog that
// kills it if it still runs after the looks. Forced: `shutdown`.
base::Status dictation_stop(DictationState& state, bool force);

// Ends any session at once: kills and reaps the helper, sends nothing.
// Never fails; returns promptly.
void shutdown(DictationState& state) noexcept;

}  // namespace dictation
