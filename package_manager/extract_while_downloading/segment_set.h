#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velna::PackageDownloadManager {

// The indices of the segments of one download that are on disk, filled by
// the engine's serializer thread and read by the extractor thread. Every
// operation is thread-safe.
class SegmentSet {
 public:
  // Indices at or above this are ignored: a 4 TiB file of 64 KiB segments.
  static constexpr uint64_t kMaxIndex = uint64_t{1} << 26;

  // Records a segment; a second report of the same index changes nothing.
  // Wakes a waiter.
  void add(uint64_t index);
  // True when every index of first..last (inclusive) is recorded; true for
  // an empty range (first > last).
  bool containsRange(uint64_t first, uint64_t last) const;
  bool contains(uint64_t index) const { return containsRange(index, index); }
  size_t count() const;
  void clear();

  // Blocks until add() or wake() was called since the last wait, or until
  // `timeout` passed.
  void waitForChange(std::chrono::milliseconds timeout);
  void wake();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> present_;
  size_t count_ = 0;
  bool signalled_ = false;
};

}  // namespace velna::PackageDownloadManager
