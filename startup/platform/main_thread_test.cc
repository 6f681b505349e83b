/*
 * Checks that handed-over work runs on the main thread and in order. The tests run on that thread
 * themselves, so work that is posted, or awaited by a worker, runs only while IterateUntil turns
 * the default context.
 */
#include "startup/platform/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace MainThread = VORERaruz::MainThread;

// Iterates the default context on this (the main) thread until `done` or a
// generous limit.
bool IterateUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // Does not block when nothing is pending, so the time limit is looked at on every turn.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainThreadTest, TheTestRunsOnTheMainThreadAndWorkersDoNot) {
  EXPECT_TRUE(MainThread::IsMainThread());
  bool onWorker = true;
  // Joined within the statement, so onWorker is written before it is read.
  std::thread([&onWorker] { onWorker = MainThread::IsMainThread(); }).join();
  EXPECT_FALSE(onWorker);
}

TEST(MainThreadTest, RunAndWaitOnTheMainThreadRunsInline) {
  int ran = 0;
  MainThread::RunAndWait([&ran] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(MainThreadTest, WorkFromAWorkerRunsOnTheMainThreadInOrder) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> allOnMain{true};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      auto note = [&, i] {
        if (!MainThread::IsMainThread()) allOnMain = false;
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      };
      // Waits at 9, 19, 29, 39 and 49. As 49 is the last item, the worker finishes only after all
      // the work has run.
      if (i % 10 == 9) {
        MainThread::RunAndWait(note);  // waits behind what was posted before it
      } else {
        MainThread::Post(note);
      }
    }
    finished = true;
  });
  // Has to come before the join: the worker waits for this thread to run its work.
  ASSERT_TRUE(IterateUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return finished && order.size() == 50;
  }));
  worker.join();
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainThreadTest, WorkPostedFromTheMainThreadRunsLater) {
  std::vector<int> order;
  MainThread::Post([&order] {
    order.push_back(2);
    // Queued while the outer task runs, so 3 can only follow 2.
    MainThread::Post([&order] { order.push_back(3); });
  });
  order.push_back(1);
  ASSERT_TRUE(IterateUntil([&order] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
