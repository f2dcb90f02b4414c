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
    ++starting_;
    std::thread([this] { run_thread(true); }).detach();
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

// Under the lock: counts up to `wanted` more threads as started, within
// the pool's limits, and answers how many; start_threads starts them.
std::size_t ThreadPool::reserve_threads(std::size_t wanted) {
  std::size_t room = threads_ < max_threads_ ? max_threads_ - threads_ : 0;
  std::size_t count = std::min(wanted, room);
  threads_ += count;
  starting_ += count;
  return count;
}

// Outside the lock: starts `count` reserved threads, and answers how many
// started. Those that could not are no longer counted; the first failure
// is kept in `failure`.
std::size_t ThreadPool::start_threads(std::size_t count, std::exception_ptr* failure) {
  if (count == 0) return 0;  // most posts: no reference taken
  auto self = self_.lock();  // a pool nobody waits for lasts as long as its threads
  std::size_t started = 0;
  try {
    for (; started < count; ++started) {
      if (self) {
        std::thread([self] { self->run_thread(false); }).detach();
      } else {
        std::thread([this] { run_thread(false); }).detach();
      }
    }
  } catch (const std::system_error&) {
    if (failure) *failure = std::current_exception();
    std::lock_guard lock(mutex_);
    threads_ -= count - started;
    starting_ -= count - started;
    if (threads_ == 0) all_done_.notify_all();
  }
  return started;
}

// Queues the tasks at one taking of the lock, deciding there which need a
// thread of their own: one is started for a task only when no idle or
// starting thread is left to take it. The threads start after the lock is
// let go; when one cannot, its task and those after it that no thread has
// taken yet are taken out again, and the count of those that stay is
// answered (threads take tasks in order, so the ones taken come first).
std::size_t ThreadPool::queue_tasks(std::function<void()>* tasks, std::size_t count, std::exception_ptr& failure) {
  if (count == 0) return 0;
  std::uint64_t first;
  std::vector<std::size_t> needing;  // the tasks a thread is started for
  bool watch_now = false, wake = false;
  {
    std::lock_guard lock(mutex_);
    auto since = stall_.count() > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    first = next_id_;
    for (std::size_t i = 0; i < count; ++i) {
      if (idle_ + starting_ <= queue_.size() && threads_ < at_once_ && reserve_threads(1) == 1) needing.push_back(i);
      queue_.push_back({next_id_++, since, std::move(tasks[i])});
    }
    if (stall_.count() > 0 && !watching_ && idle_ + starting_ < queue_.size() && threads_ < max_threads_)
      watching_ = watch_now = true;
    wake = idle_ > 0;
  }
  if (wake) wake_.notify_one();
  if (watch_now) {
    try {
      std::thread([weak = self_, stall = stall_] { watch(weak, stall); }).detach();
    } catch (const std::system_error&) {  // the next post tries again
      std::lock_guard lock(mutex_);
      watching_ = false;
    }
  }
  std::size_t started = start_threads(needing.size(), &failure);
  if (started == needing.size()) return count;
  // Out of threads: the task left without one, and the rest, go again.
  std::uint64_t from = first + needing[started], end = first + count;
  std::vector<std::function<void()>> removed;
  std::lock_guard lock(mutex_);
  std::uint64_t kept_until = end;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->id >= from && it->id < end) {
      kept_until = std::min(kept_until, it->id);
      removed.push_back(std::move(it->task));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  if (kept_until == end) failure = nullptr;  // every task was taken after all
  return static_cast<std::size_t>(kept_until - first);
}

// While work waits, a task that has waited the stall gets a thread of its
// own, counting the threads already on their way to it. Holds the pool's
// lock only while it looks; the threads start after.
void ThreadPool::watch(std::weak_ptr<ThreadPool> weak, std::chrono::milliseconds stall) {
  for (;;) {
    std::this_thread::sleep_for(stall);
    auto pool = weak.lock();
    if (!pool) return;
    bool wake = false;
    std::size_t reserved = 0;
    {
      std::lock_guard lock(pool->mutex_);
      if (pool->queue_.empty() || pool->stopping_) {
        pool->watching_ = false;
        return;
      }
      auto due = std::chrono::steady_clock::now() - stall;
      std::size_t waited = 0;
      while (waited < pool->queue_.size() && pool->queue_[waited].since <= due) ++waited;
      std::size_t coming = pool->idle_ + pool->starting_;
      reserved = pool->reserve_threads(waited > coming ? waited - coming : 0);
      wake = pool->idle_ > 0;
    }
    if (wake) pool->wake_.notify_one();
    pool->start_threads(reserved, nullptr);
  }
}

// One idle thread is woken, outside the lock so that it does not wait at
// once for the poster to let go of it; each thread that takes a task
// wakes the next while more wait, so a poster pays for one wake-up a batch.
void ThreadPool::post(std::function<void()> task) {
  std::exception_ptr failure;
  if (queue_tasks(&task, 1, failure) == 0 && failure) std::rethrow_exception(failure);
}

std::size_t ThreadPool::post_all(std::vector<std::function<void()>> tasks) {
  std::exception_ptr failure;
  return queue_tasks(tasks.data(), tasks.size(), failure);
}

void ThreadPool::run_thread(bool permanent) {
  std::unique_lock lock(mutex_);
  --starting_;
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
