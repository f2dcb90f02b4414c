#include "media/dictation_devices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "app/release_integrity.hpp"
#include "base/json_strict.hpp"
#include "platform/helpers.hpp"

namespace dictation {
namespace fs = std::filesystem;

Settings default_settings() {
  Settings settings;
  settings.executable = [] { return platform::executable_path(); };
  settings.check_component = [] { return release_integrity::verify_component("speech"); };
  return settings;
}

nlohmann::ordered_json to_json(const SpeechDevice& device) {
  nlohmann::ordered_json out;
  out["id"] = device.id;
  out["name"] = device.name;
  return out;
}

base::Result<platform::SpawnOptions> worker(const Settings& settings) {
  if (settings.check_component) {
    if (auto checked = settings.check_component(); !checked) return base::fail(checked.error());
  }
  auto executable = settings.executable ? settings.executable() : platform::executable_path();
  if (!executable) return base::fail(executable.error());
  // The executable's folder and that folder's parent (the bundle's contents).
  const fs::path folder = executable->parent_path();
  if (folder.empty() || !folder.has_relative_path()) return base::fail(std::string(missing_bundle));
  const fs::path contents = folder.parent_path();
  if (contents.empty()) return base::fail(std::string(missing_bundle));

  const fs::path helper = contents / helper_path;
  std::error_code error;
  if (!fs::is_regular_file(helper, error)) return base::fail(std::string(not_installed));

  platform::SpawnOptions options;
  options.program = helper;
  options.working_directory = helper.parent_path();
  options.input = platform::Stdio::pipe;
  options.output = platform::Stdio::pipe;
  options.error = platform::Stdio::null;
  return options;
}

namespace {

enum class Drain { open, ended, failed };

// Reads what the pipe holds now into `out`, at most up to one byte past
// `cap`, without waiting.
Drain read_available(int fd, std::string& out, std::size_t cap) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > cap) return Drain::open;
      continue;
    }
    if (n == 0) return Drain::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::open;
    return Drain::failed;
  }
}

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
  const auto begin = std::chrono::steady_clock::now();

  // The output is read while the helper runs: a list larger than the
  // pipe's buffer would otherwise hold it until the time limit.
  const int out = process.output().get();
  if (out < 0) return kill_with(process, list_unavailable);
  if (::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK) != 0) {
    auto message = base::last_os_error();
    return kill_with(process, message);
  }
  std::string output;
  bool ended = false;
  for (;;) {
    auto status = process.try_wait();
    if (!status) return kill_with(process, status.error());
    if (*status) break;
    if (std::chrono::steady_clock::now() - begin >= settings.list_limit) return kill_with(process, list_timed_out);
    if (ended) {
      std::this_thread::sleep_for(settings.list_poll);
      continue;
    }
    pollfd watch{out, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(settings.list_poll.count()));
    if (ready < 0 && errno != EINTR) {
      auto message = base::last_os_error();
      return kill_with(process, message);
    }
    if (ready <= 0) continue;
    Drain drained = read_available(out, output, settings.list_cap);
    if (drained == Drain::failed) {
      auto message = base::last_os_error();
      return kill_with(process, message);
    }
    if (output.size() > settings.list_cap) return kill_with(process, list_invalid);
    ended = drained == Drain::ended;
  }

  // Nothing is ever written to its input. What it wrote before exiting is
  // in the pipe now; a descendant holding the pipe open is not waited for.
  process.input().reset();
  if (!ended && read_available(out, output, settings.list_cap) == Drain::failed) return base::fail(base::last_os_error());
  process.output().reset();
  if (!process.exit_status() || !process.exit_status()->success()) return base::fail(std::string(list_unavailable));
  if (output.size() > settings.list_cap) return base::fail(std::string(list_invalid));
  return parse_devices(output);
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
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return invalid();
    devices.push_back(SpeechDevice{static_cast<std::uint32_t>(*number), name->get<std::string>()});
  }
  return devices;
}

}  // namespace dictation
