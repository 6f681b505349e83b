#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "foundation/threading/event_utils.h"
#include "foundation/threading/native_critical_section.h"
#include "foundation/threading/native_thread.h"

struct AnalyticsData;

namespace zizi {
class Logger;
}

namespace AnalyticsFramework {

class AnalyticsManager;

// The background sender: one worker thread that takes queued records, oldest
// first, and sends each through the manager's synchronous send.
//
// Threads: addEvent() and stop() may be called from any thread; the records
// in the queue belong to the worker until it has sent them (they stay owned
// by the manager). The state is atomic; the queue has its own lock, held for
// one step only.
class AsynchEventProcessor {
 public:
  static constexpr int kStopRequested = 3;
  static constexpr int kRunning = 4;
  static constexpr int kFinished = 5;

  // How long stop() lets the worker drain its queue by default.
  static constexpr int64_t kDefaultDrainMillis = 10000;

  // Starts the worker thread at once.
  explicit AsynchEventProcessor(AnalyticsManager* manager);
  // stop(kDefaultDrainMillis) unless stopped before.
  ~AsynchEventProcessor();
  AsynchEventProcessor(const AsynchEventProcessor&) = delete;
  AsynchEventProcessor& operator=(const AsynchEventProcessor&) = delete;

  bool setLogger(zizi::Logger* logger);

  // Queues the record and wakes the worker. False (nothing queued) when the
  // worker thread could not be started or has finished.
  bool addEvent(AnalyticsData* record);

  // Asks the worker to finish: it sends what is queued for at most
  // `drainMillis`; then the records still queued are dropped (logged), the
  // send in flight is aborted, and the worker is joined. Blocks until then;
  // the wait after the deadline is bounded by the abort (at worst by one
  // request's time-out). Idempotent: a second call, from any thread, returns
  // at once.
  void stop(int64_t drainMillis);

  // Shortens the drain: a stop under way drops what is left at most
  // `millis` from now, and a later stop drains for at most `millis`. A
  // longer limit changes nothing. Any thread; returns at once.
  void limitDrain(int64_t millis);

  int state() const { return state_.load(); }

 private:
  static void MainThreadProc(void* processor);
  void run();
  AnalyticsData* takeFront();
  size_t queueSize();
  void setFinished();

  std::atomic<int> state_{kRunning};
  std::atomic<zizi::Logger*> logger_{nullptr};
  VORERaruz::NativeCriticalSection queueLock_{""};  // guards queue_
  std::deque<AnalyticsData*> queue_;
  AnalyticsManager* manager_;
  ZIZI_Event_t wakeEvent_ = nullptr;
  VORERaruz::NativeThread thread_{false};
  bool threadStarted_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> dropQueued_{false};
  // With finished_: the worker's end, and the drain's end and limit below.
  std::mutex finishedMutex_;
  std::condition_variable finished_;
  bool draining_ = false;                             // a stop waits for the drain
  std::chrono::steady_clock::time_point drainEnd_{};  // when that wait ends
  int64_t drainLimitMillis_ = INT64_MAX;              // for a stop still to come
};

}  // namespace AnalyticsFramework
