#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "download_engine/engine/base_job.h"
#include "download_engine/engine/engine_timing.h"

// Thread states.
enum ThreadState : uint32_t {
  kThreadPauseRequested = 0,
  kThreadIdle = 1,
  kThreadStopRequested = 2,
  kThreadStopped = 3,
  kThreadRunning = 4,
};

// A thread that serves one job queue: pops a job, runs it, and by the job's
// result deletes it or puts it back at the front of the download queue.
//
// A download thread owns one transfer context (its libcurl connections),
// made and destroyed on the thread itself and lent to each job for its run,
// so consecutive segments reuse the thread's keep-alive connection.
//
// Threading: the control operations (pause, resume, stop, terminate) may be
// called from any thread; they reach the current job under the thread's
// mutex. The job's run itself is called outside that mutex.
class WorkerThread {
 public:
  explicit WorkerThread(const EngineTiming& timing);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Queue 0 (downloads) or 1 (serializer); false otherwise.
  bool init(uint32_t queueType, JobPoolContainer* pool);
  // Starts the thread idle; false when not initialised.
  bool start();
  bool pause();
  bool resume();
  // Marks the thread stopping: it takes no job from now on; the job it runs
  // is left alone.
  void requestStop();
  // Marks it stopping and stops the job it runs.
  bool stop();
  bool isAlive() const { return true; }
  void terminateCurrentJob();
  // Stops the thread (forcing a job that does not stop in time) and joins it.
  // `stopAskedMillis`: when the job was asked to stop (the timing's clock),
  // from which its time to stop counts; -1: now.
  bool terminateThread(int64_t stopAskedMillis = -1);

  uint32_t state() const { return state_.load(); }
  uint32_t id() const { return id_; }
  void setId(uint32_t id) { id_ = id; }

 private:
  void threadProc();
  // Wakes the threads waiting on this thread's queue after a state change.
  void wake();

  const EngineTiming timing_;
  bool initialised_ = false;
  std::mutex mutex_;
  std::thread thread_;
  BaseJob* current_ = nullptr;
  uint32_t queueType_ = 0;
  JobPoolContainer* pool_ = nullptr;
  std::atomic<uint32_t> state_{kThreadIdle};
  uint32_t id_ = 0;
};

// The download threads of one download, activated and deactivated one by
// one by the manager thread and the adaptive controller.
//
// Threading: every operation takes the pool's mutex (then a thread's).
class WorkerThreadPool {
 public:
  explicit WorkerThreadPool(const EngineTiming& timing) : timing_(timing) {}
  ~WorkerThreadPool();

  bool createThreads(uint32_t count, JobPoolContainer* jobs);
  void closeAllThreads();
  // Pauses every thread and waits (bounded) until all are idle.
  void pauseAllThreads();
  void activateNextThread();
  void deactivateThread();
  void activateAllThreads();
  void resumeActiveThreads();
  void terminateJobOfThread(uint32_t threadId);
  uint32_t getActiveThreadCount() const;
  uint32_t threadCount() const;
  // Thread id -> thread state.
  std::map<uint32_t, uint32_t> threadStates() const;

 private:
  struct Entry {
    std::unique_ptr<WorkerThread> thread;
    bool active = false;
  };
  void closeLocked();

  const EngineTiming timing_;
  mutable std::mutex mutex_;
  bool initialised_ = false;
  uint32_t activeCount_ = 0;
  std::map<uint32_t, Entry> threads_;
};
