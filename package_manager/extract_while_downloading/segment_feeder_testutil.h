#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "package_manager/extract_while_downloading/file_extract_manager.h"

namespace velna::PackageDownloadManager::testing_support {

// The segment size the extractor tests download with.
inline constexpr uint64_t kTestSegment = 65536;

// Writes an archive into a partial download file one segment at a time, in
// any order, reporting each segment to the extractor as the engine would.
class SegmentFeeder {
 public:
  // `partial` is created (it must not exist).
  SegmentFeeder(const std::string& archive, const std::string& partial);
  uint64_t segmentCount() const { return (data_.size() + kTestSegment - 1) / kTestSegment; }
  uint64_t size() const { return data_.size(); }
  // The segment holding byte `offset`.
  static uint64_t SegmentOf(uint64_t offset) { return offset / kTestSegment; }
  void feed(uint64_t index, FileExtractManager& manager);
  // Every segment, last first.
  void feedAllBackwards(FileExtractManager& manager);

 private:
  std::string data_;
  ScopedFd fd_;
};

// Waits (bounded) until the manager is done or failed; its state then.
FileExtractManager::State WaitForEnd(const FileExtractManager& manager,
                                     std::chrono::seconds limit = std::chrono::seconds(60));

std::string RandomBytes(size_t size, uint32_t seed);

}  // namespace velna::PackageDownloadManager::testing_support
