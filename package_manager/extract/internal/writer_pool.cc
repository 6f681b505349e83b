/*
 * Runs file writes on worker threads fed from one queue. `add` pushes a job; a worker pops it,
 * writes it with the mutex released, then retakes the mutex to update `busy_` and the failure
 * state. `mutex_` guards the queue, `busy_`, `closed_` and `firstFailure_`, while `failed_` is
 * atomic so that it can be read without the lock. `close` lets the workers empty the queue,
 * whereas the destructor discards what is queued.
 */
#include "package_manager/extract/internal/writer_pool.h"

#include <memory>
#include <system_error>
#include <utility>

#include "package_manager/extract/internal/pread_file_funcs.h"

namespace velna::PackageDownloadManager::zip_internal {
namespace {

// Each worker's copy buffer: output files are written in pieces of this size.
constexpr size_t kWorkerBufferSize = 262144;

}  // namespace

WriterPool::~WriterPool() { stopAndJoin(); }

size_t WriterPool::start(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for can still serve the queue, so only an answer of 0 leaves the
      // pool without workers.
      break;
    }
  }
  return threads_.size();
}

void WriterPool::add(size_t index, EntryPlan plan, uint32_t mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || failed_.load()) return;
    queue_.push_back(Job{index, std::move(plan), mode});
  }
  jobReady_.notify_one();
}

void WriterPool::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  jobReady_.notify_all();
}

bool WriterPool::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  drained_.wait(lock, [&] { return failed_.load() || (queue_.empty() && busy_ == 0); });
  return !failed_.load();
}

size_t WriterPool::firstFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstFailure_;
}

void WriterPool::stopAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  jobReady_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WriterPool::work() {
  auto handle = UnzHandle::Open(archiveFd_);
  if (!handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    queue_.clear();
    jobReady_.notify_all();
    drained_.notify_all();
  } else {
    auto buffer = std::make_unique<char[]>(kWorkerBufferSize);
    EntryWriter writer(destinationFd_, buffer.get(), kWorkerBufferSize, userData_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      jobReady_.wait(lock, [&] { return !queue_.empty() || closed_ || failed_.load(); });
      if (queue_.empty() || failed_.load()) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Counted before the mutex is released; otherwise `wait` could see an empty queue and report
      // completion while this entry is still being written.
      ++busy_;
      lock.unlock();
      const bool written =
          writer.writeFile(*handle, directory_, job.index, job.plan, job.mode, sink_);
      lock.lock();
      --busy_;
      // If two entries fail side by side, the worker that gets the mutex first sets the index and
      // the second leaves it alone.
      if (!written && !failed_.load()) {
        firstFailure_ = job.index;
        failed_ = true;
        queue_.clear();
        jobReady_.notify_all();  // idle workers end at once
      }
      if (failed_.load() || (queue_.empty() && busy_ == 0)) drained_.notify_all();
    }
  }
  sink_.workerExits();
}

}  // namespace velna::PackageDownloadManager::zip_internal
