#include "presentation/streamdeck_bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "platform/app_paths.hpp"
#include "platform/helpers.hpp"
#include "presentation/streamdeck_discovery.hpp"

namespace streamdeck {
namespace {

std::atomic<StopRemovalHook> stop_removal_hook{nullptr};

// Equal lengths are compared without an early exit.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Called with `mutex` held. The bridge's discovery file is left to
// settle_discovery, which removes it once no turning on is at work.
void turn_off(Inner& inner) {
  inner.token.clear();
  inner.pending.reset();  // a waiting request ends at once, not acknowledged
  inner.view = View{};
  inner.shutdown_tx.reset();  // closing the sender stops the server
  if (inner.discovery_path) inner.stale_discovery = std::exchange(inner.discovery_path, std::nullopt);
}

// Removes a turned-off bridge's discovery file unless it is the running
// bridge's again (the same name, written anew). Files are written and
// removed only under `switching`, which this only tries, so a stop never
// waits for a turning on's file work; whoever holds it calls this again
// once it lets go, and so sees to a file left meanwhile.
void settle_discovery(Shared& shared) {
  for (;;) {
    {
      std::unique_lock switching(shared.switching, std::try_to_lock);
      if (!switching) return;
      std::optional<std::filesystem::path> stale;
      {
        std::lock_guard lock(shared.mutex);
        stale = std::exchange(shared.inner.stale_discovery, std::nullopt);
        if (stale == shared.inner.discovery_path) stale.reset();
      }
      std::error_code ignored;
      if (stale) std::filesystem::remove(*stale, ignored);
    }
    std::lock_guard lock(shared.mutex);
    if (!shared.inner.stale_discovery) return;
  }
}

// Makes the socket and the discovery file under `switching` only: the
// page's commands wait on `mutex`, which is held just to read and record.
base::Result<Status> turn_on(DeckState& state, Emitter emit) {
  auto& shared = *state.shared;
  std::lock_guard switching(shared.switching);
  std::uint64_t stops = 0;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.inner.token.empty()) return Status{true};
    stops = shared.inner.stops;
  }

  auto token = new_token();
  if (!token) return base::fail(token.error());
  auto listener = framework::listen_on_loopback();  // 127.0.0.1 only, a port from the system, non-blocking
  if (!listener) return base::fail(listener.error());
  auto data = platform::app_data_dir();
  if (!data) return base::fail(data.error());
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return base::fail(base::last_os_error());
  base::UniqueFd stop_rx(stop[0]), stop_tx(stop[1]);

  // publish() creates the folder and refuses one that is a link.
  auto path = *data / "streamdeck" / (std::to_string(::getpid()) + ".json");
  Json discovery = Json::object();
  discovery["port"] = listener->port;
  discovery["token"] = *token;
  discovery["version"] = 1;
  if (auto published = streamdeck_discovery::publish(path, discovery.dump()); !published)
    return base::fail(published.error());

  {
    std::lock_guard lock(shared.mutex);
    auto& inner = shared.inner;
    if (inner.stops != stops) {  // turned off meanwhile: the bridge stays off
      inner.stale_discovery = path;
      return Status{false};
    }
    inner.token = *token;
    inner.shutdown_tx = std::move(stop_tx);
    inner.discovery_path = path;
  }
  Bridge bridge{std::move(emit), *token, state.shared, listener->port};
  if (auto started = start_server(std::move(bridge), std::move(listener->fd), std::move(stop_rx)); !started) {
    std::lock_guard lock(shared.mutex);
    turn_off(shared.inner);
    return base::fail(started.error());
  }
  return Status{true};
}

Reply empty(int status) { return Reply{status, {}, {}}; }
Reply text(int status, std::string body) { return Reply{status, std::move(body), "text/plain; charset=utf-8"}; }

}  // namespace

void set_stop_removal_hook_for_testing(StopRemovalHook hook) { stop_removal_hook = hook; }

base::Result<std::string> new_token() {
  unsigned char bytes[32];
  if (auto filled = platform::fill_random(bytes, sizeof bytes); !filled) return base::fail(filled.error());
  auto token = base::base64_encode(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  while (!token.empty() && token.back() == '=') token.pop_back();
  return token;
}

base::Result<Status> deck_enable(const framework::Caller& caller, DeckState& state, Emitter emit, bool enabled) {
  if (caller.window != "main") return base::fail(std::string(use_control_window));
  if (!enabled) {
    shutdown(state);
    return Status{false};
  }
  auto turned = turn_on(state, std::move(emit));
  settle_discovery(*state.shared);
  return turned;
}

// The stop step runs on the UI thread: it never waits for a turning on's
// file work, which sees the stop and undoes itself.
void shutdown(DeckState& state) {
  {
    std::lock_guard lock(state.shared->mutex);
    ++state.shared->inner.stops;
    turn_off(state.shared->inner);
  }
  if (auto hook = stop_removal_hook.load()) hook();
  settle_discovery(*state.shared);
}

void shutdown_if_current(Shared& shared, const std::string& token) {
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.inner.token.empty() && shared.inner.token == token) turn_off(shared.inner);
  }
  settle_discovery(shared);
}

bool allowed(const Bridge& bridge, const RequestHeaders& headers) {
  if (bridge.token.empty()) return false;
  // A line that could not be read exactly might have hidden an Origin.
  if (headers.malformed()) return false;
  if (headers.has("origin")) return false;
  auto host = headers.first("host");
  if (!host || !same_secret(*host, "127.0.0.1:" + std::to_string(bridge.port))) return false;
  auto authorization = headers.first("authorization");
  if (!authorization || !same_secret(*authorization, "Bearer " + bridge.token)) return false;
  std::lock_guard lock(bridge.inner->mutex);
  return bridge.inner->inner.token == bridge.token;
}

Reply state(const Bridge& bridge, const RequestHeaders& headers) {
  if (!allowed(bridge, headers)) return empty(401);
  auto& s = *bridge.inner;
  View view;
  {
    auto now = s.clock();
    std::lock_guard lock(s.mutex);
    if (s.inner.token != bridge.token) return empty(401);
    if (s.fresh(now)) view = s.inner.view;
  }
  return Reply{200, to_json(view).dump(), "application/json"};
}

Reply command(const Bridge& bridge, const RequestHeaders& headers, const BodyReader& read_body) {
  auto type = headers.first("content-type");
  if (!type || !json_media_type(*type)) return text(415, "Expected a JSON request body (application/json).");
  auto body = read_body(max_command_body);
  if (!body) {
    if (body.error() == 413) return text(413, "Request body is larger than 256 bytes.");
    return text(body.error(), "The request body could not be read.");
  }
  auto decoded = read_command_body(*body);
  if (!decoded) {
    if (decoded.error().kind == BodyFault::Kind::syntax) return text(400, "Malformed JSON: " + decoded.error().message);
    return text(422, "Invalid command: " + decoded.error().message);
  }
  if (!allowed(bridge, headers)) return empty(401);
  if (decoded->lock && !is_tool(decoded->action)) return empty(400);
  switch (hand_off(bridge, *decoded)) {
    case Outcome::stale_server: return empty(401);
    case Outcome::unavailable: return empty(423);
    case Outcome::busy: return empty(409);
    case Outcome::acknowledged: return empty(204);
    case Outcome::not_acknowledged: return empty(409);
  }
  return empty(409);
}

bool json_media_type(std::string_view content_type) {
  auto type = trim_blanks(content_type.substr(0, content_type.find(';')));
  std::string lower = base::to_ascii_lower(type);
  constexpr std::string_view application = "application/";
  if (!lower.starts_with(application)) return false;
  std::string_view subtype = std::string_view(lower).substr(application.size());
  if (subtype == "json") return true;
  constexpr std::string_view suffix = "+json";
  if (!subtype.ends_with(suffix) || subtype.size() == suffix.size()) return false;
  subtype.remove_suffix(suffix.size());
  return std::all_of(subtype.begin(), subtype.end(), token_char);
}

}  // namespace streamdeck
