// The user-interface thread: posting work to it from anywhere, and running
// a function there with a one-shot reply (with or without a deadline).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/oneshot.hpp"

namespace framework::ui {

// Marks the calling thread as the UI thread (done once when the
// application is built).
void set_ui_thread();
bool is_ui_thread();

// Queues `task` for the UI thread's event loop; tasks run one at a time in
// the order they were posted, after the handler that is running returns.
void post(std::function<void()> task);

template <class F>
using ReplyOf = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>;

// Runs `f` on the UI thread and hands back its result through a one-shot
// reply (closed unanswered if `f` throws). On the UI thread itself `f` runs at once (waiting for a posted
// task there would never end).
template <class F>
base::OneshotReceiver<ReplyOf<F>> run(F f) {
  auto [sender, receiver] = base::oneshot<ReplyOf<F>>();
  auto task = [f = std::move(f), sender = std::make_shared<base::OneshotSender<ReplyOf<F>>>(std::move(sender))]() mutable {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        f();
        sender->send(std::monostate{});
      } else {
        sender->send(f());
      }
    } catch (...) {
      // The reply closes unanswered: the waiter sees `closed`.
    }
  };
  if (is_ui_thread()) task();
  else post(std::move(task));
  return receiver;
}

// Runs `f` on the UI thread and waits for its result.
template <class F>
std::expected<ReplyOf<F>, base::ReplyError> call(F f) {
  return run(std::move(f)).wait();
}

// The same with a deadline; `timed_out` when the UI thread has not
// answered in time (the task still runs later).
template <class F>
std::expected<ReplyOf<F>, base::ReplyError> call_for(F f, std::chrono::milliseconds deadline) {
  return run(std::move(f)).wait_for(deadline);
}

}  // namespace framework::ui
