/*
 * Implements the job state word and the two queues that hand jobs from producers to worker
 * threads. State changes are compare-and-exchange loops, so a pause, resume or stop from another
 * thread is never lost to a stale read. Each queue pairs its jobs with a wake-up counter under one
 * mutex and one condition variable, so a thread can wait for work, for a signal, or for both.
 * Ownership of a job moves into the queue and out again to whoever pops it.
 */
#include "download_engine/engine/base_job.h"

#include <algorithm>
#include <chrono>

#include "download_engine/engine_log.h"

bool BaseJob::pauseJob() {
  uint32_t current = state_.load();
  for (;;) {
    if (current == kJobStopping || current == kJobStopped || current == kJobDone) {
      dle::LogTrace("BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
    // Only a running job becomes paused-running; the other states that pass the check become idle.
    // A failed exchange reloads `current`, so the check above runs again on the fresh state.
    const uint32_t next = current == kJobRunning ? kJobPausedRunning : kJobIdle;
    if (state_.compare_exchange_weak(current, next)) return true;
  }
}

bool BaseJob::resumeJob() {
  uint32_t current = state_.load();
  for (;;) {
    if (current == kJobStopping || current == kJobStopped || current == kJobDone) {
      dle::LogTrace("BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
    if (state_.compare_exchange_weak(current, kJobRunning)) return true;
  }
}

bool BaseJob::stop() {
  uint32_t current = state_.load();
  for (;;) {
    // A job that has already ended goes straight to stopped; any other is only marked as stopping.
    const uint32_t next =
        (current == kJobStopped || current == kJobDone) ? kJobStopped : kJobStopping;
    if (state_.compare_exchange_weak(current, next)) return true;
  }
}

void BaseJob::markRunning() {
  uint32_t current = state_.load();
  // A paused-running or stopping state is left alone, so a request that came first survives the
  // start of the run.
  while ((current == kJobIdle || current == kJobStopped || current == kJobBackoff) &&
         !state_.compare_exchange_weak(current, kJobRunning)) {
  }
}

bool JobPoolContainer::enqueueJob(std::unique_ptr<BaseJob> job, int type) {
  // A refused job is destroyed, since the caller has already given up ownership.
  if (!job || type < 0 || type > 1) {
    dle::LogError("JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(queues_[type].mutex);
    queues_[type].jobs.push_back(std::move(job));
  }
  // Job waiters and wake-up waiters share this condition variable. Waking just one could pick a
  // thread in waitForWake, which ignores jobs, and leave a job waiter asleep.
  queues_[type].queued.notify_all();
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(std::unique_ptr<BaseJob> job, int type) {
  if (!job || type < 0 || type > 1) {
    dle::LogError("JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(queues_[type].mutex);
    queues_[type].jobs.push_front(std::move(job));
  }
  queues_[type].queued.notify_all();
  return true;
}

std::unique_ptr<BaseJob> JobPoolContainer::popNextJob(int type) {
  if (type < 0 || type > 1) {
    dle::LogError("JobPoolContainer::popNextJob : invalid parameters. ");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(queues_[type].mutex);
  if (queues_[type].jobs.empty()) return nullptr;
  std::unique_ptr<BaseJob> job = std::move(queues_[type].jobs.front());
  queues_[type].jobs.pop_front();
  return job;
}

std::unique_ptr<BaseJob> JobPoolContainer::waitForNextJob(int type, int64_t waitMillis,
                                                          std::optional<uint64_t> seenWakeups) {
  if (type < 0 || type > 1) {
    dle::LogError("JobPoolContainer::popNextJob : invalid parameters. ");
    return nullptr;
  }
  Queue& queue = queues_[type];
  std::unique_lock<std::mutex> lock(queue.mutex);
  // Without a count from the caller, only wake-ups from now on end the wait. With an older count,
  // a wake-up that has already happened skips the wait.
  const uint64_t seen = seenWakeups.value_or(queue.wakeups);
  if (queue.jobs.empty() && queue.wakeups == seen) {
    queue.queued.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(waitMillis, 0)),
                          [&] { return !queue.jobs.empty() || queue.wakeups != seen; });
  }
  // A queued job is handed out even when a wake-up ended the wait; null means a wake-up or the
  // time limit came with nothing queued.
  if (queue.jobs.empty()) return nullptr;
  std::unique_ptr<BaseJob> job = std::move(queue.jobs.front());
  queue.jobs.pop_front();
  return job;
}

uint64_t JobPoolContainer::wakeCount(int type) const {
  if (type < 0 || type > 1) return 0;
  std::lock_guard<std::mutex> lock(queues_[type].mutex);
  return queues_[type].wakeups;
}

void JobPoolContainer::waitForWake(int type, uint64_t seenWakeups, int64_t waitMillis) {
  if (type < 0 || type > 1) return;
  Queue& queue = queues_[type];
  std::unique_lock<std::mutex> lock(queue.mutex);
  // The condition is tested before sleeping: if 0 was seen and the counter is now 1, this returns
  // at once. Queued jobs do not end this wait.
  queue.queued.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(waitMillis, 0)),
                        [&] { return queue.wakeups != seenWakeups; });
}

void JobPoolContainer::wakeWaiters(int type) {
  if (type < 0 || type > 1) return;
  {
    std::lock_guard<std::mutex> lock(queues_[type].mutex);
    // Counted under the mutex, so a waiter cannot miss the change between testing its condition
    // and going to sleep.
    ++queues_[type].wakeups;
  }
  queues_[type].queued.notify_all();
}

size_t JobPoolContainer::jobCount(int type) const {
  if (type < 0 || type > 1) return 0;
  std::lock_guard<std::mutex> lock(queues_[type].mutex);
  return queues_[type].jobs.size();
}

void JobPoolContainer::clearAll() {
  for (int type = 0; type < 2; ++type) {
    for (;;) {
      // Taking jobs one at a time lets each be destroyed after the queue's mutex is released.
      std::unique_ptr<BaseJob> job = popNextJob(type);
      if (!job) break;
    }
  }
}
