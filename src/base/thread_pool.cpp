#include "base/thread_pool.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace base {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, int idle_seconds)
    : max_threads_(max_threads < min_threads ? min_threads : max_threads),
      idle_seconds_(idle_seconds) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads; ++i) {
    ++threads_;
    std::thread([this] { run_thread(true); }).detach();
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPool::post(std::function<void()> task) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(task));
  post_all(std::move(one));
}

void ThreadPool::post_all(std::vector<std::function<void()>> tasks) {
  std::size_t wake = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& task : tasks) {
      queue_.push_back(std::move(task));
      if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        ++wake;
      } else {
        ++threads_;
        std::thread([this] { run_thread(false); }).detach();
      }
    }
  }
  // One is woken, outside the lock so that it does not wait at once for
  // the poster to let go of it; each worker that takes a task wakes the
  // next while more wait, so the poster pays for one wake-up a batch.
  if (wake > 0) wake_.notify_one();
}

void ThreadPool::run_thread(bool permanent) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lock, std::chrono::seconds(idle_seconds_),
                               [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      bool more = !queue_.empty() && idle_ > 0;
      lock.unlock();
      if (more) wake_.notify_one();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_ || (!woke && !permanent)) break;
  }
  if (--threads_ == 0) all_done_.notify_all();
}

ThreadPool& ThreadPool::workers() {
  static auto* pool = [] {
    std::size_t n = std::thread::hardware_concurrency();
    return new ThreadPool(n ? n : 2, n ? n : 2);
  }();
  return *pool;
}

ThreadPool& ThreadPool::blocking() {
  static auto* pool = new ThreadPool(0, 512);
  return *pool;
}

}  // namespace base
