// A stand-in for the native dialogs in tests of the subsystems: answers are
// scripted in advance and handed out in order, and every request is kept
// for assertions. A call with no scripted answer left fails.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/dialogs.hpp"

namespace test_support {

class ScriptedDialogs : public framework::Dialogs {
 public:
  using OpenAnswer = base::Result<std::optional<std::vector<std::filesystem::path>>>;
  using SaveAnswer = base::Result<std::optional<std::filesystem::path>>;

  // What the next open or save panel answers: picks, nothing (cancelled)
  // or a failure (base::fail).
  void answer_open(OpenAnswer answer) {
    std::lock_guard lock(mutex_);
    open_answers_.push_back(std::move(answer));
  }
  void pick(std::vector<std::filesystem::path> paths) { answer_open(std::optional(std::move(paths))); }
  void answer_save(SaveAnswer answer) {
    std::lock_guard lock(mutex_);
    save_answers_.push_back(std::move(answer));
  }

  // While held, open panels stay open (their callers wait) until released.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  OpenAnswer open(const framework::OpenOptions& options) override {
    std::unique_lock lock(mutex_);
    opened_.push_back(options);
    ++waiting_;
    released_.wait(lock, [this] { return !held_; });
    --waiting_;
    return next(open_answers_);
  }
  SaveAnswer save(const framework::SaveOptions& options) override {
    std::lock_guard lock(mutex_);
    saved_.push_back(options);
    return next(save_answers_);
  }
  base::Status message(const framework::MessageOptions& options) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(options);
    return {};
  }

  // The requests so far, in order.
  std::vector<framework::OpenOptions> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<framework::SaveOptions> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  std::vector<framework::MessageOptions> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  template <class T>
  static T next(std::deque<T>& answers) {
    if (answers.empty()) return base::fail("no scripted dialog answer left");
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::deque<OpenAnswer> open_answers_;
  std::deque<SaveAnswer> save_answers_;
  std::vector<framework::OpenOptions> opened_;
  std::vector<framework::SaveOptions> saved_;
  std::vector<framework::MessageOptions> messages_;
};

}  // namespace test_support
