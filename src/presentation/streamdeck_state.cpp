/*
 * Implements the page's four deck commands and the HTTP side's hand-off of one action, all sharing
 * one Shared record through its mutex. Each page command first requires the caller's window to be
 * `main`. An action becomes pending in hand_off, is claimed by its id in deck_claim, and is
 * settled by deck_ack, whose answer wakes the waiting hand_off.
 */
#include "presentation/streamdeck_state.hpp"

#include <algorithm>

namespace streamdeck {
namespace {

base::Status from_main(const framework::Caller& caller) {
  if (caller.window != "main") return base::fail(std::string(use_control_window));
  return {};
}

}  // namespace

// The comparison is strict: with fresh_for at 2000 ms, a view published at t is stale from exactly
// t + 2000 ms.
bool Shared::fresh(TimePoint now) const {
  return inner.view.ready && inner.published_at && now - *inner.published_at < timing.fresh_for;
}

DeckState::DeckState(Clock clock, Timing timing) : shared(std::make_shared<Shared>(std::move(clock), timing)) {}

base::Result<Status> deck_status(const framework::Caller& caller, DeckState& state) {
  if (auto ok = from_main(caller); !ok) return base::fail(ok.error());
  std::lock_guard lock(state.shared->mutex);
  return Status{!state.shared->inner.token.empty()};
}

// Lists longer than 64 entries are refused before the lock is taken, and the clock is read outside
// the lock.
base::Status deck_publish(const framework::Caller& caller, DeckState& state, View view) {
  if (auto ok = from_main(caller); !ok) return ok;
  if (view.active.size() > max_list_entries || view.available.size() > max_list_entries)
    return base::fail(std::string(invalid_control_state));
  auto& s = *state.shared;
  auto now = s.clock();
  std::lock_guard lock(s.mutex);
  s.inner.view = std::move(view);
  s.inner.published_at = now;
  return {};
}

base::Result<Command> deck_claim(const framework::Caller& caller, DeckState& state, std::string_view id) {
  if (auto ok = from_main(caller); !ok) return base::fail(ok.error());
  auto& s = *state.shared;
  auto now = s.clock();
  std::lock_guard lock(s.mutex);
  if (s.inner.token.empty() || !s.fresh(now)) return base::fail(std::string(controls_unavailable));
  auto& pending = s.inner.pending;
  // The id must match, the command must be unclaimed, and now must be before `expires`; at exactly
  // `expires` it has lapsed. A claim marks the command but leaves it pending for the
  // acknowledgement.
  if (!pending || pending->id != id || pending->claimed || !(now < pending->expires))
    return base::fail(std::string(command_expired));
  pending->claimed = true;
  return Command{pending->action, pending->lock};
}

base::Status deck_ack(const framework::Caller& caller, DeckState& state, std::string_view id, bool success) {
  if (auto ok = from_main(caller); !ok) return ok;
  auto& s = *state.shared;
  std::optional<Pending> settled;
  {
    std::lock_guard lock(s.mutex);
    auto& pending = s.inner.pending;
    // An unknown id or an unclaimed command is ignored and still reports success.
    if (!pending || pending->id != id || !pending->claimed) return {};
    settled = std::move(pending);
    pending.reset();
  }
  // A request that stopped waiting simply loses the value.
  if (settled->ack) settled->ack->send(success);
  return {};
}

Outcome hand_off(const Bridge& bridge, const Command& command) {
  auto& s = *bridge.inner;
  std::string id;
  std::optional<base::OneshotReceiver<bool>> answer;
  {
    auto now = s.clock();
    std::lock_guard lock(s.mutex);
    auto& inner = s.inner;
    // A server started with an older token is refused even if the bridge has been turned on again.
    if (inner.token != bridge.token) return Outcome::stale_server;
    const auto& available = inner.view.available;
    if (!s.fresh(now) || std::find(available.begin(), available.end(), command.action) == available.end())
      return Outcome::unavailable;
    if (inner.pending) return Outcome::busy;
    // Ids count up from "1", so each hand-off through one Shared gets a new id.
    ++inner.next_id;
    id = std::to_string(inner.next_id);
    auto [sender, receiver] = base::oneshot<bool>();
    answer.emplace(std::move(receiver));
    inner.pending = Pending{id, now + s.timing.claim_window, std::move(sender), command.lock, command.action, false};
  }

  // No lock from here on: the page's claim and acknowledgement need it.
  auto outcome = Outcome::not_acknowledged;
  if (bridge.emit && bridge.emit(id)) {
    auto value = answer->wait_for(s.timing.ack_wait);
    if (value && *value) outcome = Outcome::acknowledged;
  }

  // The record is cleared only if the pending command is still this one, since deck_ack may
  // already have settled it. Moving it into `removed` means it is destroyed after the mutex is
  // released.
  std::optional<Pending> removed;
  {
    std::lock_guard lock(s.mutex);
    if (s.inner.pending && s.inner.pending->id == id) {
      removed = std::move(s.inner.pending);
      s.inner.pending.reset();
    }
  }
  return outcome;
}

}  // namespace streamdeck
