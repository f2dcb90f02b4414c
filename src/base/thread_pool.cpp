#include "base/thread_pool.hpp"

#include <chrono>
#include <system_error>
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

// Under the lock: queues a task, and starts a thread for it when no idle
// one is left to take it. True when an idle thread is to be woken. Throws
// std::system_error, the task not queued, when the thread cannot start.
bool ThreadPool::enqueue(std::function<void()>& task) {
  if (idle_ > queue_.size() || threads_ >= max_threads_) {
    queue_.push_back(std::move(task));
    return true;
  }
  // A pool nobody waits for lasts as long as its threads.
  std::thread thread;
  if (auto self = self_.lock()) {
    thread = std::thread([self = std::move(self)] { self->run_thread(false); });
  } else {
    thread = std::thread([this] { run_thread(false); });
  }
  ++threads_;
  thread.detach();
  queue_.push_back(std::move(task));
  return false;
}

// One idle thread is woken, outside the lock so that it does not wait at
// once for the poster to let go of it; each thread that takes a task
// wakes the next while more wait, so a poster pays for one wake-up a batch.
void ThreadPool::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = enqueue(task);
  }
  if (wake) wake_.notify_one();
}

std::size_t ThreadPool::post_all(std::vector<std::function<void()>> tasks) {
  bool wake = false;
  std::size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    try {
      for (auto& task : tasks) {
        wake = enqueue(task) || wake;
        ++queued;
      }
    } catch (const std::system_error&) {
    }
  }
  if (wake) wake_.notify_one();
  return queued;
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

std::shared_ptr<ThreadPool> ThreadPool::unjoined(std::size_t max_threads, int idle_seconds) {
  auto pool = std::make_shared<ThreadPool>(0, max_threads, idle_seconds);
  pool->self_ = pool;
  return pool;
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
