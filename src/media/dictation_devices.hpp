// Dictation runs through the speech helper, a separate program in the
// installed bundle at "Helpers/ScribeloomSpeech.app/Contents/MacOS/
// ScribeloomSpeech" above the executable's folder. `worker` checks the speech
// component, finds the helper and prepares its command (no arguments, its
// own folder as working folder, standard input and output piped, standard
// error to the null device, the environment unchanged, in a process group
// of its own that ends with it); the microphone
// listing and every dictation session start it from that command.
//
// The listing runs the helper once with "--devices" and reads its output
// while it runs, up to a cap, so a long list never blocks it on a full pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace dictation {

inline constexpr std::string_view helper_path = "Helpers/ScribeloomSpeech.app/Contents/MacOS/ScribeloomSpeech";

inline constexpr std::string_view missing_bundle = "Missing application bundle";
inline constexpr std::string_view not_installed =
    "Local speech recognition is not installed. Repair the Brevimark Pro installation.";
inline constexpr std::string_view list_timed_out = "Microphone list timed out. Try again.";
inline constexpr std::string_view list_unavailable = "Microphone list unavailable.";
inline constexpr std::string_view list_invalid = "Microphone list was invalid.";

// Where the helper is and how long dictation waits for it. Tests shorten
// the limits and point the executable at a bundle of their own.
struct Settings {
  // The running executable's path; the helper lies above its folder.
  std::function<base::Result<std::filesystem::path>()> executable;
  // The speech component's check, from the shell; its message is passed on
  // unchanged. Without one nothing starts.
  std::function<base::Status()> check_component;

  // A listing still running after this long is killed (16 s: more than 15
  // whole seconds).
  std::chrono::milliseconds list_limit{16'000};
  std::size_t list_cap = 1 << 20;

  // After a graceful stop: this many looks, this far apart, then a kill.
  int watchdog_looks = 600;
  std::chrono::milliseconds watchdog_interval{100};
  // After a session's output ends: how long its exit is waited for before
  // the helper is killed.
  std::chrono::milliseconds exit_wait{2'000};
  // Once the helper has ended: how long what is left of its output is
  // still read (a child the helper started may hold the output open).
  std::chrono::milliseconds drain_wait{1'000};
  // A longer output line is skipped.
  std::size_t line_cap = 1 << 20;
};

// The installed program's settings: /proc/self/exe, the given component
// check and the real limits.
Settings installed_settings(std::function<base::Status()> check_component);

struct SpeechDevice {
  std::uint32_t id = 0;
  std::string name;
};

nlohmann::ordered_json to_json(const SpeechDevice& device);

// The helper's command, without arguments; a fresh one on every call.
base::Result<platform::SpawnOptions> worker(const Settings& settings);

// Runs the helper with "--devices" (blocking, up to the list limit).
base::Result<std::vector<SpeechDevice>> dictation_devices(const Settings& settings);

// The helper's listing: one JSON array of {"id", "name"} objects, white
// space around it allowed; other keys are dropped. list_invalid otherwise.
base::Result<std::vector<SpeechDevice>> parse_devices(std::string_view output);

}  // namespace dictation
