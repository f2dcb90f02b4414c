#include "base/thread_pool.hpp"

#include <chrono>
#include <thread>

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
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { run_thread(false); }).detach();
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
      lock.unlock();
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
