// Main-thread hand-over over the GLib default main context.
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "startup/platform/main_thread.h"

namespace VORERaruz::MainThread {
namespace {

// One FIFO for every thread's work, drained by one idle source at a time, so
// that work runs on the main thread in the order it was handed over (GLib does
// not promise an order between separate sources).
struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool drainScheduled = false;
};

Queue& TheQueue() {
  static Queue* queue = new Queue;  // lives to the end of the process
  return *queue;
}

gboolean Drain(gpointer) {
  Queue& queue = TheQueue();
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      if (queue.tasks.empty()) {
        queue.drainScheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    task();
  }
}

}  // namespace

bool IsMainThread() { return syscall(SYS_gettid) == getpid(); }

void Post(std::function<void()> work) {
  Queue& queue = TheQueue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.tasks.push_back(std::move(work));
  if (!queue.drainScheduled) {
    queue.drainScheduled = true;
    // An idle source always runs later on the context's owner; invoking the
    // context directly could run the work on the calling thread when nobody
    // holds the context at that moment.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, Drain, nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
}

void RunAndWait(const std::function<void()>& work) {
  if (IsMainThread()) {
    work();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable signal;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  Post([&work, done] {
    work();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->finished = true;
    done->signal.notify_one();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  done->signal.wait(lock, [&done] { return done->finished; });
}

}  // namespace VORERaruz::MainThread
