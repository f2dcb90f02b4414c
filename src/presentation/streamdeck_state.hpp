// The control deck's shared state and the hand-off of one action from the
// deck to the page. The bridge's HTTP side records an action as the one
// pending command and tells window `main` its id by the event
// "brevimark-streamdeck"; the page claims it (within the claim window) and
// acknowledges it; the acknowledgement releases the waiting request. One
// mutex guards the record; it is never held across the event or the wait
// for the page, and a holder that failed does not lock the others out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "base/unique_fd.hpp"
#include "framework/caller.hpp"
#include "presentation/streamdeck_records.hpp"

namespace streamdeck {

inline constexpr std::string_view use_control_window = "Use the Brevimark control window.";
inline constexpr std::string_view invalid_control_state = "Invalid control state";
inline constexpr std::string_view controls_unavailable = "Controls are unavailable.";
inline constexpr std::string_view command_expired = "Command expired.";
inline constexpr std::string_view event_name = "brevimark-streamdeck";
inline constexpr std::size_t max_list_entries = 64;

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

// The windows of time; tests shorten or drive them.
struct Timing {
  std::chrono::milliseconds fresh_for{2000};     // a published view stays fresh this long
  std::chrono::milliseconds claim_window{1000};  // a command can be claimed this long
  std::chrono::milliseconds ack_wait{4000};      // the deck's request waits this long
};

struct Pending {
  std::string id;
  TimePoint expires;
  std::optional<base::OneshotSender<bool>> ack;
  bool lock = false;
  Action action = Action::pointer;
  bool claimed = false;
};

struct Inner {
  std::string token;  // empty exactly while the bridge is off
  View view;
  std::optional<TimePoint> published_at;
  std::optional<Pending> pending;
  std::uint64_t next_id = 0;
  base::UniqueFd shutdown_tx;  // closing it stops the running server
  std::optional<std::filesystem::path> discovery_path;  // the running bridge's file
  std::optional<std::filesystem::path> stale_discovery;  // a turned-off bridge's, still to remove
  std::uint64_t stops = 0;  // turnings off so far: one during a turning on undoes it
};

// The record with its lock, its clock and its windows of time.
struct Shared {
  Shared(Clock c, Timing t) : clock(std::move(c)), timing(t) {}
  std::mutex mutex;
  Inner inner;
  // Turns the bridge on, its file work included; discovery files are
  // written and removed only under it. Taken before `mutex`; the page's
  // commands and the stop step turn the bridge off under `mutex` alone and
  // only try this one to remove the file.
  std::mutex switching;
  const Clock clock;
  const Timing timing;

  bool fresh(TimePoint now) const;  // call with `mutex` held
};

// The managed state: one handle to the record that every server shares.
class DeckState {
 public:
  explicit DeckState(Clock clock = [] { return std::chrono::steady_clock::now(); }, Timing timing = {});
  std::shared_ptr<Shared> shared;
};

// Sends the event with a command's id to window `main`; false when it
// cannot be sent.
using Emitter = std::function<bool(const std::string& id)>;

// What each request of one running server shares.
struct Bridge {
  Emitter emit;
  std::string token;  // the token this server started with
  std::shared_ptr<Shared> inner;
  std::uint16_t port = 0;
};

enum class Outcome { stale_server, unavailable, busy, acknowledged, not_acknowledged };

// The page's commands (window `main` only).
base::Result<Status> deck_status(const framework::Caller& caller, DeckState& state);
base::Status deck_publish(const framework::Caller& caller, DeckState& state, View view);
base::Result<Command> deck_claim(const framework::Caller& caller, DeckState& state, std::string_view id);
base::Status deck_ack(const framework::Caller& caller, DeckState& state, std::string_view id, bool success);

// The HTTP side: offers `command` to the page and waits for its answer.
Outcome hand_off(const Bridge& bridge, const Command& command);

}  // namespace streamdeck
