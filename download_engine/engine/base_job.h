#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace DLEHTTPCommunicator {
class TransferContext;
}

// Job states.
enum JobState : uint32_t {
  kJobPausedRunning = 0,
  kJobIdle = 1,
  kJobStopping = 2,
  kJobStopped = 3,
  kJobRunning = 4,
  kJobDone = 5,
  kJobError = 7,
  kJobBackoff = 8,
};

// Results of BaseJob::run for the worker thread.
enum JobResult : int {
  kJobFinished = 0,
  kJobFailed = 1,
  kJobPaused = 2,
  kJobCancelled = 3,
};

// A unit of work of a download, run by a WorkerThread.
//
// Threading: run is called by one worker thread; the state operations may
// come from any thread and only change the state word (and, for download
// jobs, cancel the transfer).
class BaseJob {
 public:
  explicit BaseJob(uint32_t jobId) : jobId_(jobId) {}
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  virtual int run(uint32_t threadId) = 0;
  virtual bool pauseJob();
  virtual bool resumeJob();
  virtual bool stop();
  virtual bool terminate() { return true; }
  virtual bool resetAfterError() { return true; }
  // The connections of the thread that is about to run the job (null once
  // the run is over). Called by the worker thread, on itself, right before
  // and after run; jobs that make no requests ignore it.
  virtual void useTransferContext(DLEHTTPCommunicator::TransferContext*) {}

  uint32_t jobId() const { return jobId_; }
  uint32_t state() const { return state_.load(); }
  void setState(uint32_t state) { state_.store(state); }
  // Marks the job running when it is idle or stopped (a worker thread does
  // this before run, under its own mutex, so that a pause arriving later
  // is not overwritten).
  void markRunning();

 protected:
  uint32_t jobId_;
  std::atomic<uint32_t> state_{kJobIdle};
};

// The two job queues of a download: 0 download jobs, 1 serializer jobs.
//
// Threading: each queue has its own mutex; every operation may come from any
// thread.
class JobPoolContainer {
 public:
  static constexpr int kDownloadQueue = 0;
  static constexpr int kSerializationQueue = 1;

  bool enqueueJob(std::unique_ptr<BaseJob> job, int type);
  bool enqueueJobAtFront(std::unique_ptr<BaseJob> job, int type);
  // The front job, or null when the queue is empty.
  std::unique_ptr<BaseJob> popNextJob(int type);
  // The front job; when the queue is empty, waits up to `waitMillis` (real
  // time) for one to be queued, or for a wake-up after `seenWakeups` (see
  // wakeWaiters), then null. Blocks the calling thread.
  std::unique_ptr<BaseJob> waitForNextJob(int type, int64_t waitMillis,
                                          std::optional<uint64_t> seenWakeups = std::nullopt);
  // Wake-ups of queue `type` so far. A thread reads this before it looks at
  // its own state, then waits with it, so a change made in between is not
  // slept through.
  uint64_t wakeCount(int type) const;
  // Blocks until a wake-up of queue `type` after `seenWakeups`, or
  // `waitMillis` (real time).
  void waitForWake(int type, uint64_t seenWakeups, int64_t waitMillis);
  // Wakes every thread waiting on queue `type` (a thread's state changed).
  void wakeWaiters(int type);
  size_t jobCount(int type) const;
  void clearAll();

 private:
  struct Queue {
    mutable std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::unique_ptr<BaseJob>> jobs;
    uint64_t wakeups = 0;
  };
  Queue queues_[2];
};
