/*
 * Finds the installed speech helper and runs it once to list microphones. worker checks the speech
 * component, walks from the executable's folder up to its parent, joins the helper's relative path
 * and returns a fresh command. dictation_devices adds "--devices", spawns the helper, then reads
 * its output and waits for its exit against one shared deadline. On any failure or timeout it
 * kills and reaps the helper. parse_devices then turns the output into devices.
 */
#include "media/dictation_devices.hpp"

#include <algorithm>
#include <limits>

#include "base/json_strict.hpp"
#include "platform/helpers.hpp"
#include "platform/pipes.hpp"

namespace dictation {
namespace fs = std::filesystem;

Settings installed_settings(std::function<base::Status()> check_component) {
  Settings settings;
  settings.executable = [] { return platform::executable_path(); };
  settings.check_component = std::move(check_component);
  return settings;
}

// ordered_json keeps id before name in the output.
nlohmann::ordered_json to_json(const SpeechDevice& device) {
  nlohmann::ordered_json out;
  out["id"] = device.id;
  out["name"] = device.name;
  return out;
}

base::Result<platform::SpawnOptions> worker(const Settings& settings) {
  if (!settings.check_component) return base::fail("Speech component check unavailable");
  if (auto checked = settings.check_component(); !checked) return base::fail(checked.error());
  // An unset executable function falls back to the real executable path.
  auto executable = settings.executable ? settings.executable() : platform::executable_path();
  if (!executable) return base::fail(executable.error());
  // The executable's folder and that folder's parent (the bundle's contents).
  const fs::path folder = executable->parent_path();
  // A root or empty folder has no parent that could hold the bundle: executable /X gives folder /,
  // which yields missing_bundle.
  if (folder.empty() || !folder.has_relative_path()) return base::fail(std::string(missing_bundle));
  const fs::path contents = folder.parent_path();
  if (contents.empty()) return base::fail(std::string(missing_bundle));

  const fs::path helper = contents / helper_path;
  std::error_code error;
  // A lookup error counts as not installed, the same as a missing or non-regular file.
  if (!fs::is_regular_file(helper, error)) return base::fail(std::string(not_installed));

  platform::SpawnOptions options;
  options.program = helper;
  options.working_directory = helper.parent_path();
  options.input = platform::Stdio::pipe;
  options.output = platform::Stdio::pipe;
  options.error = platform::Stdio::null;
  options.own_group = true;
  return options;
}

namespace {

// The kill and wait results are ignored; the wait reaps the helper so it is not left unreaped.
base::Result<std::vector<SpeechDevice>> kill_with(platform::Process& process, std::string_view message) {
  (void)process.kill();
  (void)process.wait();
  return base::fail(std::string(message));
}

}  // namespace

base::Result<std::vector<SpeechDevice>> dictation_devices(const Settings& settings) {
  auto options = worker(settings);
  if (!options) return base::fail(options.error());
  options->arguments = {"--devices"};
  auto started = platform::spawn(*options);
  if (!started) return base::fail(started.error());
  platform::Process& process = *started;
  // One deadline bounds both the read and the exit wait.
  const auto deadline = std::chrono::steady_clock::now() + settings.list_limit;

  // The output is read while the helper runs: a list larger than the
  // pipe's buffer would otherwise hold it until the time limit.
  auto read = platform::read_to_end(process.output().get(), settings.list_cap, deadline);
  if (!read) return kill_with(process, read.error());
  if (read->timed_out) return kill_with(process, list_timed_out);
  // This is what the read left of the limit, floored at zero; a helper that has not ended by then
  // is killed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = process.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) return kill_with(process, status.error());
  if (!*status) return kill_with(process, list_timed_out);

  // A failed exit is reported before overflow, so a truncated list from a failing helper reads as
  // unavailable.
  if (!(*status)->success()) return base::fail(std::string(list_unavailable));
  if (read->overflow) return base::fail(std::string(list_invalid));
  return parse_devices(read->bytes);
}

base::Result<std::vector<SpeechDevice>> parse_devices(std::string_view output) {
  auto invalid = [] { return base::fail(std::string(list_invalid)); };
  auto parsed = base::parse_json_strict(output);
  if (!parsed || !parsed->is_array()) return invalid();
  std::vector<SpeechDevice> devices;
  devices.reserve(parsed->size());
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return invalid();
    auto id = entry.find("id");
    auto name = entry.find("name");
    if (id == entry.end() || name == entry.end() || !name->is_string()) return invalid();
    auto number = base::json_u64(*id);
    // Ids must fit in 32 bits: 4294967295 passes, while 4294967296 makes the whole list invalid.
    // One bad entry rejects every entry, and an empty array gives no devices.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return invalid();
    devices.push_back(SpeechDevice{static_cast<std::uint32_t>(*number), name->get<std::string>()});
  }
  return devices;
}

}  // namespace dictation
