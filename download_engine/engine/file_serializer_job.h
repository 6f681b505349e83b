#pragma once

#include <cstdint>

#include "download_engine/engine/base_job.h"
#include "download_engine/engine/download_segment.h"
#include "download_engine/errors/download_error_info.h"

class DownloadGlobalData;

// Writes one chunk of a segment's buffer into the output file, records the
// segment's progress in the resume file, and on the segment's last chunk
// reports the segment written (intercept 3) and releases it. The job keeps
// its own reference to the buffer it writes from.
//
// Threading: run on the serializer thread.
class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(uint32_t jobId) : BaseJob(jobId) {}

  [[nodiscard]] bool initialize(DownloadGlobalData* data, const SegmentRef& segment,
                                uint64_t fileOffset, uint64_t byteCount, uint64_t dataOffset,
                                bool lastChunk);
  int run(uint32_t threadId) override;
  const DownloadErrorInfo& error() const { return error_; }

 private:
  void fetchAgain();

  DownloadGlobalData* data_ = nullptr;
  SegmentRef segment_;
  SegmentBuffer buffer_;
  bool initialised_ = false;
  uint64_t dataOffset_ = 0;
  uint64_t byteCount_ = 0;
  uint64_t fileOffset_ = 0;
  bool lastChunk_ = true;
  uint64_t streamAttempt_ = 0;  // the single-stream attempt the chunk is of
  DownloadErrorInfo error_;
};
