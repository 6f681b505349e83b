#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <vector>

#include "download_engine/dle_records.h"
#include "download_engine/engine/segment_memory.h"

// The bytes of one segment. Shared: a serializer job keeps the buffer it
// writes from alive, so a segment that is fetched again gets a fresh buffer
// and never overwrites bytes a queued write still reads.
using SegmentBuffer = std::shared_ptr<uint8_t[]>;

// Keeps the buffers of written segments of one download for the next
// segments, so that a download does not map and fault in fresh memory for
// each segment it fetches. Holds at most kMaxCached idle buffers. A buffer
// released after its cache is gone is simply freed.
//
// Threading: every operation takes the cache's mutex; buffers may be
// released on any thread.
class SegmentBufferCache : public std::enable_shared_from_this<SegmentBufferCache> {
 public:
  static constexpr size_t kMaxCached = 16;

  SegmentBufferCache() { idle_.reserve(kMaxCached); }

  // A buffer of at least `length` bytes, uninitialised. Throws
  // std::bad_alloc when memory is short.
  SegmentBuffer acquire(uint64_t length);
  // Frees the idle buffers.
  void clear();
  size_t idleCount() const;

 private:
  struct Idle {
    SegmentMemory data;
    uint64_t length = 0;
  };
  void giveBack(uint8_t* data, uint64_t length);

  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
};

// One segment of a download (or one chunk of a single stream). Owned by the
// SegmentPool and shared with the jobs working on it.
//
// Threading: the fields are written by the job that owns the segment at the
// moment (download job, then its serializer jobs), one at a time.
struct DownloadSegment {
  DownloadSegment(uint64_t start, uint64_t size, uint64_t index);

  // Sets the three values; endAddress = start + size - 1 (0 when size is 0).
  void setSegment(uint64_t start, uint64_t size, uint64_t index);
  // Allocates `bytes` (the segment's size when 0) unless a buffer exists;
  // from `cache` when the segment has one.
  [[nodiscard]] bool allocateBuffer(uint64_t bytes = 0);
  void releaseBuffer();
  // The record the intercepts receive (valid while the buffer lives).
  DLESegmentInfo info() const;

  uint64_t size = 0;
  uint64_t index = 0;
  SegmentBuffer buffer;
  uint64_t startAddress = 0;
  uint64_t endAddress = 0;
  // Set when a chunk of this segment could not be written: the segment must
  // then be fetched again instead of being booked as complete.
  std::atomic<bool> writeFailed{false};
  // Where buffers come from (set by the SegmentPool; may be null).
  std::shared_ptr<SegmentBufferCache> cache;
};

using SegmentRef = std::shared_ptr<DownloadSegment>;

// The segments of one download, indexed by segment index.
//
// The slot table and the segment records come from `memory` (the default
// resource unless a test gives one that runs short); it must outlive the
// pool and every segment the pool made. Memory that runs short fails the
// call that needed it, never throws.
//
// Threading: every operation takes the pool's mutex.
class SegmentPool {
 public:
  explicit SegmentPool(std::pmr::memory_resource* memory = std::pmr::get_default_resource());

  // Empties the pool and makes `count` empty slots.
  [[nodiscard]] bool initializePool(uint64_t count);
  // A fresh segment (0, 0, 0) in slot `index` (replacing what was there).
  [[nodiscard]] bool createAndGetSegmentFromPool(uint64_t index, SegmentRef* out);
  // As above, growing the table once to twice its size when `index` is past
  // its end (single-stream chunks, one index after the other). A table that
  // cannot grow fails the call and keeps its slots.
  [[nodiscard]] bool createNextSegmentInPool(uint64_t index, SegmentRef* out);
  // Empties slot `index`; with `expected`, only when the slot still holds
  // that segment.
  bool freeSegmentInPool(uint64_t index, const DownloadSegment* expected = nullptr);
  void clearPool();
  uint64_t count() const;
  SegmentRef segment(uint64_t index) const;
  // The buffers the pool's segments share.
  SegmentBufferCache& bufferCache() const { return *buffers_; }

 private:
  // The table at `count` slots, or as it was when memory runs short; the
  // mutex is held.
  bool resizeTable(uint64_t count);
  // The table at twice its count, old slots kept; the mutex is held.
  bool growPool();
  // A fresh segment of the pool's in slot `index`; the mutex is held.
  bool putNewSegment(uint64_t index, SegmentRef* out);

  mutable std::mutex mutex_;
  std::pmr::memory_resource* const memory_;
  std::pmr::vector<SegmentRef> slots_;
  const std::shared_ptr<SegmentBufferCache> buffers_ = std::make_shared<SegmentBufferCache>();
};
