/*
 * Keeps one flag per segment and a latched signal under a single mutex, so that one thread can add
 * indices while another checks ranges or sleeps until something changes.
 */
#include "package_manager/extract_while_downloading/segment_set.h"

namespace velna::PackageDownloadManager {

void SegmentSet::add(uint64_t index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= kMaxIndex) return;
    if (present_.size() <= index) present_.resize(index + 1, false);
    if (!present_[index]) {
      present_[index] = true;
      ++count_;
    }
    // Set for a repeated index too, though count_ stays as it was.
    signalled_ = true;
  }
  changed_.notify_all();
}

bool SegmentSet::containsRange(uint64_t first, uint64_t last) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (first > last) return true;
  if (last >= present_.size()) return false;
  for (uint64_t i = first; i <= last; ++i) {
    if (!present_[i]) return false;
  }
  return true;
}

size_t SegmentSet::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

// Leaves signalled_ alone, so a signal from before still ends the next wait.
void SegmentSet::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  present_.clear();
  count_ = 0;
}

void SegmentSet::waitForChange(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return signalled_; });
  // Consumes the signal, which therefore serves one waiter only.
  signalled_ = false;
}

void SegmentSet::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_all();
}

}  // namespace velna::PackageDownloadManager
