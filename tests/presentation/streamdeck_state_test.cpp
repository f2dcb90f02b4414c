/*
 * Drives DeckState directly with no HTTP server. A Deck fixture builds the shared state on a
 * hand-moved clock and stores the same token that every Bridge carries. Each press runs hand_off
 * on a worker that blocks until the page side settles the command. The tests follow the order the
 * bridge needs: publish a ready view that lists the action, press, take the id from the emitter,
 * claim it once, then acknowledge. They also check the freshness and claim windows, busy and stale
 * outcomes, shutdown, publish limits, and refusal of any window but main.
 */
#include "presentation/streamdeck_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "presentation/streamdeck_bridge.hpp"

namespace {

using namespace streamdeck;
using namespace std::chrono_literals;

// The two callers differ only in label. The deck commands accept "main" and answer
// use_control_window to "presentation".
const framework::Caller main_window{"main", "brevimark://localhost/", "brevimark://localhost"};
const framework::Caller audience{"presentation", "brevimark://localhost/", "brevimark://localhost"};

// A clock the test moves by hand.
struct FakeClock {
  // The counter sits behind a shared_ptr so every Clock made from this FakeClock reads the same
  // value. It is atomic because hand_off reads it on worker threads while the test advances it.
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);
  Clock clock() const {
    return [m = micros] { return TimePoint{} + std::chrono::microseconds(m->load()); };
  }
  void advance(std::chrono::microseconds by) { *micros += by.count(); }
};

// A deck as the bridge's HTTP side sees it while on, with a fake clock and
// an emitter that hands each id to the test.
struct Deck {
  // clock is declared before state, so it is built first and its Clock can be handed to DeckState.
  // The token "t" matches the one bridge() passes; a different shared token makes hand_off answer
  // stale_server.
  explicit Deck(Timing timing = {}) : state(clock.clock(), timing) {
    std::lock_guard lock(state.shared->mutex);
    state.shared->inner.token = "t";
  }
  Bridge bridge() {
    // The emitter records each id and wakes next_id, then returns emit_ok. When emit_ok is false,
    // hand_off answers not_acknowledged at once, though the id is still used.
    return Bridge{[this](const std::string& id) {
                    std::lock_guard lock(ids_mutex);
                    ids.push_back(id);
                    ids_changed.notify_all();
                    return emit_ok;
                  },
                  "t", state.shared, 1};
  }
  // Blocks until a press has reached the emit step, then takes the oldest id, so claims are only
  // made for ids actually handed out.
  std::string next_id() {
    std::unique_lock lock(ids_mutex);
    ids_changed.wait(lock, [&] { return !ids.empty(); });
    auto id = ids.front();
    ids.erase(ids.begin());
    return id;
  }
  void publish(std::vector<Action> available, bool ready = true) {
    // The published view always has an empty active list. An ASSERT failure here ends only this
    // helper, not the calling test.
    ASSERT_TRUE(deck_publish(main_window, state, View{ready, {}, std::move(available)}));
  }
  std::future<Outcome> press(Command command) {
    // The lambda copies the command and a fresh Bridge, so the worker holds nothing from the
    // caller's frame except the Deck itself.
    return std::async(std::launch::async, [this, command, b = bridge()] { return hand_off(b, command); });
  }

  FakeClock clock;
  DeckState state;
  bool emit_ok = true;
  std::mutex ids_mutex;
  std::condition_variable ids_changed;
  std::vector<std::string> ids;
};

// A view is fresh for 1999 ms after publishing and stale at 2000 ms. A view that is not ready, or
// one that does not list the pressed action, is also unavailable. None of these reach the emitter,
// so ids stays empty.
TEST(DeckState, ViewIsFreshForJustUnderTwoSeconds) {
  Deck deck;
  deck.publish({Action::pen});
  deck.clock.advance(1999ms);
  {
    std::lock_guard lock(deck.state.shared->mutex);
    EXPECT_TRUE(deck.state.shared->fresh(deck.state.shared->clock()));
  }
  deck.clock.advance(1ms);
  EXPECT_EQ(hand_off(deck.bridge(), {Action::pen, false}), Outcome::unavailable);
  EXPECT_EQ(deck_claim(main_window, deck.state, "1").error(), controls_unavailable);

  deck.publish({Action::pen}, false);  // not ready: never fresh
  EXPECT_EQ(hand_off(deck.bridge(), {Action::pen, false}), Outcome::unavailable);
  EXPECT_EQ(deck_claim(main_window, deck.state, "1").error(), controls_unavailable);
  deck.publish({Action::undo});
  EXPECT_EQ(hand_off(deck.bridge(), {Action::pen, false}), Outcome::unavailable);  // not listed
  EXPECT_TRUE(deck.ids.empty());
}

TEST(DeckState, ClaimAndAcknowledge) {
  Deck deck;
  deck.publish({Action::laser, Action::pen});
  auto first = deck.press({Action::laser, true});
  auto id = deck.next_id();
  EXPECT_EQ(id, "1");
  // A second command while one is pending is busy and leaves the first alone.
  EXPECT_EQ(hand_off(deck.bridge(), {Action::pen, false}), Outcome::busy);
  // An ack for an id that is unclaimed, unknown or already settled still succeeds but changes
  // nothing, so only the ack after the claim settles the press.
  EXPECT_TRUE(deck_ack(main_window, deck.state, id, true));  // before the claim: ignored
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  auto claimed = deck_claim(main_window, deck.state, id);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(*claimed, (Command{Action::laser, true}));
  EXPECT_EQ(deck_claim(main_window, deck.state, id).error(), command_expired);  // claimed once only
  EXPECT_TRUE(deck_ack(main_window, deck.state, "7", true));  // unknown id: null, nothing changes
  EXPECT_TRUE(deck_ack(main_window, deck.state, id, true));
  EXPECT_EQ(first.get(), Outcome::acknowledged);
  EXPECT_TRUE(deck_ack(main_window, deck.state, id, true));  // settled already: still null

  // A failure reported by the page answers at once and frees the bridge.
  auto second = deck.press({Action::pen, false});
  auto id2 = deck.next_id();
  EXPECT_EQ(id2, "2");
  ASSERT_TRUE(deck_claim(main_window, deck.state, id2));
  EXPECT_TRUE(deck_ack(main_window, deck.state, id2, false));
  EXPECT_EQ(second.get(), Outcome::not_acknowledged);
  std::lock_guard lock(deck.state.shared->mutex);
  EXPECT_FALSE(deck.state.shared->inner.pending);
}

TEST(DeckState, ClaimWindowIsOneSecondAndTheWaitRunsOut) {
  Timing timing;
  // Only the acknowledgement wait runs on real time; the one-second claim window follows the fake
  // clock.
  timing.ack_wait = 300ms;  // the real wait, shortened
  Deck deck(timing);
  deck.publish({Action::pen});
  auto pressed = deck.press({Action::pen, false});
  auto id = deck.next_id();
  deck.clock.advance(999ms);
  deck.publish({Action::pen});  // keep the view fresh
  {
    std::lock_guard lock(deck.state.shared->mutex);
    // At 999 ms after the press the pending command has not expired, and at 1000 ms the claim
    // fails with command_expired.
    EXPECT_LT(deck.state.shared->clock(), deck.state.shared->inner.pending->expires);
  }
  deck.clock.advance(1ms);
  EXPECT_EQ(deck_claim(main_window, deck.state, id).error(), command_expired);
  // Nothing acknowledges the press, so this returns after the shortened 300 ms wait with
  // not_acknowledged.
  EXPECT_EQ(pressed.get(), Outcome::not_acknowledged);
  {
    std::lock_guard lock(deck.state.shared->mutex);
    EXPECT_FALSE(deck.state.shared->inner.pending);  // removed after the wait
  }
  // Claimed but never acknowledged: the wait runs out too.
  auto again = deck.press({Action::pen, false});
  auto id2 = deck.next_id();
  ASSERT_TRUE(deck_claim(main_window, deck.state, id2));
  EXPECT_EQ(again.get(), Outcome::not_acknowledged);
  EXPECT_TRUE(deck_ack(main_window, deck.state, id2, true));  // too late: null, nothing to settle
}

TEST(DeckState, EventNotSentTurningOffAndStaleServers) {
  Deck deck;
  deck.publish({Action::pen});
  deck.emit_ok = false;
  // A failed emit answers not_acknowledged at once, yet id "1" was already taken from the counter.
  EXPECT_EQ(hand_off(deck.bridge(), {Action::pen, false}), Outcome::not_acknowledged);
  EXPECT_EQ(deck.next_id(), "1");
  deck.emit_ok = true;

  auto waiting = deck.press({Action::pen, false});
  EXPECT_EQ(deck.next_id(), "2");
  shutdown(deck.state);  // drops the pending command: the request ends at once
  EXPECT_EQ(waiting.get(), Outcome::not_acknowledged);
  {
    std::lock_guard lock(deck.state.shared->mutex);
    EXPECT_EQ(deck.state.shared->inner.view, View{});
    // shutdown resets the view to an empty View but keeps the id counter at 2 after ids 1 and 2.
    EXPECT_EQ(deck.state.shared->inner.next_id, 2u);
  }
  EXPECT_EQ(hand_off(deck.bridge(), {Action::pen, false}), Outcome::stale_server);
  {
    std::lock_guard lock(deck.state.shared->mutex);
    deck.state.shared->inner.token = "u";  // on again with a new token
  }
  deck.publish({Action::pen});
  // Turning on again with token "u" does not revive bridges that still carry "t"; only a bridge
  // holding the current token is served.
  EXPECT_EQ(hand_off(deck.bridge(), {Action::pen, false}), Outcome::stale_server);
  auto bridge = deck.bridge();
  bridge.token = "u";
  // The lambda captures bridge by reference; this is sound because later.get() returns before
  // bridge leaves scope.
  auto later = std::async(std::launch::async, [&] { return hand_off(bridge, {Action::pen, false}); });
  EXPECT_EQ(deck.next_id(), "3");  // ids go on where they were
  ASSERT_TRUE(deck_claim(main_window, deck.state, "3"));
  ASSERT_TRUE(deck_ack(main_window, deck.state, "3", true));
  EXPECT_EQ(later.get(), Outcome::acknowledged);
}

TEST(DeckState, PublishLimitsAndTheControlWindowOnly) {
  Deck deck;
  std::vector<Action> many(64, Action::pen);
  // Each list may hold 64 entries, duplicates included. A 65th entry in either list is refused
  // with invalid_control_state, and the stored view stays as it was.
  EXPECT_TRUE(deck_publish(main_window, deck.state, View{true, many, many}));
  many.push_back(Action::pen);
  EXPECT_EQ(deck_publish(main_window, deck.state, View{true, {}, many}).error(), invalid_control_state);
  EXPECT_EQ(deck_publish(main_window, deck.state, View{true, many, {}}).error(), invalid_control_state);
  {
    std::lock_guard lock(deck.state.shared->mutex);
    EXPECT_EQ(deck.state.shared->inner.view.available.size(), 64u);  // unchanged by the refusals
  }
  // All five deck commands refuse the audience window before touching state.
  EXPECT_EQ(deck_status(audience, deck.state).error(), use_control_window);
  EXPECT_EQ(deck_publish(audience, deck.state, View{}).error(), use_control_window);
  EXPECT_EQ(deck_claim(audience, deck.state, "1").error(), use_control_window);
  EXPECT_EQ(deck_ack(audience, deck.state, "1", true).error(), use_control_window);
  EXPECT_EQ(deck_enable(audience, deck.state, {}, false).error(), use_control_window);
  EXPECT_TRUE(deck_status(main_window, deck.state)->enabled);
  {
    std::lock_guard lock(deck.state.shared->mutex);
    EXPECT_EQ(deck.state.shared->inner.token, "t");  // the audience window changed nothing
  }
}

}  // namespace
