// The control-deck bridge: `deck_enable` turns a loopback HTTP server on
// and off for the deck's plug-in. While on, the server listens on
// 127.0.0.1 at a port the system picks, admits only requests that name
// that address and port as their host, carry the current bearer token and
// carry no Origin header at all, and the port and token are announced in a
// private discovery file "<data>/streamdeck/<pid>.json". The token lives
// only in the state, the running server and that file: never in a log or
// a message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/caller.hpp"
#include "presentation/streamdeck_http.hpp"
#include "presentation/streamdeck_records.hpp"
#include "presentation/streamdeck_state.hpp"

namespace streamdeck {

inline constexpr std::size_t max_command_body = 256;

base::Result<Status> deck_enable(const framework::Caller& caller, DeckState& state, Emitter emit, bool enabled);

// Turns the bridge off: drops the pending command, resets the view, stops
// the server and deletes the discovery file, but never one that a later
// turning on wrote (a turning on at work sees to the file once it ends).
// Harmless when off; never fails.
void shutdown(DeckState& state);
// The same, only while `token` is still the current one (a server that
// ended on its own never disturbs its successor).
void shutdown_if_current(Shared& shared, const std::string& token);

// Test seam: when set, a stop calls it after turning the bridge off and
// before it sees to the discovery file.
using StopRemovalHook = void (*)();
void set_stop_removal_hook_for_testing(StopRemovalHook hook);

// The request checks; false means 401.
bool allowed(const Bridge& bridge, const RequestHeaders& headers);

// A route's answer: status, body and its media type.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type;
};

// GET (and HEAD) "/v1/state".
Reply state(const Bridge& bridge, const RequestHeaders& headers);

// The body of a request, at most `limit` bytes, or the status that
// refuses it (413 too long, 400 unreadable).
using BodyReader = std::function<std::expected<std::string, int>(std::size_t limit)>;

// POST "/v1/command"; may wait for the page.
Reply command(const Bridge& bridge, const RequestHeaders& headers, const BodyReader& read_body);

// "application/json" or "application/<name>+json", parameters allowed.
bool json_media_type(std::string_view content_type);

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
base::Result<std::string> new_token();

}  // namespace streamdeck
