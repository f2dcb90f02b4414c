/*
 * Runs queued work on the GTK main thread. Any thread can post a task, and an idle source on the
 * default main context drains the queue. The `scheduled` flag keeps at most one source pending, so
 * a burst of posts costs one wakeup. `drain` takes the whole batch under the lock and runs it
 * outside the lock.
 */
#include "framework/ui_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace framework::ui {
namespace {

std::atomic<std::thread::id> ui_thread_id{};

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
};

Queue& queue() {
  static auto* q = new Queue;  // never destroyed: posts may come while the process ends
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.tasks);
    // Cleared before the batch runs, so a task that posts again schedules a fresh source instead
    // of joining this batch.
    q.scheduled = false;
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a task on the UI thread failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "a task on the UI thread failed\n");
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void set_ui_thread() { ui_thread_id.store(std::this_thread::get_id()); }

// Before `set_ui_thread` the stored id is a default `thread::id`, which equals no running thread's
// id, so this returns false everywhere.
bool is_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

void post(std::function<void()> task) {
  Queue& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mutex);
    q.tasks.push_back(std::move(task));
    schedule = !std::exchange(q.scheduled, true);
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

}  // namespace framework::ui
