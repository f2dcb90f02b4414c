#include "presentation/pilot_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/helpers.hpp"

namespace pilot_relay {
namespace {

using Clock = std::chrono::steady_clock;

// The service's first line: the bytes up to and including the first line
// feed, or what came before end of file, a read error, the size limit or
// the deadline. Read here with a deadline rather than by a thread of its
// own, so nothing is left blocked on a pipe that an orphan may hold open.
std::string read_first_line(base::UniqueFd output, std::chrono::milliseconds limit) {
  std::string line;
  const int flags = ::fcntl(output.get(), F_GETFL);
  if (flags < 0 || ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK) != 0) return line;
  const auto deadline = Clock::now() + limit;
  char buffer[first_line_limit];
  while (line.size() < first_line_limit) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd watch{output.get(), POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(output.get(), buffer, first_line_limit - line.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    if (auto feed = got.find('\n'); feed != std::string_view::npos) {
      line.append(got.substr(0, feed + 1));
      break;
    }
    line.append(got);
  }
  return line;  // `output` closes here: nothing reads the service's output from now on
}

base::Result<platform::Process> start_service(const Launch& launch) {
  auto root = launch.runtime_root();
  if (!root) return base::fail(root.error());
  if (!launch.verify) return base::fail(std::string(not_startable));
  if (auto verified = launch.verify(*root); !verified) return base::fail(verified.error());

  platform::SpawnOptions options;
  options.program = *root / "node";
  options.arguments = {(*root / "serve-unified.mjs").string()};
  options.working_directory = *root;
  options.unset_environment = {"NODE_OPTIONS", "NODE_PATH"};
  options.input = platform::Stdio::pipe;
  options.output = platform::Stdio::pipe;
  options.error = platform::Stdio::null;
  auto process = platform::spawn(options);
  if (!process) return base::fail(std::string(not_startable));

  std::string line = read_first_line(std::move(process->output()), launch.ready_limit);
  if (line == ready_line) return std::move(*process);

  (void)process->kill();
  (void)process->wait();
  process->input().reset();
  return base::fail(std::string(not_ready));
}

void emit(const Supervision& supervision, const char* state) {
  supervision.emit(event_name, nlohmann::json(state));
}

// True when the service has stopped, or when that cannot be told.
bool service_stopped(Relay& relay) {
  auto process = relay.process().lock();
  if (!process) return true;
  auto ended = (*process)->try_wait();
  return !ended || ended->has_value();
}

}  // namespace

Launch::Launch() : runtime_root([] { return platform::runtime_root(); }) {}

Launch::Launch(std::function<base::Status(const std::filesystem::path&)> check) : Launch() {
  verify = std::move(check);
}

Relay::Relay(platform::Process process)
    : process_(std::make_unique<base::Guarded<platform::Process>>(std::move(process))) {}

base::Result<Relay> spawn(const Launch& launch) {
  auto process = start_service(launch);
  if (!process) return base::fail(process.error());
  return Relay(std::move(*process));
}

void supervise(Relay& relay, const Supervision& supervision) {
  std::size_t attempts = 0;
  for (;;) {
    std::this_thread::sleep_for(supervision.watch_interval);
    if (!supervision.main_exists()) return;
    if (!service_stopped(relay)) continue;

    emit(supervision, "recovering");
    std::optional<platform::Process> fresh;
    while (!fresh && attempts < supervision.pauses.size()) {
      std::this_thread::sleep_for(supervision.pauses[attempts]);
      if (!supervision.main_exists()) return;
      ++attempts;
      auto started = start_service(supervision.launch);
      if (started) fresh = std::move(*started);
    }

    bool replaced = false;
    if (fresh) {
      auto held = relay.process().lock();
      if (held) {
        platform::Process& old = **held;
        // The old service normally has ended already; if its end could not
        // be asked, make sure it has, so this wait cannot hang under the lock.
        if (!old.reaped()) (void)old.kill();
        (void)old.wait();
        old = std::move(*fresh);
        replaced = true;
      }
      fresh.reset();  // not put in place: killed and reaped here
    }
    emit(supervision, replaced ? "ready" : "failed");
    if (!replaced) return;
  }
}

base::Status monitor(Relay& relay, Supervision supervision) {
  try {
    std::thread([&relay, supervision = std::move(supervision)] { supervise(relay, supervision); }).detach();
  } catch (const std::system_error&) {
    return base::fail("The connection service supervisor could not start.");
  }
  return {};
}

}  // namespace pilot_relay
