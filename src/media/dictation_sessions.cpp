#include "media/dictation_sessions.hpp"

#include <chrono>
#include <thread>

#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/pipes.hpp"

namespace dictation {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// How often a reader looks whether a helper that closed its output has ended.
constexpr milliseconds exit_look{10};
// How often a reader looks, while it reads, whether the helper has ended.
constexpr milliseconds output_look{100};

void send(const Emit& emit, const Json& payload) {
  try {
    emit(payload);
  } catch (...) {
    // A failure to send is not the session's.
  }
}

Json closing_event(std::string_view kind, const std::string& session) {
  Json event;
  event["kind"] = kind;
  event["session"] = session;
  return event;
}

// Whether `child` still holds the helper of this serial; false also for a
// poisoned lock.
bool still_ours(Child& child, std::uint64_t serial) {
  auto access = child.lock();
  if (!access) return false;
  const auto& slot = **access;
  return slot && slot->serial == serial;
}

// Whether the helper of this serial has ended, seen without reaping it (the
// reader reaps it under the lock); nothing once `child` no longer holds it.
// A look that fails counts as an end: the exit wait then reports it.
std::optional<bool> helper_ended(Child& child, std::uint64_t serial) {
  auto access = child.lock();
  if (!access) return std::nullopt;
  const auto& slot = **access;
  if (!slot || slot->serial != serial) return std::nullopt;
  auto ended = slot->process.ended();
  return !ended || *ended;
}

struct Reader {
  std::shared_ptr<Child> child;
  std::uint64_t serial;
  std::string session;
  base::UniqueFd output;
  Emit emit;
  std::size_t line_cap;
  milliseconds exit_wait;
  milliseconds drain_wait;

  void operator()() {
    bool warned = false;
    // One byte over the cap may be the carriage return the line drops.
    platform::LineReader lines(output.get(), line_cap + 1);
    // A child the helper started may hold the output open, even write to
    // it, after the helper has gone: from the helper's end, what is left is
    // read for drain_wait. The looks go on while lines keep coming.
    std::optional<platform::Deadline> drained;
    auto look = std::chrono::steady_clock::now() + output_look;
    for (;;) {
      auto next = lines.next(drained.value_or(look));
      if (!next || next->kind == platform::LineReader::Kind::end) break;
      const auto now = std::chrono::steady_clock::now();
      if (!drained && now >= look) {
        auto ended = helper_ended(*child, serial);
        if (!ended) return;  // a stop or shutdown took the helper
        if (*ended) drained = now + drain_wait;
        look = now + output_look;
      }
      if (next->kind == platform::LineReader::Kind::timed_out) {
        if (drained && now >= *drained) break;
        continue;
      }
      if (next->kind == platform::LineReader::Kind::too_long) continue;
      std::string& line = next->text;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > line_cap) continue;
      if (base::lossy_utf8(line) != line) break;
      if (!base::json_depth_within(line)) continue;  // nothing recursive runs on a deeper line
      Json message = Json::parse(line, nullptr, false);
      if (message.is_discarded()) continue;
      if (message.is_null()) message = Json::object();
      if (!message.is_object()) continue;
      if (!still_ours(*child, serial)) return;
      if (auto kind = message.find("kind"); kind != message.end() && kind->is_string()) {
        const auto& text = kind->get_ref<const std::string&>();
        if (text == "warning" || text == "error") warned = true;
      }
      message["session"] = session;
      send(emit, message);
    }
    output.reset();

    // The helper's end is awaited in short looks that never wait under the
    // lock, which dictation_stop takes on the UI thread; one that runs on
    // past the bound is killed. A stop or shutdown may take it meanwhile.
    // Reaping or killing the helper ends its process group too.
    const auto deadline = std::chrono::steady_clock::now() + exit_wait;
    for (;;) {
      {
        auto access = child->lock();
        if (!access) return;
        auto& slot = **access;
        if (!slot || slot->serial != serial) return;
        auto ended = slot->process.try_wait();
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (!ended || ended->has_value() || late) {
          Running running = std::move(*slot);
          slot.reset();
          // Killed first, so the wait is only for the reaping.
          const bool exited = ended && ended->has_value();
          if (!exited) (void)running.process.kill();
          base::Result<platform::ExitStatus> status = exited ? base::Result<platform::ExitStatus>(**ended)
                                                             : running.process.wait();
          running.process.input().reset();
          if (!ended) status = base::fail(ended.error());
          // The closing events go out under the lock, so a next session's
          // helper is stored only after them.
          if (!warned && !(status && status->success())) {
            Json warning = closing_event("warning", session);
            warning["text"] = stopped_unexpectedly;
            send(emit, warning);
          }
          send(emit, closing_event("ended", session));
          return;
        }
      }
      std::this_thread::sleep_for(exit_look);
    }
  }
};

struct Watchdog {
  std::shared_ptr<Child> child;
  std::uint64_t serial;
  int looks;
  milliseconds interval;

  void operator()() const {
    for (int i = 0; i < looks; ++i) {
      std::this_thread::sleep_for(interval);
      if (!still_ours(*child, serial)) return;
    }
    auto access = child->lock();
    if (!access) return;
    auto& slot = **access;
    if (slot && slot->serial == serial) (void)slot->process.kill();
  }
};

}  // namespace

base::Status dictation_start(DictationState& state, const Emit& emit, const std::string& session,
                             std::optional<std::uint32_t> device, const std::optional<std::string>& device_name) {
  if (session.empty() || session.size() > max_session_bytes) return base::fail(std::string(invalid_session));
  if (device_name && device_name->size() > max_device_name_bytes)
    return base::fail(std::string(invalid_device_name));
  const std::uint64_t mine = state.generation->fetch_add(1) + 1;

  auto options = worker(state.settings);
  if (!options) return base::fail(options.error());

  auto access = state.child->lock();
  if (!access) return base::fail(std::string(lock_unavailable));
  auto& slot = **access;
  if (state.generation->load() != mine) return base::fail(std::string(request_canceled));
  if (slot) return base::fail(std::string(still_finishing));
  if (device) {
    options->arguments = {"--device", std::to_string(*device), "--device-name", device_name.value_or("")};
  }
  auto started = platform::spawn(*options);
  if (!started) return base::fail(started.error());
  if (!started->output()) return base::fail(std::string(output_unavailable));  // the helper is killed and reaped
  base::UniqueFd output = std::move(started->output());
  slot = Running{std::move(*started), mine};

  // Started while the lock is held, so a thread that cannot start leaves
  // no helper behind.
  try {
    std::thread(Reader{state.child, mine, session, std::move(output), emit, state.settings.line_cap,
                       state.settings.exit_wait, state.settings.drain_wait})
        .detach();
  } catch (const std::exception& e) {
    slot.reset();
    return base::fail(e.what());
  }
  return {};
}

base::Status dictation_stop(DictationState& state, bool force) {
  state.generation->fetch_add(1);
  if (force) {
    shutdown(state);
    return {};
  }
  auto access = state.child->lock();
  if (!access) return base::fail(std::string(lock_unavailable));
  auto& slot = **access;
  if (!slot) return {};
  Running& running = *slot;
  if (running.process.input()) {
    base::UniqueFd input = std::move(running.process.input());
    if (auto written = base::write_all(input.get(), "stop\n", 5); !written) return base::fail(written.error());
  }
  try {
    std::thread(Watchdog{state.child, running.serial, state.settings.watchdog_looks, state.settings.watchdog_interval})
        .detach();
  } catch (...) {
    // Without a watchdog nothing would bound the helper's finish.
    (void)running.process.kill();
  }
  return {};
}

void shutdown(DictationState& state) noexcept {
  state.generation->fetch_add(1);
  auto access = state.child->lock();
  if (!access) return;
  auto& slot = **access;
  std::optional<Running> taken = std::move(slot);
  slot.reset();
  if (!taken) return;
  (void)taken->process.kill();
  (void)taken->process.wait();
  taken->process.input().reset();
}

}  // namespace dictation
