/*
 * Holds the memory side of a download: segment records with their address range and buffer, a
 * cache that reuses buffers, and a table of segments by index. The pool gives each new segment its
 * shared cache, allocateBuffer draws from it, and a buffer returns there by its deleter when the
 * last holder lets go. Pool and cache each have their own mutex, and releasing a segment under the
 * pool's mutex can take the cache's mutex inside it, so the two must not be taken in the opposite
 * order.
 */
#include "download_engine/engine/download_segment.h"

#include <new>

#include "download_engine/engine_log.h"

DownloadSegment::DownloadSegment(uint64_t start, uint64_t size, uint64_t index) {
  setSegment(start, size, index);
}

// endAddress is inclusive: start 1000 with 500 bytes ends at 1499. Size 0 gives 0, which
// DownloadJob takes as a stream.
void DownloadSegment::setSegment(uint64_t start, uint64_t bytes, uint64_t segmentIndex) {
  startAddress = start;
  size = bytes;
  index = segmentIndex;
  endAddress = bytes == 0 ? 0 : start + bytes - 1;
}

// An existing buffer is kept whatever its length, so a caller that needs another size must release
// it first. A length of 0 falls back to the segment's size, and then to one byte.
bool DownloadSegment::allocateBuffer(uint64_t bytes) {
  if (buffer) return true;
  const uint64_t length = bytes == 0 ? size : bytes;
  try {
    buffer = cache ? cache->acquire(length == 0 ? 1 : length)
                   : std::make_shared_for_overwrite<uint8_t[]>(length == 0 ? 1 : length);
  } catch (const std::bad_alloc&) {
    dle::LogError("failed to allocate memory for segment buffer of size - %llu",
                  static_cast<unsigned long long>(length));
    return false;
  }
  return true;
}

// Takes the first idle buffer that is long enough, not the closest fit. A request for 1000 bytes
// may get one of 4000, and its capacity stays 4000 so that it can serve a larger request later.
// New memory is allocated outside the lock.
SegmentBuffer SegmentBufferCache::acquire(uint64_t length) {
  SegmentMemory data;
  uint64_t capacity = length;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->length >= length) {
        data = std::move(it->data);
        capacity = it->length;
        idle_.erase(it);
        break;
      }
    }
  }
  if (!data) {
    data.reset(AllocateSegmentMemory(length));
    if (!data) throw std::bad_alloc();
  }
  // The deleter hands the buffer back while the cache lives (and runs also
  // when the shared pointer itself cannot be made).
  std::weak_ptr<SegmentBufferCache> owner = weak_from_this();
  return SegmentBuffer(data.release(), [owner, capacity](uint8_t* bytes) {
    if (auto cache = owner.lock()) {
      cache->giveBack(bytes, capacity);
    } else {
      FreeSegmentMemory(bytes);
    }
  });
}

void SegmentBufferCache::giveBack(uint8_t* data, uint64_t length) {
  // Owned before the lock is taken: when the cache is full, the memory is freed on return, after
  // the mutex is released.
  SegmentMemory owned(data);
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kMaxCached) idle_.push_back(Idle{std::move(owned), length});
}

void SegmentBufferCache::clear() {
  // Declared before the lock, so the swapped-out buffers are freed once the mutex is free again.
  std::vector<Idle> released;
  std::lock_guard<std::mutex> lock(mutex_);
  released.swap(idle_);
}

size_t SegmentBufferCache::idleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

void DownloadSegment::releaseBuffer() { buffer.reset(); }

DLESegmentInfo DownloadSegment::info() const {
  DLESegmentInfo record;
  record.size = size;
  record.index = index;
  record.bytes = buffer.get();
  return record;
}

SegmentPool::SegmentPool(std::pmr::memory_resource* memory) : memory_(memory), slots_(memory) {}

bool SegmentPool::resizeTable(uint64_t count) {
  try {
    // A vector of shared pointers moves its slots without throwing: on a
    // failure the table stays as it was.
    slots_.resize(count);
  } catch (const std::exception&) {
    dle::LogError("failed to allocate memory of size (%llu) in the segment Pool",
                  static_cast<unsigned long long>(count));
    return false;
  }
  return true;
}

// Old slots are cleared first, as a resize alone would keep the segments in them. If the resize
// fails, the pool is left empty.
bool SegmentPool::initializePool(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.clear();
  return resizeTable(count);
}

// Doubling 4 slots makes room for index 4 but not for 9, and 0 slots stay 0;
// createNextSegmentInPool therefore checks the index again after growing.
bool SegmentPool::growPool() { return resizeTable(slots_.size() * 2); }

bool SegmentPool::putNewSegment(uint64_t index, SegmentRef* out) {
  SegmentRef segment;
  try {
    segment = std::allocate_shared<DownloadSegment>(
        std::pmr::polymorphic_allocator<DownloadSegment>(memory_), 0, 0, 0);
  } catch (const std::bad_alloc&) {
    dle::LogError("failed to allocate memory for segment (%llu) in the segment Pool",
                  static_cast<unsigned long long>(index));
    return false;
  }
  segment->cache = buffers_;
  // The slot changes only once the new segment exists, so a failed allocation keeps the old one.
  slots_[index] = segment;
  *out = std::move(segment);
  return true;
}

bool SegmentPool::createAndGetSegmentFromPool(uint64_t index, SegmentRef* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= slots_.size()) {
    dle::LogError("createAndGetSegmentFromPool : index (%llu) out of bound (%zu)",
                  static_cast<unsigned long long>(index), slots_.size());
    return false;
  }
  if (out == nullptr) {
    dle::LogError("createAndGetSegmentFromPool: null param");
    return false;
  }
  return putNewSegment(index, out);
}

bool SegmentPool::createNextSegmentInPool(uint64_t index, SegmentRef* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= slots_.size() && !growPool()) return false;
  if (index >= slots_.size()) {
    dle::LogError("too big index for a basic pool");
    return false;
  }
  if (out == nullptr) {
    dle::LogError("createNextSegmentInPool: null param");
    return false;
  }
  return putNewSegment(index, out);
}

bool SegmentPool::freeSegmentInPool(uint64_t index, const DownloadSegment* expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= slots_.size()) {
    dle::LogError("freeSegmentInPool : index (%llu) out of bound (%zu)",
                  static_cast<unsigned long long>(index), slots_.size());
    return false;
  }
  // A slot that has since been given to another segment, or emptied, is left alone, and this
  // counts as success.
  if (expected != nullptr && slots_[index].get() != expected) return true;
  if (slots_[index]) slots_[index]->releaseBuffer();
  slots_[index].reset();
  return true;
}

void SegmentPool::clearPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Slots go first: buffers they held last return to the cache, and the next line frees them. In
  // the other order they would stay idle there.
  slots_.clear();
  buffers_->clear();
}

uint64_t SegmentPool::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

// The copy keeps the segment alive after the mutex is released; an empty slot or an index past the
// end gives null.
SegmentRef SegmentPool::segment(uint64_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < slots_.size() ? slots_[index] : nullptr;
}
