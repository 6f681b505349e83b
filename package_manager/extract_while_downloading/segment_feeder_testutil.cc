/*
 * Stands in for the download engine in extractor tests. A SegmentFeeder holds a finished archive
 * in memory, copies it piece by piece into a partial file and reports each piece to a
 * FileExtractManager, whose state WaitForEnd() then polls.
 */
#include "package_manager/extract_while_downloading/segment_feeder_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager::testing_support {

SegmentFeeder::SegmentFeeder(const std::string& archive, const std::string& partial)
    : data_(velna::testing::ReadFile(archive)),
      fd_(open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {}

void SegmentFeeder::feed(uint64_t index, FileExtractManager& manager) {
  const uint64_t offset = index * kTestSegment;
  ASSERT_LT(offset, data_.size());
  const size_t length = std::min<uint64_t>(kTestSegment, data_.size() - offset);
  // Written before addSegmentInfo(), as the report tells the extractor that the bytes are on disk.
  // The last segment may be short: of 70000 bytes, index 1 writes 70000 - 65536 = 4464.
  ASSERT_EQ(static_cast<ssize_t>(length),
            pwrite(fd_.get(), data_.data() + offset, length, static_cast<off_t>(offset)));
  manager.addSegmentInfo(index);
}

void SegmentFeeder::feedAllBackwards(FileExtractManager& manager) {
  // Testing before decrementing ends the loop at 0 without wrapping the unsigned index.
  for (uint64_t index = segmentCount(); index-- > 0;) feed(index, manager);
}

FileExtractManager::State WaitForEnd(const FileExtractManager& manager,
                                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto state = manager.state();
    if (state == FileExtractManager::kDone || state == FileExtractManager::kFailed) {
      return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Time ran out, so this may be a state other than kDone or kFailed.
  return manager.state();
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace velna::PackageDownloadManager::testing_support
