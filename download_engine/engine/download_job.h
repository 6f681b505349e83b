#pragma once

#include <atomic>
#include <cstdint>

#include "download_engine/engine/base_job.h"
#include "download_engine/engine/download_segment.h"
#include "download_engine/http/http_communicator.h"

class DownloadGlobalData;

// Fetches the missing bytes of one segment with a ranged GET (or the whole
// file as one stream, cut into chunks of the segment size) into the
// segment's buffer, and hands them to the serializer in chunks.
//
// A segment counts as complete only when every one of its bytes arrived;
// anything short is a transport error and the job is retried from where its
// segment stands.
//
// Connections: a run borrows the transfer context of the thread that runs
// it (see useTransferContext), so the segments one download thread fetches
// one after another share its keep-alive connection; the run gives it back
// before it returns, with no request left on it. Without a context (a run
// called directly) the communicator uses connections of its own.
//
// Threading: run on one worker thread; pauseJob, stop and terminate from any
// thread (stop and terminate cancel the transfer at once; the running thread
// closes the request itself). The job may be destroyed or run again on another
// thread once run has returned.
class DownloadJob : public BaseJob {
 public:
  // Received bytes pending for the serializer beyond which a partial chunk
  // is handed over.
  static constexpr uint64_t kPartialChunkBytes = 0x40000;

  explicit DownloadJob(uint32_t jobId);
  ~DownloadJob() override;

  [[nodiscard]] bool initialize(DownloadGlobalData* data, const SegmentRef& segment,
                                uint64_t bytesAlreadyDone);
  int run(uint32_t threadId) override;
  // A stop ends the transfer in flight at once, as terminate does: a read
  // waiting for a stalled server would otherwise hold the stop until the
  // forced end.
  bool stop() override { return terminate(); }
  bool terminate() override;
  bool resetAfterError() override;
  // Set by the worker thread before run, cleared after it.
  void useTransferContext(DLEHTTPCommunicator::TransferContext* context) override {
    transfers_ = context;
  }

  uint64_t bytesDone() const { return bytesDone_; }

 private:
  bool running() const;
  void downloadAllPendingBytesForOneSegment(bool& complete);
  void downloadAllPendingBytesForWholeFile(bool& complete);
  bool validateSegment(const SegmentRef& segment);
  bool newChunk(uint64_t index, uint64_t start, uint64_t size);
  // Hands the pending bytes of a single-stream chunk to the serializer and
  // books them; logs `failure` and answers false when the job cannot be made.
  bool handChunkToSerializer(uint64_t index, const char* failure);
  void reportError(DownloadErrorInfo info);
  // Holds the transfer back while too many received bytes wait for the
  // serializer; false when the job must leave.
  bool waitForWriteRoom();
  void gap();

  DownloadGlobalData* data_ = nullptr;
  SegmentRef segment_;
  std::atomic<bool> terminateFlag_{false};
  bool refused_ = false;  // the client refused the segment: fetch it again whole
  bool otherVersion_ = false;  // an answer came from another version of the file
  int32_t failureType_ = kErrNone;  // the error type that ended the last transfer
  uint32_t threadId_ = 0;
  uint64_t bytesDone_ = 0;
  uint64_t pendingBytes_ = 0;
  uint64_t handedBytes_ = 0;
  std::unique_ptr<DLEHTTPCommunicator::HttpCommunicator> communicator_;
  DLEHTTPCommunicator::TransferContext* transfers_ = nullptr;
};
