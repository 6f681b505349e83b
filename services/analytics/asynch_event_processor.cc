/*
 * Posts analytics events one after another on a worker thread. addEvent appends a record under
 * queueLock_ and signals wakeEvent_; the worker takes records from the front and hands them to the
 * manager. stop requests the end and waits for the queue to drain up to a deadline, after which it
 * has the rest dropped and aborts the send in flight until the worker reports that it has
 * finished. limitDrain can bring that deadline forward from another thread; the deadline and its
 * limit are guarded by finishedMutex_.
 */
#include "services/analytics/asynch_event_processor.h"

#include <algorithm>
#include <chrono>

#include "foundation/logging/logger.h"
#include "services/analytics/analytics_framework_manager.h"
#include "services/analytics/ets_utils.h"

namespace AnalyticsFramework {
namespace {

// How often the stopping thread repeats its abort while it waits for the
// worker after the deadline.
constexpr auto kAbortRepeat = std::chrono::milliseconds(50);

}  // namespace

AsynchEventProcessor::AsynchEventProcessor(AnalyticsManager* manager) : manager_(manager) {
  wakeEvent_ = VORERaruz::EventUtils::CreateEvnt();
  if (wakeEvent_) {
    threadStarted_ =
        thread_.createNativeThread(&AsynchEventProcessor::MainThreadProc, this, nullptr);
  }
  // Without a worker the processor counts as finished from the start: addEvent refuses records and
  // stop returns without waiting.
  if (!threadStarted_) state_ = kFinished;
}

AsynchEventProcessor::~AsynchEventProcessor() {
  stop(kDefaultDrainMillis);
  if (wakeEvent_) VORERaruz::EventUtils::DestroyEvent(wakeEvent_);
}

bool AsynchEventProcessor::setLogger(zizi::Logger* logger) {
  logger_ = logger;
  return true;
}

bool AsynchEventProcessor::addEvent(AnalyticsData* record) {
  zizi::Logger* logger = logger_.load();
  if (!threadStarted_ || state_.load() == kFinished) {
    ETS_LOG_INFO(logger, "Thread is not live. So event with guid '%s' will NOT not be sent",
                 record->event().eventGuid.c_str());
    return false;
  }
  {
    VORERaruz::AutoAcquireCriticalSection guard(queueLock_);
    queue_.push_back(record);
  }
  VORERaruz::EventUtils::SetEvnt(wakeEvent_);
  ETS_LOG_DEBUG(logger, "Event with guid '%s' is added to the queue",
                record->event().eventGuid.c_str());
  return true;
}

void AsynchEventProcessor::stop(int64_t drainMillis) {
  // The exchange lets one caller through, so the destructor's stop does nothing after an explicit
  // one.
  if (stopped_.exchange(true)) return;
  zizi::Logger* logger = logger_.load();
  ETS_LOG_INFO(logger, "Waiting for the async thread to get the task completed");
  if (!threadStarted_) return;  // nothing will ever finish
  if (state_ != kFinished) state_ = kStopRequested;
  VORERaruz::EventUtils::SetEvnt(wakeEvent_);

  auto finished = [this] { return state_.load() == kFinished; };
  {
    std::unique_lock<std::mutex> lock(finishedMutex_);
    // The smaller value wins: a drain of 10000 ms with an earlier limit of 1000 ms ends after 1000
    // ms.
    drainEnd_ = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(std::min(drainMillis, drainLimitMillis_));
    draining_ = true;
    // A limit that comes meanwhile moves the end closer: the wait starts
    // again towards it.
    bool drained = false;
    for (;;) {
      const auto end = drainEnd_;
      if (!finished_.wait_until(lock, end, [&] { return finished() || drainEnd_ != end; })) {
        break;
      }
      if (finished()) {
        drained = true;
        break;
      }
    }
    draining_ = false;
    if (!drained) {
      // The deadline has passed: what is still queued is dropped, and the
      // send in flight gives up.
      dropQueued_ = true;
      // Wakes a worker that is waiting on an empty queue, so that it sees the changed flags.
      VORERaruz::EventUtils::SetEvnt(wakeEvent_);
      while (!finished()) {
        // The worker needs this mutex in setFinished, so it is released during the abort. The
        // abort is repeated because the worker looks at dropQueued_ between records and may just
        // be starting another send.
        lock.unlock();
        manager_->abortSending();
        lock.lock();
        finished_.wait_for(lock, kAbortRepeat, finished);
      }
    }
  }
  thread_.waitForFinish(nullptr, false);
  ETS_LOG_DEBUG(logger, "Cleaning up the event queue");
  VORERaruz::AutoAcquireCriticalSection guard(queueLock_);
  queue_.clear();
}

void AsynchEventProcessor::MainThreadProc(void* processor) {
  static_cast<AsynchEventProcessor*>(processor)->run();
}

void AsynchEventProcessor::limitDrain(int64_t millis) {
  std::lock_guard<std::mutex> lock(finishedMutex_);
  drainLimitMillis_ = std::min(drainLimitMillis_, millis);
  // Before the drain starts, storing the limit is enough, as stop applies it. During a drain the
  // new end counts from now and is used only if it is earlier than the current one.
  if (!draining_) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  if (end < drainEnd_) {
    drainEnd_ = end;
    finished_.notify_all();
  }
}

AnalyticsData* AsynchEventProcessor::takeFront() {
  VORERaruz::AutoAcquireCriticalSection guard(queueLock_);
  if (queue_.empty()) return nullptr;
  AnalyticsData* record = queue_.front();
  queue_.pop_front();
  return record;
}

size_t AsynchEventProcessor::queueSize() {
  VORERaruz::AutoAcquireCriticalSection guard(queueLock_);
  return queue_.size();
}

void AsynchEventProcessor::setFinished() {
  // Changing the state under the mutex keeps stop from missing the notification between its check
  // and its wait.
  std::lock_guard<std::mutex> lock(finishedMutex_);
  state_ = kFinished;
  finished_.notify_all();
}

void AsynchEventProcessor::run() {
  initializeCOM();
  for (;;) {
    zizi::Logger* logger = logger_.load();
    // A stop request alone does not end the loop: queued records are still sent until the queue is
    // empty or dropQueued_ is set.
    if (state_ == kStopRequested) {
      const size_t left = queueSize();
      if (left == 0) break;
      if (dropQueued_) {
        ETS_LOG_WARN(logger, "%zu events were not sent before the shutdown deadline; dropped",
                     left);
        break;
      }
    }
    AnalyticsData* record = takeFront();
    if (!record) {
      if (VORERaruz::EventUtils::WaitforEvent(wakeEvent_, -1) == 2) {
        ETS_LOG_WARN(logger, "failure in WaitforEvent");
      }
      continue;
    }
    const char* guid = record->event().eventGuid.c_str();
    // A discarded record is skipped here, at its turn, and does not reach the manager.
    if (!record->getShouldSend()) {
      ETS_LOG_INFO(logger, "Event with guid '%s' has been discarded. So it won't be sent",
                   guid);
      continue;
    }
    ETS_LOG_INFO(logger, "Event with guid '%s' is being sent", guid);
    const int result = manager_->sendEvent(record);
    if (result != -8) record->setIsEventSent(true);  // an attempt was made
  }
  ETS_LOG_INFO(logger_.load(), "Async thread is completed. Now exiting from function.");
  unInitializeCOM();
  setFinished();
}

}  // namespace AnalyticsFramework
