// A one-shot reply: one side sends a value once, the other waits for it,
// with or without a deadline. A sender dropped without sending closes the
// channel, so a waiter never hangs on a reply that cannot come.
#pragma once

#include <chrono>
#include <expected>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

enum class ReplyError { closed, timed_out };

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  ~OneshotSender() { close(); }

  // False when already sent.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_.reset();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::expected<T, ReplyError> wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->closed; });
    return take();
  }

  std::expected<T, ReplyError> wait_for(std::chrono::milliseconds deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, deadline, [&] { return state_->closed; }))
      return std::unexpected(ReplyError::timed_out);
    return take();
  }

 private:
  std::expected<T, ReplyError> take() {
    if (!state_->value) return std::unexpected(ReplyError::closed);
    return std::move(*std::exchange(state_->value, std::nullopt));
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace base
