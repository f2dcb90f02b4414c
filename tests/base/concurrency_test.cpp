#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <system_error>
#include <latch>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/oneshot.hpp"
#include "base/thread_pool.hpp"
#include "support/address_space.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Guarded, ExceptionWhileHeldPoisonsEveryLaterLock) {
  base::Guarded<int> value(1);
  try {
    auto access = value.lock();
    ASSERT_TRUE(access);
    **access = 2;
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.failed());
  EXPECT_EQ(value.lock().error(), base::LockError::poisoned);
  EXPECT_EQ(value.try_lock().error(), base::LockError::poisoned);
}

TEST(Guarded, ReturningNormallyDoesNotPoisonEvenDuringAnotherUnwind) {
  base::Guarded<int> value(1);
  struct LocksInDestructor {
    base::Guarded<int>& guarded;
    ~LocksInDestructor() { **guarded.lock() += 1; }  // runs while an exception unwinds
  };
  try {
    LocksInDestructor locker{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.failed());
  EXPECT_EQ(**value.lock(), 2);
}

TEST(Guarded, TryLockRefusesAHeldLockAsBusy) {
  base::Guarded<int> value(0);
  auto held = value.lock();
  std::thread([&] { EXPECT_EQ(value.try_lock().error(), base::LockError::busy); }).join();
}

TEST(Oneshot, DeliversOnceAndReportsClosedOrTimedOut) {
  {
    auto [sender, receiver] = base::oneshot<int>();
    std::thread t([s = std::move(sender)]() mutable { s.send(7); });
    EXPECT_EQ(receiver.wait().value(), 7);
    t.join();
  }
  {
    auto [sender, receiver] = base::oneshot<int>();
    { auto dropped = std::move(sender); }
    EXPECT_EQ(receiver.wait().error(), base::ReplyError::closed);
  }
  {
    auto [sender, receiver] = base::oneshot<int>();
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(20)).error(), base::ReplyError::timed_out);
    EXPECT_TRUE(sender.send(1));
    EXPECT_FALSE(sender.send(2));
  }
}

TEST(ThreadPool, BlockingPoolGrowsSoBlockedTasksDoNotStarveOthers) {
  base::ThreadPool pool(0, 8, 1);
  std::latch all_started(8);
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      all_started.count_down();
      all_started.wait();  // would deadlock if the pool did not grow to 8
      ++done;
    });
  }
  all_started.wait();
  while (done < 8) std::this_thread::yield();
}

// A batch wakes one idle worker; those must wake the rest while tasks
// wait, or tasks that need each other never all run.
TEST(ThreadPool, ABatchReachesEveryIdleWorker) {
  constexpr int workers = 6;
  std::mutex mutex;  // outlives the pool's threads
  std::condition_variable changed;
  int started = 0, met = 0;
  base::ThreadPool pool(workers, workers);
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard lock(mutex);
      started = met = 0;
    }
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < workers; ++i)
      tasks.push_back([&] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        if (changed.wait_for(lock, 10s, [&] { return started == workers; })) ++met;
        changed.notify_all();
      });
    pool.post_all(std::move(tasks));
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return met == workers; });
    ASSERT_EQ(met, workers) << "round " << round;
  }
}

TEST(ThreadPool, DestructorFinishesQueuedWork) {
  std::atomic<int> done = 0;
  {
    base::ThreadPool pool(2, 2);
    for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 50);
}

// A pool nobody waits for: its owner lets it go while a task waits, and
// goes on at once; the task ends later on a pool that still stands, and
// the pool goes with its last thread.
TEST(ThreadPool, APoolNobodyWaitsForGoesWithItsLastThread) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ran = false;
  auto pool = base::ThreadPool::unjoined(4, 4, 0, 50ms);
  std::weak_ptr<base::ThreadPool> watch = pool;
  pool->post([released, &ran] {
    released.wait();
    ran = true;
  });
  pool.reset();
  EXPECT_FALSE(watch.expired());
  release.set_value();
  for (auto until = std::chrono::steady_clock::now() + 10s; !watch.expired() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(ran);
}

// Past the threads it starts at once, a task that has waited the stall
// gets a thread of its own: tasks that do not return hold it up no longer.
TEST(ThreadPool, AWaitingTaskGetsAThreadOfItsOwnPastTheStall) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked = 0;
  auto pool = base::ThreadPool::unjoined(1, 8, 1, 20ms);
  for (int i = 0; i < 3; ++i)
    pool->post([released, &blocked] {
      ++blocked;
      released.wait();
    });
  auto quick = std::make_shared<std::promise<void>>();
  auto ran = quick->get_future();
  pool->post([quick] { quick->set_value(); });
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready) << "a quick task waited behind tasks that do not return";
  EXPECT_EQ(blocked, 3);
  release.set_value();
}

// The threads of this process, as the kernel counts them.
int threads_in_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Every core kept busy while it lives, so threads the pool starts wait a
// while before they run.
class CpuLoad {
 public:
  CpuLoad() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency()) * 2;
    for (unsigned i = 0; i < n; ++i)
      spinners_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~CpuLoad() {
    done_ = true;
    for (auto& spinner : spinners_) spinner.join();
  }

 private:
  std::atomic<bool> done_ = false;
  std::vector<std::thread> spinners_;
};

// Tasks that never return get a thread each once they have waited the
// stall, and no more: a thread started for waiting work counts as taking
// it before it has run, however busy the machine.
TEST(ThreadPool, WaitingTasksGetOneThreadEachOnABusyMachine) {
  constexpr int tasks = 400;
  CpuLoad load;
  std::atomic<bool> sampling = true;
  std::atomic<int> most = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running = 0;
  const int before = threads_in_process() + 1;  // and the sampler
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), threads_in_process());
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    auto pool = base::ThreadPool::unjoined(4, 2048, 2, 50ms);
    for (int i = 0; i < tasks; ++i)
      pool->post([released, &running] {
        ++running;
        released.wait();
      });
    for (auto until = std::chrono::steady_clock::now() + 120s;
         running < tasks && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running, tasks);
    // Passes of the pool's watcher that would still start threads.
    std::this_thread::sleep_for(200ms);
  }
  sampling = false;
  sampler.join();
  release.set_value();
  // One thread a task, and the watcher's.
  EXPECT_LE(most - before, tasks + 1) << "threads started for " << tasks << " tasks that waited";
  // They go once idle: a child process forked later would start its
  // threads on their stacks.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       threads_in_process() >= before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
}

// In a child process: tasks posted while no thread can start, then with
// room again; exits 0 when only the last ran and the pool ended.
[[noreturn]] void post_without_room_for_a_thread() {
  ::alarm(10);  // a pool waiting for a thread that never ran
  std::atomic<int> ran = 0;
  {
    base::ThreadPool pool(0, 2);
    bool refused = false;
    std::size_t queued = 0;
    {
      test_support::AddressSpaceLimit no_room;
      try {
        pool.post([&] { ++ran; });
      } catch (const std::system_error&) {
        refused = true;
      }
      queued = pool.post_all(std::vector<std::function<void()>>(2, [&] { ++ran; }));
    }
    if (!refused || queued != 0) std::_Exit(2);
    pool.post([&] { ++ran; });
  }
  std::_Exit(ran == 1 ? 0 : 3);
}

// A thread the system will not start (here: no address space left for its
// stack) is not counted: the task is not queued, post_all says how many
// it queued, and the pool still ends.
TEST(ThreadPool, AThreadThatCannotStartLeavesThePoolSound) {
  if (!test_support::AddressSpaceLimit::keeps)
    GTEST_SKIP() << "the sanitizer's own mappings do not keep to an address space limit";
  EXPECT_EXIT(post_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
