/*
 * Runs queued jobs on threads that can be paused, resumed and stopped from outside, singly or as a
 * pool. A controlling call writes the wanted state into state_, wakes the queue's waiters and,
 * where a running job is concerned, reaches it through current_ under the thread's mutex_. The
 * loop in threadProc reads the state, takes a job, runs it without the lock, then drops it or puts
 * it back at the front of a queue. Pool threads start idle and take jobs once activated. The
 * pool's own mutex guards its map and active marks, and is taken before a thread's mutex.
 */
#include "download_engine/engine/worker_thread.h"

#include <algorithm>
#include <system_error>

#include "download_engine/engine_log.h"
#include "download_engine/http/transfer_context.h"

WorkerThread::WorkerThread(const EngineTiming& timing) : timing_(timing) {}

// Destroying a joinable std::thread would end the program, hence the join. The current job is not
// told to stop here, so the join lasts until its run returns; terminateThread is the way to cut a
// job short.
WorkerThread::~WorkerThread() {
  if (thread_.joinable()) {
    state_ = kThreadStopRequested;
    dle::LogTrace("trying to close the thread handle (%u)", id_);
    thread_.join();
  }
}

bool WorkerThread::init(uint32_t queueType, JobPoolContainer* pool) {
  if (queueType > 1 || pool == nullptr) {
    dle::LogError("WorkerThread::init : invalid paramters");
    return false;
  }
  queueType_ = queueType;
  pool_ = pool;
  initialised_ = true;
  return true;
}

// The new thread begins idle and takes no job until resume is called.
bool WorkerThread::start() {
  if (!initialised_) {
    dle::LogError("Thread is not initialized, so it cannot run");
    return false;
  }
  // Also true of a thread whose loop has ended but which was not joined. Assigning over a joinable
  // std::thread would end the program.
  if (thread_.joinable()) {
    dle::LogInfo("thread (%u) is already running. Closing it first", id_);
    terminateThread();
  }
  // Must come before the thread exists: terminateThread leaves kThreadStopped behind, and
  // threadProc returns at once when it finds that state.
  state_ = kThreadIdle;
  try {
    thread_ = std::thread([this] { threadProc(); });
  } catch (const std::system_error& error) {
    dle::LogError("failed to create a new thread. Fatal Error. %d", error.code().value());
    return false;
  }
  return true;
}

// Only asks for the pause and does not wait for it: the loop turns the request into kThreadIdle
// once the current job's run has returned.
bool WorkerThread::pause() {
  if (!initialised_ || state_ == kThreadStopped || state_ == kThreadStopRequested) {
    dle::LogInfo("thread is either stopped or not initialized");
    return false;
  }
  state_ = kThreadPauseRequested;
  dle::LogTrace("pausing the thread (%u)", id_);
  wake();
  // Taken after the state is set. threadProc checks the state under this same lock before it
  // publishes a job in current_, so either it sees the request and puts the job back, or the job
  // is found here.
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr) current_->pauseJob();
  return true;
}

bool WorkerThread::resume() {
  if (!initialised_ || state_ == kThreadStopped || state_ == kThreadStopRequested) {
    dle::LogInfo("thread is either stopped or not initialized");
    return false;
  }
  state_ = kThreadRunning;
  dle::LogTrace("running the thread (%u)", id_);
  wake();
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr) current_->resumeJob();
  return true;
}

// Sets the state and wakes the thread without touching its job, so that a pool can keep all its
// threads from taking new jobs before it stops the first running one.
void WorkerThread::requestStop() {
  if (initialised_ && state_ != kThreadStopped) {
    state_ = kThreadStopRequested;
    wake();
  }
}

// Asks the thread and its job to stop but does not join; terminateThread does that.
bool WorkerThread::stop() {
  if (initialised_ && state_ != kThreadStopped) {
    requestStop();
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ != nullptr) current_->stop();
  }
  return true;
}

void WorkerThread::wake() {
  if (pool_ != nullptr) pool_->wakeWaiters(static_cast<int>(queueType_));
}

void WorkerThread::terminateCurrentJob() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr) current_->terminate();
}

// Stops the job in stages: a plain stop, a terminate after jobForceMillis, and after
// jobAbandonMillis a last terminate before the join. A negative stopAskedMillis means the waiting
// time starts now; otherwise the time since that moment already counts.
bool WorkerThread::terminateThread(int64_t stopAskedMillis) {
  if (!initialised_) return true;
  state_ = kThreadStopRequested;
  wake();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_ != nullptr) {
      current_->stop();
      const int64_t step = 10;
      bool forced = false;
      const int64_t since =
          stopAskedMillis < 0 ? 0 : timing_.clock->MonotonicMillis() - stopAskedMillis;
      // If the stop was asked at 1000 and this thread's turn comes at 1400, waited starts at 400.
      // From there it grows by the nominal step, not by the clock.
      for (int64_t waited = std::max<int64_t>(since, 0);; waited += step) {
        // Looked up anew in each round, since the lock is released during the sleep and threadProc
        // may have cleared current_ and destroyed the job.
        if (current_ == nullptr) break;
        const uint32_t jobState = current_->state();
        if (jobState == kJobStopped || jobState == kJobDone || jobState == kJobError) break;
        if (!forced && waited >= timing_.jobForceMillis) {
          dle::LogInfo("forcing the job (%u) to terminate.", current_->jobId());
          current_->terminate();
          forced = true;
        }
        if (waited >= timing_.jobAbandonMillis) {
          dle::LogError("job (%u) is still not terminated. Closing the thread handle now",
                        current_->jobId());
          // Last resort: cancel the transfer so that the join below ends.
          current_->terminate();
          break;
        }
        // threadProc needs this mutex to clear current_, so holding it through the sleep would
        // keep a finished job from being noticed.
        lock.unlock();
        timing_.clock->SleepMillis(step);
        lock.lock();
      }
    }
  }
  if (thread_.joinable()) {
    dle::LogTrace("trying to close the thread handle (%u)", id_);
    // Must run without mutex_, which the loop still takes on its way out of a job.
    thread_.join();
  }
  state_ = kThreadStopped;
  return true;
}

void WorkerThread::threadProc() {
  if (state_ == kThreadStopped) return;
  const int queue = static_cast<int>(queueType_);
  // A download thread's connections, lent to each job it runs and closed
  // here, on this thread, when the loop ends (every run has returned by
  // then).
  std::unique_ptr<DLEHTTPCommunicator::TransferContext> transfers;
  if (queueType_ == JobPoolContainer::kDownloadQueue) {
    transfers = std::make_unique<DLEHTTPCommunicator::TransferContext>();
  }
  for (;;) {
    // Read before the state: a state change after this point wakes the
    // waits below (see wakeWaiters).
    const uint64_t wakeups = pool_->wakeCount(queue);
    uint32_t state = state_.load();
    if (state == kThreadStopRequested || state == kThreadStopped) break;
    if (state == kThreadPauseRequested) {
      // An exchange, not a plain store: a stop or resume that arrived since the load stays in
      // place and is read in the next round.
      state_.compare_exchange_strong(state, kThreadIdle);
      continue;
    }
    if (state != kThreadRunning) {
      pool_->waitForWake(queue, wakeups, timing_.idlePollMillis);
      continue;
    }
    // A thread without a job wakes as soon as one is queued (a serializer
    // that polled would let received bytes pile up in memory) or its state
    // changes, and looks at its state at least every poll interval.
    std::unique_ptr<BaseJob> job =
        pool_->waitForNextJob(queue, timing_.idlePollMillis, wakeups);
    // Nothing was queued before the wait ended, or the thread was woken for a state change; either
    // way the state is read again first.
    if (!job) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_.load() != kThreadRunning) {
        // Paused or stopped between the pop and now: the job goes back to
        // the queue it came from.
        pool_->enqueueJobAtFront(std::move(job), queue);
        continue;
      }
      job->markRunning();
      current_ = job.get();
    }
    job->useTransferContext(transfers.get());
    const int result = job->run(id_);
    // Taken back before the job can return to a queue, where another thread may pick it up: the
    // connections belong to this thread.
    job->useTransferContext(nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared under the lock before the job is destroyed or handed on, so pause, stop and
      // terminateCurrentJob cannot reach a job this thread no longer owns.
      current_ = nullptr;
    }
    switch (result) {
      case kJobFinished:
        job.reset();
        break;
      case kJobFailed:
        // The job itself decides on a retry: if its state is still kJobError after the reset it is
        // dropped, otherwise it goes to the front and is run again.
        job->resetAfterError();
        if (job->state() == kJobError) {
          dle::LogError(
              "WorkerThread::ThreadProc Current job is in Error State which is not "
              "recoverable");
          job.reset();
        } else {
          pool_->enqueueJobAtFront(std::move(job), JobPoolContainer::kDownloadQueue);
        }
        break;
      case kJobPaused: {
        // A job that backs off also parks its thread, which takes nothing more until resumed. The
        // exchange succeeds only from kThreadRunning, so a pause or stop requested meanwhile is
        // kept.
        if (job->state() == kJobBackoff) {
          uint32_t running = kThreadRunning;
          state_.compare_exchange_strong(running, kThreadIdle);
        }
        pool_->enqueueJobAtFront(std::move(job), JobPoolContainer::kDownloadQueue);
        break;
      }
      default:
        pool_->enqueueJobAtFront(std::move(job), JobPoolContainer::kDownloadQueue);
        break;
    }
  }
}

WorkerThreadPool::~WorkerThreadPool() { closeAllThreads(); }

bool WorkerThreadPool::createThreads(uint32_t count, JobPoolContainer* jobs) {
  // Takes and releases the pool's mutex itself, so it has to come before the lock below.
  closeAllThreads();
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    auto thread = std::make_unique<WorkerThread>(timing_);
    // Spaces out the starts: four threads mean three gaps, with none before the first.
    if (i > 0) timing_.clock->SleepMillis(timing_.threadStartGapMillis);
    thread->setId(i);
    if (!thread->init(JobPoolContainer::kDownloadQueue, jobs) || !thread->start()) {
      dle::LogError("Failed to create a new worker thead .");
      // closeLocked does nothing while this is false, and the threads already started would be
      // left running. If the third start fails, the first two are closed here.
      initialised_ = true;
      closeLocked();
      return false;
    }
    // Not active yet: activateNextThread or activateAllThreads sets it to work.
    threads_[i] = Entry{std::move(thread), false};
  }
  initialised_ = true;
  return true;
}

// The caller must hold mutex_. It stays held through the joins, so a job that calls back into the
// pool meanwhile would block the close. A second call finds initialised_ false and returns.
void WorkerThreadPool::closeLocked() {
  if (!initialised_) return;
  // Every job is asked at once, and their times to stop run together: a
  // job stalled on a silent server does not make the next one wait longer.
  const int64_t asked = timing_.clock->MonotonicMillis();
  // No thread takes a job any more before the first job is stopped: a job
  // that a stopped thread puts back (its transfer cut, it may look like a
  // failure to be retried) stays in the queue instead of running again on a
  // thread not yet reached.
  for (auto& [id, entry] : threads_) entry.thread->requestStop();
  for (auto& [id, entry] : threads_) entry.thread->stop();
  for (auto& [id, entry] : threads_) entry.thread->terminateThread(asked);
  threads_.clear();
  activeCount_ = 0;
  initialised_ = false;
}

void WorkerThreadPool::closeAllThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeLocked();
}

// Leaves the active marks as they are, so that resumeActiveThreads can later wake the same threads
// and no others.
void WorkerThreadPool::pauseAllThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_) return;
  for (auto& [id, entry] : threads_) entry.thread->pause();
  if (threads_.empty()) {
    timing_.clock->SleepMillis(10);
    return;
  }
  // Waits because pause only asks. Threads that were already idle pass through
  // kThreadPauseRequested as well and must wake to become idle again. When the time runs out, the
  // call returns with a warning and a job may still be running.
  for (int64_t waited = 0; waited < timing_.pauseWaitMillis; waited += 10) {
    bool allIdle = true;
    for (auto& [id, entry] : threads_) {
      if (entry.thread->state() != kThreadIdle) allIdle = false;
    }
    if (allIdle) return;
    timing_.clock->SleepMillis(10);
  }
  dle::LogWarn("not every download thread went idle in time");
}

// Picks the lowest inactive id, while deactivateThread picks the highest active one, so the active
// threads are always the lowest ids: with 0, 1 and 2 active, the next is 3, and a deactivation
// takes 2.
void WorkerThreadPool::activateNextThread() {
  dle::LogTrace("inside activate next thread api");
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, entry] : threads_) {
    if (entry.active) continue;
    entry.thread->resume();
    dle::LogInfo("activating a thread - %u", id);
    entry.active = true;
    ++activeCount_;
    return;
  }
}

// The thread is paused, not ended, and can be activated again later.
void WorkerThreadPool::deactivateThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
    if (!it->second.active) continue;
    it->second.thread->pause();
    dle::LogInfo("deactivating a thread - %u", it->first);
    it->second.active = false;
    --activeCount_;
    return;
  }
}

void WorkerThreadPool::activateAllThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, entry] : threads_) {
    entry.thread->resume();
    entry.active = true;
  }
  activeCount_ = static_cast<uint32_t>(threads_.size());
  dle::LogInfo("thread count is %zu and active thread count is %u", threads_.size(),
               activeCount_);
}

// Also restarts a thread that went idle because its job backed off: that changes its state but not
// its active mark.
void WorkerThreadPool::resumeActiveThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, entry] : threads_) {
    if (entry.active) entry.thread->resume();
  }
}

// An id not in the map is ignored. The thread itself lives on; its current job is cut short.
void WorkerThreadPool::terminateJobOfThread(uint32_t threadId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = threads_.find(threadId);
  if (found != threads_.end()) found->second.thread->terminateCurrentJob();
}

// Counts the active marks, not the running threads: paused threads and those idle after a backoff
// are included.
uint32_t WorkerThreadPool::getActiveThreadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeCount_;
}

uint32_t WorkerThreadPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(threads_.size());
}

// A snapshot: the pool's mutex keeps the map steady, but the threads go on changing their own
// states.
std::map<uint32_t, uint32_t> WorkerThreadPool::threadStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint32_t, uint32_t> states;
  for (const auto& [id, entry] : threads_) states[id] = entry.thread->state();
  return states;
}
