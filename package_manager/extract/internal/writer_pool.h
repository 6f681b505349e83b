#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "package_manager/extract/internal/central_directory.h"
#include "package_manager/extract/internal/entry_writer.h"

namespace velna::PackageDownloadManager::zip_internal {

// Writes file entries of one archive on worker threads. Each worker reads
// through its own minizip handle over the shared archive descriptor (pread
// keeps their reads independent) and writes through its own EntryWriter and
// buffer. Entries can be queued before and while the workers run.
//
// The first entry that fails (CRC, size, write error, or a callback that
// answered stop) fails the pool: queued entries are dropped and the workers
// take no further entry; an entry already being written by another worker
// finishes. A failed entry leaves no partial file (EntryWriter removes it).
//
// Threads: every member is called by one owning thread. The workers call
// `sink` concurrently, and `sink.workerExits()` once each as they end.
// The descriptors, the directory and the sink are borrowed and must outlive
// the pool; the destructor stops the workers and waits for them.
class WriterPool {
 public:
  WriterPool(int archiveFd, int destinationFd, const CentralDirectory& directory,
             void* userData, CallbackSink& sink)
      : archiveFd_(archiveFd),
        destinationFd_(destinationFd),
        directory_(directory),
        userData_(userData),
        sink_(sink) {}
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  // Starts up to `count` workers and answers how many started.
  size_t start(size_t count);
  // Queues the file entry `index`, planned as `plan`, written with `mode`.
  // Never blocks for long; ignored once the pool has failed or closed.
  void add(size_t index, EntryPlan plan, uint32_t mode);
  // No more entries: the workers end once the queue is empty.
  void close();
  // Blocks until every queued entry is written, or until the pool fails.
  // True when nothing failed.
  [[nodiscard]] bool wait();
  bool failed() const { return failed_.load(); }
  // The first entry that failed, or kNoEntry (none, or a worker could not
  // open its reader).
  static constexpr size_t kNoEntry = SIZE_MAX;
  size_t firstFailure() const;

 private:
  struct Job {
    size_t index;
    EntryPlan plan;
    uint32_t mode;
  };

  void work();
  void stopAndJoin();

  const int archiveFd_;
  const int destinationFd_;
  const CentralDirectory& directory_;
  void* const userData_;
  CallbackSink& sink_;

  mutable std::mutex mutex_;
  std::condition_variable jobReady_;  // workers: a job was queued, or the pool closed
  std::condition_variable drained_;   // wait(): no job left and no worker busy, or failure
  std::deque<Job> queue_;
  size_t busy_ = 0;
  bool closed_ = false;
  size_t firstFailure_ = kNoEntry;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

}  // namespace velna::PackageDownloadManager::zip_internal
