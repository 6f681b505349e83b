#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/dle_records.h"
#include "download_engine/engine/base_job.h"
#include "download_engine/engine/download_segment.h"
#include "download_engine/engine/engine_timing.h"
#include "download_engine/engine_settings.h"
#include "download_engine/errors/download_error_info.h"
#include "download_engine/errors/download_error_policy.h"
#include "download_engine/files/dle_file_handle.h"
#include "download_engine/files/rqmd_file_manager.h"
#include "download_engine/http/remote_representation.h"
#include "download_engine/intercept_list.h"
#include "download_engine/proxy_manager.h"

namespace DLEHTTPCommunicator {
class HttpCommunicator;
}

// Activity of one download thread, in monotonic milliseconds.
struct ThreadActivity {
  int64_t startMillis = 0;
  int64_t lastDataMillis = 0;  // 0: no data since the transfer started
  int64_t endMillis = 0;
  bool active = false;
  uint64_t bytesReceived = 0;
};

// The state of one file download shared by the manager thread, the download
// threads and the serializer thread: settings, HTTP session, queues, segment
// pool, output and resume files, errors, intercepts, progress.
//
// Threading: preparation, planning and completion run on the thread that
// drives the download (the handle's caller or the manager thread) while no
// job runs. While jobs run: the error list, the intercepts, the response
// headers and the activity table have their own mutexes; counters are
// atomic; the settings are read-only.
class DownloadGlobalData {
 public:
  explicit DownloadGlobalData(const EngineTiming& timing);
  ~DownloadGlobalData();
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  // Builds the settings from `input` and the HTTP session. False when the
  // input is refused (the current error says why when it is about values).
  [[nodiscard]] bool init(const DLEInputStruct& input);
  void setPreference(const DLEPrefStruct& preferences);
  void refreshProxyManager();
  bool isInitialised() const { return initialised_; }

  // The HEAD request (at most once per download after a success) and the
  // byte-range probe; decides single stream.
  [[nodiscard]] bool retrieveRemoteFileSize();
  // Prepares folder, temporary file and resume file; decides plan fresh.
  [[nodiscard]] bool initializeFileDownload();

  // Requests a handle operation makes on its caller's thread (the HEAD, the
  // range probe, the ETag check), one at a time under the manager's mutex.
  // A stop from another thread cancels the one in flight at once (its read
  // returns, the operation gives up and frees the mutex the stop waits
  // for), and every one that starts before allowRequests.
  class WatchedRequest {
   public:
    WatchedRequest(DownloadGlobalData& data, DLEHTTPCommunicator::HttpCommunicator& request);
    ~WatchedRequest();
    WatchedRequest(const WatchedRequest&) = delete;
    WatchedRequest& operator=(const WatchedRequest&) = delete;

   private:
    DownloadGlobalData& data_;
  };
  void cancelRequests();
  void allowRequests();
  bool requestsCancelled() const { return requestsCancelled_.load(); }
  [[nodiscard]] bool validateFilePart();
  bool isResumeDataValid(const std::map<std::string, std::string>& saved) const;
  void buildResumeHeaders(std::map<std::string, std::string>& out) const;

  // Plans. Results: 0 or -2. `jobsQueued` receives the number of jobs.
  int makeFreshPlan(uint64_t& jobsQueued);
  int makeResumePlan(uint64_t& jobsQueued);

  void addDLEIntercept(IDleIntercept::InterceptType kind, IDleIntercept* intercept);
  int callIntercept(IDleIntercept::InterceptType kind, const void* data, unsigned int size);

  bool createAndAddDownloadingJob(const SegmentRef& segment, uint32_t jobId, uint64_t bytesDone,
                                  bool atFront);
  bool createAndAddSerializationJob(const SegmentRef& segment, uint32_t jobId,
                                    uint64_t fileOffset, uint64_t byteCount, uint64_t dataOffset,
                                    bool lastChunk);

  void addError(const DownloadErrorInfo& info);
  // Decides the queued errors of the lowest type; returns the action
  // (kDleActionNone when nothing is queued).
  int32_t dispatchErrors(DLEErrorStruct& out, int32_t& type);
  void dropErrors(int32_t type);
  size_t queuedErrorCount() const;
  // Runs `info` through the download's policy into the current error.
  void setErrorFromInfo(const DownloadErrorInfo& info);
  void setError(int32_t code, const std::string& message, uint64_t extendedCode,
                bool resumable, int32_t action = kDleActionPauseAndNotify);
  void setCurrentError(const DLEErrorStruct& error);
  DLEErrorStruct currentError() const;

  // Activity table (monotonic milliseconds of the timing's clock).
  void markTransferStarted(uint32_t threadId);
  void markTransferEnded(uint32_t threadId);
  void touchThread(uint32_t threadId);
  void addThreadBytes(uint32_t threadId, uint64_t count);
  std::map<uint32_t, ThreadActivity> threadActivity() const;
  void clearThreadActive(uint32_t threadId);

  // The bytes a completed single stream brought; the temporary file is cut
  // to them before completion (it was sized by the HEAD answer, which may
  // overstate the file).
  void setStreamedBytes(uint64_t bytes) { streamedBytes_ = bytes; }
  [[nodiscard]] bool trimToStreamedBytes();

  // Progress records of the resume file (serializer thread, and the
  // manager thread once the serializer has stopped). A record never gets
  // ahead of its data: records wait until the data written before them is
  // synced, which happens in batches: after recordBatchBytes written bytes
  // or recordBatchMillis since the last sync, and on flushProgressRecords
  // (pause, stop).
  void recordProgress(uint64_t index, uint64_t bytes, uint64_t writtenNow);
  void flushProgressRecords();
  // Flushes records that have waited a batch time: when the writes stop (a
  // stalled server), the records of what was written still follow (manager
  // thread).
  void flushDueProgressRecords();

  // Completion and clean-up.
  [[nodiscard]] bool renameToTarget(const std::string& name);
  [[nodiscard]] bool gunzipToTarget(const std::string& name);
  void cleanup();
  void resetSingleStreamProgress();
  // Closes the output file, drops every queued job and the segments.
  void reset();

  // The version of the remote file this download assembles: the size and
  // validators of the HEAD answer, or of the ranged answer adopted by
  // adoptRepresentation.
  DLEHTTPCommunicator::RemoteRepresentation representation() const;
  // A job saw an answer of another version: the first note is kept until
  // the manager thread takes it.
  void noteRepresentationChanged(const DLEHTTPCommunicator::RemoteRepresentation& seen);
  bool takeRepresentationChange(DLEHTTPCommunicator::RemoteRepresentation& seen);
  // Between runs of the transfers: forgets what was written (temporary and
  // resume files) and assembles `seen` from now on; with `wholeFile` as one
  // plain GET of the whole file.
  void adoptRepresentation(const DLEHTTPCommunicator::RemoteRepresentation& seen,
                           bool wholeFile);

  // Response headers kept from the HEAD request and the single stream.
  std::string responseHeader(const std::string& name);
  void setResponseHeader(const std::string& name, const std::string& value);

  DLEEngineSettings& settings() { return settings_; }
  DLEHttpSession& session() { return session_; }
  JobPoolContainer& jobPool() { return jobPool_; }
  SegmentPool& segmentPool() { return segmentPool_; }
  DLEFileHandle& outputFile() { return output_; }
  RQMDFileManager& resumeFile() { return resume_; }
  const EngineTiming& timing() const { return timing_; }

  uint64_t remoteFileSize() const { return remoteFileSize_; }
  uint64_t downloadStartAddress() const { return startAddress_; }
  uint64_t bytesToDownload() const { return bytesToDownload_; }
  bool clientSingleStream() const { return clientSingleStream_; }

  // Counters.
  DLEProgressStruct progress() const;
  void setProgressState(uint32_t state) { progressState_.store(state); }
  uint32_t progressState() const { return progressState_.load(); }
  void addProgressBytes(uint64_t bytes) { progressBytes_.fetch_add(bytes); }
  // A single stream starts (again) from zero: its progress too.
  void beginStreamAttempt() {
    ++streamAttempt_;
    progressBytes_ = 0;
  }
  uint64_t streamAttempt() const { return streamAttempt_.load(); }
  // A chunk of single-stream attempt `attempt` could not be written (an
  // error of `type`): the attempt is given up (serializer thread).
  void markStreamWriteFailed(uint64_t attempt, int32_t type) {
    streamWriteFailure_ = type;
    failedStreamAttempt_ = attempt;
  }
  bool streamWriteFailed(uint64_t attempt) const {
    return failedStreamAttempt_.load() == attempt;
  }
  int32_t streamWriteFailure() const { return streamWriteFailure_.load(); }
  // The most bytes a single stream of a size nothing states may write: nine
  // tenths of the room the target volume had when the download was
  // prepared (0: not known, no bound).
  uint64_t streamRoom() const { return streamRoom_; }
  void setProgressBytes(uint64_t bytes) { progressBytes_.store(bytes); }
  std::atomic<uint64_t> receivedBytes{0};
  std::atomic<int64_t> outstandingSegments{0};
  // Bytes handed to the serializer and not yet written.
  std::atomic<uint64_t> queuedWriteBytes{0};
  // Takes `bytes` off queuedWriteBytes (written, or never queued) and wakes
  // the threads waiting for room.
  void writeFinished(uint64_t bytes);
  // Blocks until queuedWriteBytes is at most `cap`, or `waitMillis` (real
  // time) passed; true when there is room.
  bool waitForWriteRoom(uint64_t cap, int64_t waitMillis);

 private:
  bool prepareResumeFile();
  void flushRecordsLocked();  // recordMutex_ held
  void measureStreamRoom();
  bool createTemporaryFile(const std::string& path);
  bool sizeTemporaryFile(const std::string& path);
  bool queuePlannedJob(uint64_t index, uint64_t start, uint64_t size, uint64_t done,
                       bool atFront, int& result, uint64_t& jobsQueued);

  const EngineTiming timing_;
  JobPoolContainer jobPool_;
  DLEEngineSettings settings_;
  InterceptList intercepts_;
  DLEFileHandle output_;
  bool initialised_ = false;
  bool folderCreated_ = false;
  bool keepFolder_ = false;
  bool fileCreated_ = false;
  bool remoteInfoFetched_ = false;
  DLEHttpSession session_;
  mutable std::mutex errorMutex_;  // error list, policy, current error
  DownloadErrorPolicy policy_;
  std::map<int32_t, std::vector<DownloadErrorInfo>> errors_;
  DLEErrorStruct currentError_;
  std::atomic<uint64_t> progressBytes_{0};
  std::atomic<uint32_t> progressState_{kDleStateIdle};
  RQMDFileManager resume_;
  SegmentPool segmentPool_;
  uint64_t remoteFileSize_ = 0;
  uint64_t startAddress_ = 0;
  uint64_t bytesToDownload_ = 0;
  bool clientSingleStream_ = false;
  mutable std::mutex headerMutex_;
  std::map<std::string, std::string> responseHeaders_;
  std::atomic<bool> representationChanged_{false};
  std::atomic<uint64_t> streamedBytes_{0};
  std::atomic<uint64_t> streamAttempt_{0};
  std::atomic<uint64_t> failedStreamAttempt_{0};
  std::atomic<int32_t> streamWriteFailure_{kErrNone};
  uint64_t streamRoom_ = 0;
  std::mutex recordMutex_;
  std::map<uint64_t, uint64_t> pendingRecords_;  // segment index -> bytes
  uint64_t unsyncedBytes_ = 0;
  int64_t lastSyncMillis_ = 0;
  DLEHTTPCommunicator::RemoteRepresentation changedTo_;  // guarded by headerMutex_
  mutable std::mutex activityMutex_;
  std::map<uint32_t, ThreadActivity> activity_;
  std::mutex requestMutex_;  // guards watchedRequest_
  DLEHTTPCommunicator::HttpCommunicator* watchedRequest_ = nullptr;
  std::atomic<bool> requestsCancelled_{false};
  std::mutex writeRoomMutex_;
  std::condition_variable writeRoom_;
};
