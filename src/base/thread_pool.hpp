// Two pools, as the command road needs them: a fixed worker pool for
// asynchronous commands, and an elastic blocking pool for work that waits
// (dialogs, helper processes, key-store calls), which grows a thread when
// every thread is busy and lets idle threads go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class ThreadPool {
 public:
  // min_threads start at once and stay; up to max_threads are added while
  // work waits; an added thread ends after `idle_seconds` without work.
  ThreadPool(std::size_t min_threads, std::size_t max_threads, int idle_seconds = 10);
  ~ThreadPool();  // finishes queued work, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // A task that needs a thread the system will not start (the process is
  // at its limit) is not queued: post throws std::system_error, and
  // post_all, which queues several at one taking of the lock, stops there
  // and returns how many it queued. Threads start outside the lock, so
  // nobody posting waits for another's thread to start.
  void post(std::function<void()> task);
  std::size_t post_all(std::vector<std::function<void()>> tasks);

  // A pool nobody waits for: its threads share its ownership, so a task
  // that never returns (a read from a share that hangs) holds only its own
  // thread, and the pool goes once its owners have let go and its last
  // thread has ended. Work queued when the owners let go still runs.
  // Up to `at_once` threads start as work comes; past them work waits for
  // one, and a task that has waited `stall` gets a thread of its own (up to
  // `max_threads`): tasks that never return hold the others up no longer
  // than that, and a burst of quick ones does not crowd the cores.
  static std::shared_ptr<ThreadPool> unjoined(std::size_t at_once, std::size_t max_threads, int idle_seconds,
                                              std::chrono::milliseconds stall);

  // The shared pools of the process (never destroyed).
  static ThreadPool& workers();   // one thread per core
  static ThreadPool& blocking();  // elastic, up to 512 threads

 private:
  struct Queued {
    std::uint64_t id;
    std::chrono::steady_clock::time_point since;  // for a pool with a stall
    std::function<void()> task;
  };
  std::size_t queue_tasks(std::function<void()>* tasks, std::size_t count, std::exception_ptr& failure);
  std::size_t reserve_threads(std::size_t wanted);
  std::size_t start_threads(std::size_t count, std::exception_ptr* failure);
  void run_thread(bool permanent);
  static void watch(std::weak_ptr<ThreadPool> weak, std::chrono::milliseconds stall);

  std::mutex mutex_;
  std::condition_variable wake_, all_done_;
  std::deque<Queued> queue_;
  std::uint64_t next_id_ = 0;
  // Threads are counted from when they are decided on; `starting_` of them
  // have not yet come to take work, and will take what waits.
  std::size_t max_threads_, at_once_, threads_ = 0, idle_ = 0, starting_ = 0;
  int idle_seconds_;
  bool stopping_ = false;
  std::weak_ptr<ThreadPool> self_;  // set for a pool nobody waits for
  std::chrono::milliseconds stall_{0};  // none: work waits for a thread
  bool watching_ = false;  // a thread looks for work that waited too long
};

}  // namespace base
