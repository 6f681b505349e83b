#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "package_manager/extract/unzip_handler.h"

namespace velna::PackageDownloadManager {

namespace zip_internal {
class CallbackSink;
class ParentMaker;
class WriterPool;
struct EntryPlan;
}  // namespace zip_internal

// Extracts single entries of a handler's open archive, in whatever order
// they are handed in, writing file entries on worker threads: for extraction
// while downloading, where entries become readable one at a time. Each
// worker reads through its own reader of the archive (pread), so entries are
// written side by side as in UnzipHandler::unzipTo, with the same result:
// the same name checks, modes, output bounds and removal of the partial file
// of a failed entry. Entries other than files (folders, links, AppleDouble
// companions) go through the handler's unzipFile on the calling thread, so
// the handler records links and folder modes as usual; its handleSymlinks
// makes them once every file is written (after finish()). Companions belong
// after finish() too, so their file is there.
//
// Threads: one owning thread calls every member. The workers call the
// handler's callback themselves, concurrently and not on the owning thread:
// the callback must be thread-safe. While the pool exists the handler is
// used by the owning thread only, keeps its archive open and keeps the
// callback it had at start(). The destructor stops the workers (queued
// entries are dropped; an entry being written goes on until the callback
// answers stop) and waits for them.
class UnzipEntryPool {
 public:
  static constexpr uint64_t kNoEntry = UINT64_MAX;

  // `handler` must have an open archive and outlive the pool. Entries are
  // written below `destination` with their own modes, folders kept.
  UnzipEntryPool(UnzipHandler& handler, std::string destination);
  ~UnzipEntryPool();
  UnzipEntryPool(const UnzipEntryPool&) = delete;
  UnzipEntryPool& operator=(const UnzipEntryPool&) = delete;

  // Creates the destination, checks every entry name and the declared size
  // of the whole archive against the free space (nothing is written when
  // they fail), and starts the handler's number of worker threads
  // (UnzipHandler::setThreadCount). False (logged) on failure.
  [[nodiscard]] bool start();
  // Extracts entry `number` (its index in the central directory, as
  // getFileOffset answers it): a file entry is queued for the workers and
  // the call returns at once; any other entry is extracted on this thread.
  // False when the entry failed here or the pool has already failed.
  [[nodiscard]] bool extract(uint64_t number);
  // Blocks until every queued entry is written; false when one failed (an
  // entry whose callback answered stop fails too).
  [[nodiscard]] bool finish();
  bool failed() const;
  // The number of the first entry that failed, or kNoEntry.
  uint64_t failedEntry() const;

 private:
  UnzipHandler& h_;
  const std::string destination_;
  ScopedFd destinationFd_;
  std::vector<zip_internal::EntryPlan> plans_;
  std::vector<bool> replaced_;  // entries a later entry of the same name replaces
  std::unique_ptr<zip_internal::ParentMaker> parents_;
  std::unique_ptr<zip_internal::CallbackSink> sink_;
  std::unique_ptr<zip_internal::WriterPool> pool_;  // after sink_: stopped first
  uint64_t failedHere_ = kNoEntry;
};

}  // namespace velna::PackageDownloadManager
