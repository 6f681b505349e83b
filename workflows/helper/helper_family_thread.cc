#include "workflows/helper/helper_family_thread.h"

#include <chrono>

HelperFamilyThread::~HelperFamilyThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!busy_) joinLocked();
}

void HelperFamilyThread::joinLocked() {
  if (thread_.getHandle() == pthread_t{}) return;
  int code = 0;
  (void)thread_.waitForFinish(&code, false);
}

HelperFamilyThread::StartResult HelperFamilyThread::start(std::function<void()> task,
                                                          long long graceMillis) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!done_.wait_for(lock, std::chrono::milliseconds(graceMillis),
                      [this] { return !busy_; })) {
    return StartResult::kBusy;
  }
  // The previous task has returned; its thread ends at once.
  joinLocked();
  task_ = std::move(task);
  busy_ = true;
  pthread_t handle{};
  if (!thread_.createNativeThread(&HelperFamilyThread::Trampoline, this, &handle) ||
      handle == pthread_t{}) {
    busy_ = false;
    task_ = nullptr;
    return StartResult::kFailed;
  }
  return StartResult::kStarted;
}

bool HelperFamilyThread::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

bool HelperFamilyThread::finish(long long millis) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto idle = [this] { return !busy_; };
  if (millis < 0) {
    done_.wait(lock, idle);
  } else if (!done_.wait_for(lock, std::chrono::milliseconds(millis), idle)) {
    return false;
  }
  joinLocked();
  return true;
}

void HelperFamilyThread::Trampoline(void* self) {
  auto* family = static_cast<HelperFamilyThread*>(self);
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(family->mutex_);
    task.swap(family->task_);
  }
  task();
  std::lock_guard<std::mutex> lock(family->mutex_);
  family->busy_ = false;
  family->done_.notify_all();
}
