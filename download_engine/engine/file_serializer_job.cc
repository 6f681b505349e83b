#include "download_engine/engine/file_serializer_job.h"

#include "download_engine/engine/download_global_data.h"
#include "download_engine/engine_log.h"

bool FileSerializerJob::initialize(DownloadGlobalData* data, const SegmentRef& segment,
                                   uint64_t fileOffset, uint64_t byteCount, uint64_t dataOffset,
                                   bool lastChunk) {
  if (data == nullptr || !segment) {
    dle::LogError("DownloadJob::initialize : invalid parameters");
    return false;
  }
  data_ = data;
  segment_ = segment;
  buffer_ = segment->buffer;
  fileOffset_ = fileOffset;
  byteCount_ = byteCount;
  dataOffset_ = dataOffset;
  lastChunk_ = lastChunk;
  streamAttempt_ = data->streamAttempt();
  if (byteCount_ > 0 && !buffer_) {
    dle::LogError("DownloadJob::initialize : invalid parameters");
    return false;
  }
  initialised_ = true;
  return true;
}

void FileSerializerJob::fetchAgain() {
  const bool records = data_->settings().writeResumeRecords && !data_->settings().singleStream;
  segment_->releaseBuffer();
  segment_->writeFailed = false;
  if (!data_->createAndAddDownloadingJob(segment_, static_cast<uint32_t>(segment_->index), 0,
                                         true)) {
    dle::LogError("failed to create a new downloading job. Fatal Error");
  }
  // Zero is true whatever is on disk: no sync needed, but a pending record
  // of the segment must not overwrite it later.
  if (records) data_->recordProgress(segment_->index, 0, 0);
}

int FileSerializerJob::run(uint32_t) {
  if (!initialised_) return kJobFailed;
  setState(kJobRunning);
  const bool records = data_->settings().writeResumeRecords && !data_->settings().singleStream;
  if (byteCount_ > 0) {
    const bool written =
        data_->outputFile().writeAt(fileOffset_, buffer_.get() + dataOffset_, byteCount_);
    buffer_.reset();
    data_->writeFinished(byteCount_);
    if (!written) {
      error_ = data_->outputFile().getLastError();
      error_.segmentIndex = segment_->index;
      data_->addError(error_);
      dle::LogError("the fileS job (%u) failed to execute ", jobId_);
      if (data_->settings().singleStream) {
        // A single stream cannot fill the hole: its attempt is given up,
        // and the next one starts from zero. The chunk is done with.
        data_->markStreamWriteFailed(streamAttempt_, error_.type);
        (void)data_->segmentPool().freeSegmentInPool(segment_->index, segment_.get());
        if (lastChunk_) data_->outstandingSegments -= 1;
        segment_.reset();
        setState(kJobError);
        return kJobFailed;
      }
      // The segment now has a hole: it must not be booked as written.
      segment_->writeFailed = true;
      if (lastChunk_) fetchAgain();
      setState(kJobError);
      return kJobFailed;
    }
    if (records && !segment_->writeFailed) {
      data_->recordProgress(segment_->index, dataOffset_ + byteCount_, byteCount_);
    }
  }
  if (lastChunk_) {
    if (segment_->writeFailed) {
      fetchAgain();
      setState(kJobDone);
      return kJobFinished;
    }
    const DLESegmentInfo info = segment_->info();
    const int answer =
        byteCount_ == 0 && segment_->size != 0
            ? 0  // booked from an earlier run: nothing to show
            : data_->callIntercept(IDleIntercept::kSegmentWritten, &info, sizeof(info));
    if (answer == 0) {
      // A chunk of a single-stream attempt that has been given up is no
      // progress: the next attempt starts from zero.
      if (!data_->settings().singleStream || streamAttempt_ == data_->streamAttempt()) {
        data_->addProgressBytes(segment_->size);
      }
      (void)data_->segmentPool().freeSegmentInPool(segment_->index, segment_.get());
      data_->outstandingSegments -= 1;
      segment_.reset();
    } else {
      error_ = DownloadErrorInfo();
      error_.type = kErrSegmentValidation;
      error_.extendedCode = 417;
      error_.segmentIndex = segment_->index;
      data_->addError(error_);
      dle::LogError("failed to validate the segment (%llu)",
                    static_cast<unsigned long long>(segment_->index));
      fetchAgain();
    }
  }
  setState(kJobDone);
  return kJobFinished;
}
