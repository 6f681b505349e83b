/*
 * Carries one download job from its HTTP requests to the serializer's queue. run chooses between a
 * ranged fetch of one segment and a single stream cut into chunks, then turns the way the transfer
 * ended into a job state and a result code. Both loops wait for write room, read into the
 * segment's buffer and hand bytes on, and they share the counters bytesDone_, pendingBytes_ and
 * handedBytes_. initialize must succeed before run, which uses data_, segment_ and communicator_
 * unchecked. terminate reaches a running transfer through terminateFlag_, the job state and the
 * communicator.
 */
#include "download_engine/engine/download_job.h"

#include <algorithm>

#include "download_engine/engine/download_global_data.h"
#include "download_engine/engine_log.h"
#include "download_engine/errors/download_error_policy.h"

using DLEHTTPCommunicator::HttpCommunicator;

DownloadJob::DownloadJob(uint32_t jobId) : BaseJob(jobId) {}

DownloadJob::~DownloadJob() = default;

bool DownloadJob::initialize(DownloadGlobalData* data, const SegmentRef& segment,
                             uint64_t bytesAlreadyDone) {
  if (data == nullptr || !segment) {
    dle::LogError("DownloadJob::initialize : invalid parameters");
    return false;
  }
  data_ = data;
  segment_ = segment;
  // Bytes already done count as handed over too, so for a ranged segment bytesDone_ equals
  // handedBytes_ plus pendingBytes_ from the start. With 300 of 1000 bytes done, the request
  // begins 300 bytes into the segment and the first partial chunk is placed there as well.
  bytesDone_ = handedBytes_ = bytesAlreadyDone;
  pendingBytes_ = 0;
  terminateFlag_ = false;
  communicator_ = std::make_unique<HttpCommunicator>(&data->session(), &data->settings(),
                                                     *data->timing().clock);
  return true;
}

// kJobPausedRunning counts as not running: the loops leave on it, and run then settles an
// incomplete transfer as kJobStopped and answers kJobPaused.
bool DownloadJob::running() const {
  const uint32_t state = state_.load();
  return state != kJobStopping && state != kJobStopped && state != kJobPausedRunning &&
         state != kJobIdle;
}

// A read waits for data itself (see HttpCommunicator::downloadRemainingData),
// so the pause between reads comes only after a read that brought nothing: a
// pause after every read would cap each connection at one receive window per
// pause, far below what the network gives.
void DownloadJob::gap() {
  if (!data_->settings().brightrailDownload && data_->timing().readGapMillis > 0) {
    data_->timing().clock->SleepMillis(data_->timing().readGapMillis);
  }
}

// Waits in steps of at least one millisecond, because a stop or pause is noticed between two
// steps. False means that the job left the running states, not that a write failed; the loops then
// break without an error of their own and run reads the state to tell why.
bool DownloadJob::waitForWriteRoom() {
  const uint64_t cap = data_->timing().maxQueuedWriteBytes;
  const int64_t step = std::max<int64_t>(1, data_->timing().readGapMillis);
  while (!data_->waitForWriteRoom(cap, step)) {
    if (!running()) return false;
    // A thread held back by the disk is not a dead connection.
    data_->touchThread(threadId_);
  }
  return true;
}

void DownloadJob::reportError(DownloadErrorInfo info) {
  // Recorded before the early returns below: run reads failureType_ to choose the final state even
  // when the error itself is not queued.
  failureType_ = info.type;
  if (info.type == kErrRepresentationChanged) {
    // Not an error to retry: the manager starts the whole file again.
    otherVersion_ = true;
    data_->noteRepresentationChanged(communicator_->changedRepresentation());
    return;
  }
  // Cancelling a transfer can make its read fail, and such a failure must not be queued as if the
  // network had caused it.
  if (terminateFlag_ || state_.load() == kJobPausedRunning || state_.load() == kJobStopping) {
    return;
  }
  if (segment_) info.segmentIndex = segment_->index;
  data_->addError(info);
}

int DownloadJob::run(uint32_t threadId) {
  markRunning();
  terminateFlag_ = false;
  threadId_ = threadId;
  communicator_->initialize(&data_->session(), &data_->settings());
  communicator_->useTransferContext(transfers_);
  // Whatever way the run ends, the thread's multi handle is handed back with
  // no request on it, on this thread.
  struct GiveBack {
    HttpCommunicator& communicator;
    ~GiveBack() { communicator.useTransferContext(nullptr); }
  } giveBack{*communicator_};
  const uint64_t partStart = data_->downloadStartAddress();
  // A segment set with size 0 has endAddress 0, which selects the stream path here; singleStream
  // forces that path for a segment with a range too.
  const bool wholeFile = segment_->endAddress == 0 || data_->settings().singleStream;
  otherVersion_ = false;
  failureType_ = kErrNone;
  communicator_->expectRepresentation(data_->representation());
  communicator_->boundUnknownSize(data_->settings().maxStreamBytes, data_->streamRoom());

  // A segment of size 1000 with bytesDone_ at 1000 needs no request. A job of zero bytes, flagged
  // as the last one, sends it through the serializer like a segment that was just fetched.
  if (!wholeFile && bytesDone_ >= segment_->size) {
    // Everything is already in the file: book the segment without writing.
    dle::LogInfo("segment (%llu)is already downloaded. marking it complete",
                 static_cast<unsigned long long>(segment_->index));
    setState(kJobStopped);
    if (!data_->createAndAddSerializationJob(segment_, jobId_,
                                             segment_->startAddress - partStart, 0, 0, true)) {
      dle::LogError("failed to create a serialization job");
      bytesDone_ = 0;
      communicator_->cancelAndClose();
      return kJobFailed;
    }
    setState(kJobDone);
    return kJobFinished;
  }
  // File offsets are the unsigned difference startAddress - partStart. A start of 100 against a
  // part start of 200 would wrap to a huge offset, so such a segment is refused before any request
  // is made.
  if (!wholeFile && segment_->startAddress < partStart) {
    dle::LogError(
        "segment's (start Download Address) is greater than file part download "
        "preference's (start Download Address that mean data will be written at wrong "
        "location.");
    dle::LogError("failed to create a serialization job");
    bytesDone_ = 0;
    communicator_->cancelAndClose();
    setState(kJobError);
    return kJobFailed;
  }

  data_->markTransferStarted(threadId);
  bool complete = false;
  if (wholeFile) {
    downloadAllPendingBytesForWholeFile(complete);
  } else {
    downloadAllPendingBytesForOneSegment(complete);
  }
  data_->markTransferEnded(threadId);

  // Tested before the state, so a stop or pause that arrives after the last chunk was queued does
  // not turn a finished transfer into a cancelled one.
  if (complete) {
    setState(kJobDone);
    return kJobFinished;
  }
  if (otherVersion_) {
    // Its bytes belong to a version of the file that is being dropped.
    setState(kJobError);
    dle::LogInfo("the download job (%u) met another version of the file", jobId_);
    communicator_->cancelAndClose();
    return kJobFailed;
  }
  // Read once because other threads may change the state; the paused and cancelled tests below
  // then judge the same value.
  const uint32_t state = state_.load();
  if (state == kJobPausedRunning || state == kJobIdle) {
    dle::LogInfo("the download job (%u) is PAUSED", jobId_);
    setState(kJobStopped);
    communicator_->cancelAndClose();
    return kJobPaused;
  }
  if (state == kJobStopping || state == kJobStopped) {
    setState(kJobStopped);
    dle::LogInfo("the download job (%u) is cancelled", jobId_);
    communicator_->cancelAndClose();
    return kJobCancelled;
  }
  // What remains is a failure of the transfer. kJobStopped is the starting point: a fatal type
  // moves it to kJobError, a back-off or file system type to kJobBackoff, and other types leave it
  // stopped, so that the job can be told apart by its state afterwards.
  setState(kJobStopped);
  dle::LogInfo("the download job (%u) failed to execute. The job state is STOPPED_STATE ",
               jobId_);
  const int32_t type = failureType_;
  if (DownloadErrorPolicy::isFatalType(type)) {
    setState(kJobError);
    dle::LogInfo("the download job (%u) failed to execute. The job state is ERROR_STATE ",
                 jobId_);
  } else if (type == kErrBackoff || type == kErrFileSystem) {
    // Waits for the manager's decision: a back-off, or a volume without
    // room, is no reason to try again at once.
    setState(kJobBackoff);
    dle::LogInfo("the download job (%u) failed to execute. The job state is PAUSED_STATE ",
                 jobId_);
    communicator_->cancelAndClose();
    return kJobPaused;
  }
  communicator_->cancelAndClose();
  return kJobFailed;
}

// The intercept accepts a segment by answering 0. A refusal is queued directly, not through
// reportError, so failureType_ stays as it was, and refused_ makes the next resetAfterError drop
// the received bytes instead of resuming after them.
bool DownloadJob::validateSegment(const SegmentRef& segment) {
  const DLESegmentInfo info = segment->info();
  if (data_->callIntercept(IDleIntercept::kSegmentReceived, &info, sizeof(info)) == 0) {
    return true;
  }
  DownloadErrorInfo error;
  error.type = kErrSegmentValidation;
  error.extendedCode = 417;
  error.segmentIndex = segment->index;
  data_->addError(error);
  refused_ = true;
  dle::LogError("download job: failed to validate the segment (%llu)",
                static_cast<unsigned long long>(segment->index));
  return false;
}

void DownloadJob::downloadAllPendingBytesForOneSegment(bool& complete) {
  const uint64_t partStart = data_->downloadStartAddress();
  const uint64_t size = segment_->size;
  // The range starts after the bytes already held: a segment at 1000 of size 500 with 200 bytes
  // done asks for 1200 to 1499.
  if (!communicator_->initHttpDownload(segment_->startAddress + bytesDone_,
                                       segment_->endAddress)) {
    reportError(communicator_->getErrorInfo());
    dle::LogError(
        "downloadAllPendingBytesForOneSegment: failed to init the http downloader for "
        "job(%u)",
        jobId_);
    return;
  }
  // A buffer left by an earlier attempt is kept, so its bytes stay in place and the reads go on at
  // buffer + bytesDone_.
  if (!segment_->allocateBuffer(size)) return;
  uint8_t* const buffer = segment_->buffer.get();
  bool error = false;
  const bool brightrail = data_->settings().brightrailDownload != 0;
  bool idleRead = false;
  while (running() && !error && !complete) {
    if (!waitForWriteRoom()) break;
    if (idleRead) gap();
    uint64_t got = 0;
    // The room offered shrinks as bytesDone_ grows, which keeps reads inside the segment's size
    // bytes.
    const int result =
        communicator_->downloadRemainingData(buffer + bytesDone_, got, size - bytesDone_);
    idleRead = got == 0;
    if (got > 0) {
      data_->touchThread(threadId_);
      data_->receivedBytes += got;
    }
    switch (result) {
      case DLEHTTPCommunicator::kReadError:
        if (!terminateFlag_ && state_.load() != kJobPausedRunning) {
          dle::LogError("error in downloading by job (%u)", jobId_);
          reportError(communicator_->getErrorInfo());
        }
        error = true;
        break;
      case DLEHTTPCommunicator::kReadMoreData:
        bytesDone_ += got;
        pendingBytes_ += got;
        // Reads of 100000 bytes reach the limit of 262144 on the third one. All 300000 pending
        // bytes are then handed over from buffer offset 0, and the next chunk begins at 300000 in
        // both the buffer and the segment's part of the file. If the job cannot be made, the
        // counters stay unchanged and the bytes remain pending. In brightrail mode nothing is
        // handed over before the segment is whole.
        if (!brightrail && pendingBytes_ >= kPartialChunkBytes) {
          if (!data_->createAndAddSerializationJob(
                  segment_, jobId_, segment_->startAddress - partStart + handedBytes_,
                  pendingBytes_, handedBytes_, false)) {
            dle::LogError("failed to create a partial serialization job for download job(%u)",
                          jobId_);
            error = true;
            break;
          }
          // Thread bytes count as progress, which wipes connection failures queued earlier, so
          // they are booked only once the serializer has the chunk. receivedBytes above grows with
          // each read instead.
          data_->addThreadBytes(threadId_, pendingBytes_);
          handedBytes_ += pendingBytes_;
          pendingBytes_ = 0;
        }
        break;
      case DLEHTTPCommunicator::kReadComplete: {
        bytesDone_ += got;
        pendingBytes_ += got;
        // With 700 of 1000 bytes received, the job fails as a connection error and the next run
        // asks for the range from byte 700 of the segment.
        if (bytesDone_ != size) {
          // The answer ended before the segment was whole: a transport error,
          // retried from where the segment stands.
          DownloadErrorInfo info;
          info.type = kErrConnection;
          info.extendedCode = 0;
          info.message = "The connection ended before the segment was complete.";
          reportError(info);
          error = true;
          break;
        }
        if (!validateSegment(segment_)) {
          error = true;
          break;
        }
        // In brightrail mode no partial chunk went out, so the whole buffer is written from offset
        // 0. Otherwise only the tail is left: for size 1000000 with 900000 handed over, 100000
        // bytes from offset 900000.
        const uint64_t dataOffset = brightrail ? 0 : handedBytes_;
        const uint64_t count = brightrail ? size : pendingBytes_;
        if (!data_->createAndAddSerializationJob(
                segment_, jobId_, segment_->startAddress - partStart + dataOffset, count,
                dataOffset, true)) {
          dle::LogError(
              "failed to create the last chunk serialization job for download job(%u)", jobId_);
          error = true;
          break;
        }
        data_->addThreadBytes(threadId_, pendingBytes_);
        handedBytes_ += pendingBytes_;
        pendingBytes_ = 0;
        complete = true;
        break;
      }
      default:
        break;
    }
  }
}

// Each stream chunk has a buffer of its own, hence the buffer offset 0 and the last-chunk flag,
// while handedBytes_ is the chunk's place in the file. It must be called before handedBytes_ moves
// on, and bytesDone_ is left for the caller to reset.
bool DownloadJob::handChunkToSerializer(uint64_t index, const char* failure) {
  // Counted before it is queued, so that the count never touches zero while
  // chunks are still on their way.
  data_->outstandingSegments += 1;
  if (!data_->createAndAddSerializationJob(segment_, static_cast<uint32_t>(index), handedBytes_,
                                           pendingBytes_, 0, true)) {
    data_->outstandingSegments -= 1;
    dle::LogError("%s", failure);
    return false;
  }
  data_->addThreadBytes(threadId_, pendingBytes_);
  handedBytes_ += pendingBytes_;
  pendingBytes_ = 0;
  return true;
}

// segment_ is replaced only after the new chunk has its buffer, so a failure leaves the job on its
// previous chunk. Dropping the old reference is harmless to queued writes, which hold the buffer
// they read from.
bool DownloadJob::newChunk(uint64_t index, uint64_t start, uint64_t size) {
  SegmentRef chunk;
  if (!data_->segmentPool().createNextSegmentInPool(index, &chunk)) {
    dle::LogError("DownloadJob::getNewSegment : failed to create a new segment");
    return false;
  }
  chunk->setSegment(start, size, index);
  if (!chunk->allocateBuffer(size)) return false;
  segment_ = chunk;
  return true;
}

void DownloadJob::downloadAllPendingBytesForWholeFile(bool& complete) {
  dle::LogInfo("Inside downloadAllPendingBytesForWholeFile API");
  // A stream restarts from byte 0, as this call clears the three counters for it. In this method
  // bytesDone_ is the position within the current chunk, and handedBytes_ the position within the
  // stream.
  resetAfterError();
  data_->beginStreamAttempt();
  if (!communicator_->initSingleStreamDownload()) {
    reportError(communicator_->getErrorInfo());
    dle::LogError("failed to init the http downloader for download job(%u)", jobId_);
    return;
  }
  data_->touchThread(threadId_);
  const uint64_t chunkSize = data_->settings().segmentSize;
  uint64_t index = 0;
  if (!newChunk(index, handedBytes_, chunkSize)) return;
  const velna::Clock& clock = *data_->timing().clock;
  int64_t lastData = clock.MonotonicMillis();
  uint64_t remaining = chunkSize;
  bool error = false;
  bool timedOut = false;
  bool idleRead = false;
  // Read after beginStreamAttempt, so that write failures are asked about for this attempt.
  const uint64_t attempt = data_->streamAttempt();
  while (running() && !error && !complete) {
    if (!waitForWriteRoom()) break;
    if (data_->streamWriteFailed(attempt)) {
      // The serializer could not write a chunk (it reported why): this
      // attempt cannot make the file.
      failureType_ = data_->streamWriteFailure();
      error = true;
      break;
    }
    if (idleRead) gap();
    uint64_t got = 0;
    const int result = communicator_->downloadRemainingData(segment_->buffer.get() + bytesDone_,
                                                            got, remaining);
    idleRead = got == 0;
    if (got > 0) {
      lastData = clock.MonotonicMillis();
      data_->touchThread(threadId_);
      data_->receivedBytes += got;
    } else if (result != DLEHTTPCommunicator::kReadError &&
               clock.MonotonicMillis() - lastData >= data_->timing().singleStreamIdleMillis) {
      timedOut = true;
      break;
    }
    if (result == DLEHTTPCommunicator::kReadError) {
      if (!terminateFlag_ && state_.load() != kJobPausedRunning) {
        dle::LogError("fatal error in downloading by job (%u)", jobId_);
        reportError(communicator_->getErrorInfo());
      }
      error = true;
      break;
    }
    if (result == DLEHTTPCommunicator::kReadMoreData) {
      pendingBytes_ += got;
      bytesDone_ += got;
      remaining -= got;
      // With chunks of 1000 bytes, filling chunk 0 moves handedBytes_ to 1000; chunk 1 then starts
      // there with bytesDone_ back at 0 and 1000 bytes of room.
      if (remaining == 0) {
        if (!validateSegment(segment_)) {
          error = true;
          break;
        }
        if (!handChunkToSerializer(index, "failed to create a partial serialization job")) {
          error = true;
          break;
        }
        bytesDone_ = 0;
        ++index;
        if (!newChunk(index, handedBytes_, chunkSize)) {
          error = true;
          break;
        }
        remaining = chunkSize;
      }
    } else if (result == DLEHTTPCommunicator::kReadComplete) {
      // The communicator has held the body to the size it may have.
      bytesDone_ += got;
      pendingBytes_ += got;
      // The chunk was set up at full size and is cut to what arrived: a body of 2500 bytes in
      // chunks of 1000 ends with a chunk at 2000 of size 500. When the end comes on a read of its
      // own after a full chunk, the last chunk has size 0 and is still handed over.
      segment_->setSegment(handedBytes_, pendingBytes_, index);
      if (!validateSegment(segment_)) {
        error = true;
        break;
      }
      if (!handChunkToSerializer(index, "failed to create the last chunk serialization job")) {
        error = true;
        break;
      }
      std::string value;
      communicator_->getResponseHeaderValue("ETag", value);
      data_->setResponseHeader("ETag", value);
      communicator_->getResponseHeaderValue("Content-Encoding", value);
      data_->setResponseHeader("Content-Encoding", value);
      // handedBytes_ includes the last chunk only after handChunkToSerializer, so the total is
      // booked here and not earlier.
      data_->setStreamedBytes(handedBytes_);
      complete = true;
    }
  }
  if (timedOut) {
    dle::LogError("Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
    DownloadErrorInfo info;
    info.type = kErrTimeout;
    info.extendedCode = 60;
    info.message =
        "Either the server is not responding or the network bandwidth is too low. Try after "
        "some time.";
    reportError(info);
  }
  // Lowered only after the last chunk has added its own count, and left alone when the stream did
  // not complete.
  if (complete) data_->outstandingSegments -= 1;
}

bool DownloadJob::terminate() {
  const uint32_t state = state_.load();
  if (state != kJobStopped && state != kJobDone) {
    dle::LogInfo("forcing to terminate the download job (%u)", jobId_);
    // Set before the cancel, so that the worker's failing read already finds the flag and reports
    // nothing.
    terminateFlag_ = true;
    if (communicator_) communicator_->cancelAndClose();
  }
  // Read again because the worker may have finished during the cancel; a job that is done or
  // stopped must not go back to kJobStopping.
  const uint32_t now = state_.load();
  setState(now == kJobStopped || now == kJobDone ? kJobStopped : kJobStopping);
  return true;
}

// Prepares the next run. A ranged segment keeps its counters and buffer unless the client refused
// it; a refused segment and a stream start again from zero.
bool DownloadJob::resetAfterError() {
  terminateFlag_ = false;
  const bool segmented =
      segment_ && segment_->endAddress != 0 && !data_->settings().singleStream;
  if (segmented && !refused_) {
    // A transport failure: the bytes received so far are the segment's own
    // (the range was checked), so the transfer goes on from where it stands.
    return true;
  }
  refused_ = false;
  bytesDone_ = 0;
  handedBytes_ = 0;
  pendingBytes_ = 0;
  // Queued writes may still read the old buffer: a fresh one is taken.
  if (segmented) segment_->releaseBuffer();
  return true;
}
