#include "base/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, int idle_seconds)
    : max_threads_(max_threads < min_threads ? min_threads : max_threads),
      at_once_(max_threads_),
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
  auto since = stall_.count() > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (idle_ > queue_.size()) {
    queue_.push_back({since, std::move(task)});
    return true;
  }
  if (threads_ >= max_threads_ || threads_ >= at_once_) {
    queue_.push_back({since, std::move(task)});
    if (stall_.count() > 0 && !watching_ && threads_ < max_threads_) {
      try {
        std::thread([weak = self_, stall = stall_] { watch(weak, stall); }).detach();
        watching_ = true;
      } catch (const std::system_error&) {  // the next task tries again
      }
    }
    return true;
  }
  start_thread();
  queue_.push_back({since, std::move(task)});
  return false;
}

// Under the lock. A pool nobody waits for lasts as long as its threads.
void ThreadPool::start_thread() {
  std::thread thread;
  if (auto self = self_.lock()) {
    thread = std::thread([self = std::move(self)] { self->run_thread(false); });
  } else {
    thread = std::thread([this] { run_thread(false); });
  }
  ++threads_;
  thread.detach();
}

// While work waits, a task that has waited the stall gets a thread of its
// own. Holds the pool only while it looks.
void ThreadPool::watch(std::weak_ptr<ThreadPool> weak, std::chrono::milliseconds stall) {
  for (;;) {
    std::this_thread::sleep_for(stall);
    auto pool = weak.lock();
    if (!pool) return;
    bool wake = false;
    {
      std::lock_guard lock(pool->mutex_);
      if (pool->queue_.empty() || pool->stopping_) {
        pool->watching_ = false;
        return;
      }
      auto due = std::chrono::steady_clock::now() - stall;
      std::size_t waited = 0;
      while (waited < pool->queue_.size() && pool->queue_[waited].since <= due) ++waited;
      for (std::size_t wanted = waited > pool->idle_ ? waited - pool->idle_ : 0;
           wanted > 0 && pool->threads_ < pool->max_threads_; --wanted) {
        try {
          pool->start_thread();
        } catch (const std::system_error&) {
          break;
        }
      }
      wake = pool->idle_ > 0;
    }
    if (wake) pool->wake_.notify_one();
  }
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
      auto task = std::move(queue_.front().task);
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

std::shared_ptr<ThreadPool> ThreadPool::unjoined(std::size_t at_once, std::size_t max_threads, int idle_seconds,
                                                 std::chrono::milliseconds stall) {
  auto pool = std::make_shared<ThreadPool>(0, max_threads, idle_seconds);
  pool->self_ = pool;
  pool->at_once_ = std::max<std::size_t>(at_once, 1);
  pool->stall_ = stall;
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
