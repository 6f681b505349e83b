/*
 * Runs one download from init() through start, pause and resume to its end or stop(). Pool threads
 * and a serializer thread work on the job queues held in data_, while a manager thread polls the
 * shared state on a tick and handles errors, stalled threads, thread-count changes, restarts and
 * completion. Public calls change the state under mutex_; the manager thread takes that mutex
 * through lockOrStop(), so that stop() can join it. init() has to succeed before a start, and
 * ending a transfer passes through idle before the final state is set.
 */
#include "download_engine/engine/file_download_manager.h"

#include <algorithm>
#include <system_error>

#include "download_engine/engine/adaptive_thread_controller.h"
#include "download_engine/engine_log.h"
#include "download_engine/files/file_utils.h"
#include "download_engine/http/http_communicator.h"

FileDownloadManager::FileDownloadManager(const EngineTiming& timing)
    : timing_(timing), data_(std::make_unique<DownloadGlobalData>(timing)), pool_(timing) {}

// Joins the manager thread through stop(); destroying a std::thread that is still joinable would
// end the process.
FileDownloadManager::~FileDownloadManager() { stop(); }

dle_status FileDownloadManager::init(const DLEInputStruct& input) {
  std::lock_guard<std::mutex> lock(mutex_);
  // stop() clears both conditions, so the same object can be initialised again after it. A failed
  // init leaves initialised_ false and can simply be repeated.
  if (initialised_ || state_ != kDlIdle) {
    dle::LogInfo("FileDownloadManager::init : already initialized");
    return 30;
  }
  if (!data_->init(input)) return -1;
  initialised_ = true;
  dle::LogInfo("The file to be downloaded is %s", data_->settings().serverFullPath.c_str());
  dle::LogInfo("Going to download the file at %s%s", data_->settings().targetFolder.c_str(),
               data_->settings().targetFileName.c_str());
  return 0;
}

dle_status FileDownloadManager::addDLEIntercept(IDleIntercept::InterceptType kind,
                                                IDleIntercept* intercept) {
  data_->addDLEIntercept(kind, intercept);
  return 0;
}

// Holds mutex_ for the whole request. On -4 or -2 neither output is written, so the caller must
// check the status before using them.
dle_status FileDownloadManager::getRemoteFileInfo(uint64_t& size, uint8_t& segmentable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_) return -4;
  if (!data_->retrieveRemoteFileSize()) return -2;
  size = data_->remoteFileSize();
  segmentable = data_->settings().singleStream ? 0 : 1;
  return 0;
}

dle_status FileDownloadManager::setPreference(const DLEPrefStruct& preferences) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_) {
    data_->setError(kDleErrInvalidCall, "download yet not initialized", 0, true);
    return -4;
  }
  if (state_ == kDlRunning || state_ == kDlPauseRequested) {
    data_->setError(kDleErrInvalidCall,
                    "download is in running state. Should be paused before any preference can "
                    "be set",
                    0, true);
    return 20;
  }
  data_->setPreference(preferences);
  return 0;
}

dle_status FileDownloadManager::getErrorState(DLEErrorStruct& out) const {
  out = data_->currentError();
  return 0;
}

void FileDownloadManager::reportProgress() {
  if (!initialised_) return;
  const DLEProgressStruct record = data_->progress();
  data_->callIntercept(IDleIntercept::kProgress, &record, sizeof(record));
}

// Returns once the transfers and the manager thread are started; the outcome arrives later through
// the intercepts. A paused download is refused with 30 and has to go through resume() instead.
dle_status FileDownloadManager::runThisThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  dle::LogInfo("Starting download.");
  startMillis_ = timing_.clock->MonotonicMillis();
  if (!initialised_) {
    data_->setError(kDleErrInvalidCall, "download yet not initialized", 0, true);
    return -4;
  }
  if (state_ != kDlIdle && state_ != kDlComplete) {
    data_->setError(kDleErrInvalidCall,
                    "download is in running state. Should be paused before any preference can "
                    "be set",
                    0, true);
    return 30;
  }
  if (manager_.joinable()) {
    dle::LogInfo(
        "FileDownloadManager::runThisThread thread is already running. Closing it first");
    // A thread that has finished stays joinable until it is joined, and assigning a new
    // std::thread over a joinable one would end the process. After completion() the old thread
    // takes no further lock, so joining with mutex_ held cannot deadlock.
    manager_.join();
  }
  versionRestarts_ = 0;
  const dle_status started = startTransfers(true);
  if (started != 0) return started;
  // These fields are set before the thread exists because its loop reads them at once. An endLoop_
  // left true by an earlier fatal error would end the new loop on its first pass.
  deadConnections_ = 0;
  adaptiveCounter_ = 0;
  endLoop_ = false;
  state_ = kDlRunning;
  data_->setProgressState(kDleStateRunning);
  dle::LogInfo("starting the mac thread");
  try {
    manager_ = std::thread([this] { managerThread(); });
  } catch (const std::system_error& error) {
    dle::LogError("failed to create the file download thread. Fatal Error. %d",
                  error.code().value());
    // The state is already running here, so closeLocked() goes through terminateLocked() and
    // leaves it idle, which allows another start.
    closeLocked();
    return -1;
  }
  return 0;
}

// Prepares the plan, the serializer and the pool, in that order; the caller holds mutex_ and sets
// the running state after a result of 0. It also serves startAgain(), where the manager thread
// already exists.
dle_status FileDownloadManager::startTransfers(bool firstStart) {
  if (!data_->initializeFileDownload()) {
    dle::LogError("failed to init the global file data for downloading");
    return -1;
  }
  DLEEngineSettings& settings = data_->settings();
  uint64_t jobs = 0;
  int planned = -2;
  if (settings.planFresh) {
    planned = data_->makeFreshPlan(jobs);
  } else {
    planned = data_->makeResumePlan(jobs);
    // A resume plan that cannot be made is no failure yet: the progress file is reset and the
    // whole file planned afresh. planFresh is set when that succeeds, so that the settings match
    // the plan in use.
    if (planned != 0) {
      if (!data_->resumeFile().reset()) dle::LogError("Failed to reset the rqmd file");
      planned = data_->makeFreshPlan(jobs);
      if (planned == 0) settings.planFresh = 1;
    }
  }
  if (planned != 0) {
    data_->setError(
        kDleErrJobCreation,
        "Failed to create the download jobs for the current file. Some unknown error.", 0, true,
        kDleActionFatal);
    closeLocked();
    return planned;
  }
  serializer_ = std::make_unique<WorkerThread>(timing_);
  if (!serializer_->init(JobPoolContainer::kSerializationQueue, &data_->jobPool())) {
    dle::LogError("failed to init file serializer thread");
    closeLocked();
    return -1;
  }
  if (!serializer_->start()) {
    closeLocked();
    return -1;
  }
  // The serializer is running before any download thread is created, so received data finds its
  // consumer ready.
  serializer_->resume();
  dle::LogInfo("file serializer thread id is %u", serializer_->id());
  // There are never more threads than jobs: 8 configured threads with 3 jobs give 3. With no jobs
  // the pool gets 0 threads while the stored count stays at 1.
  const uint64_t threads = std::min<uint64_t>(settings.threadCount, jobs);
  settings.threadCount = std::max<uint64_t>(threads, 1);
  for (uint32_t i = 0; i < threads; ++i) data_->clearThreadActive(i);
  dle::LogInfo("Number of downloader threads are %llu",
               static_cast<unsigned long long>(threads));
  // Reported before the download threads exist, so it precedes their segment reports. A restart by
  // startAgain() passes false and is not announced as a second start.
  if (firstStart) data_->callIntercept(IDleIntercept::kStart, nullptr, 0);
  if (!pool_.createThreads(static_cast<uint32_t>(threads), &data_->jobPool())) {
    dle::LogError("failed to init thread pool");
    closeLocked();
    return -1;
  }
  return 0;
}

// Polls for the mutex instead of blocking, so that the manager thread can give up when a stop
// begins. On false the lock is not held, and the callers leave without touching the state it
// protects.
bool FileDownloadManager::lockOrStop(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock<std::mutex>(mutex_, std::defer_lock);
  for (;;) {
    if (stopRequested_) return false;
    if (lock.try_lock()) {
      // stop() raises the flag before it asks for the mutex, so the flag may have changed between
      // the first check and the successful try_lock.
      if (stopRequested_) {
        lock.unlock();
        return false;
      }
      return true;
    }
    timing_.clock->SleepMillis(1);
  }
}

// Sleeps in short steps so that a stop or pause ends the wait within about one tick. With a tick
// of 10 and 25 to wait, it sleeps 10, 10 and 5. The minimum step of 1 keeps the loop advancing
// when the tick is zero.
bool FileDownloadManager::waitWhileRunning(int64_t millis) {
  const int64_t step = std::max<int64_t>(1, timing_.tickMillis);
  for (int64_t waited = 0; waited < millis; waited += step) {
    if (stopRequested_ || endLoop_ || state_ != kDlRunning) return false;
    timing_.clock->SleepMillis(std::min(step, millis - waited));
  }
  return true;
}

void FileDownloadManager::managerThread() {
  AdaptiveThreadController controller(*timing_.clock,
                                      [this] { return data_->receivedBytes.load(); });
  const DLEEngineSettings& settings = data_->settings();
  activateThreads();
  if (state_ == kDlIdle) return;
  int c = 0;
  for (;;) {
    if (state_ == kDlStopping || endLoop_ || stopRequested_) break;
    // The counter runs from 0 to 99 and spreads the periodic work over the passes. With the
    // default tick of 10 ms, progress goes out about every 200 ms and the status report about once
    // a second; passes while paused take longer.
    c = (c + 1) % 100;
    timing_.clock->SleepMillis(timing_.tickMillis);
    if (c % 20 == 0) reportProgress();
    if (c == 10) statusReport();
    int32_t expected = kDlPauseRequested;
    // pauseLocked() may still be waiting for its threads while this runs. The compare-and-exchange
    // moves a pause request to paused without overwriting a state another thread has set in the
    // meantime, such as stopping.
    if (state_.compare_exchange_strong(expected, kDlPaused)) {
      data_->setProgressState(kDleStatePaused);
    }
    if (state_ == kDlPaused) {
      timing_.clock->SleepMillis(timing_.pausedTickMillis);
    } else if (state_ == kDlRunning) {
      DLEHTTPCommunicator::RemoteRepresentation seen;
      // Checked before the count of outstanding segments, so that a changed file noticed with the
      // last segment leads to a new start and not to completion.
      if (data_->takeRepresentationChange(seen)) {
        if (!startAgain(seen)) break;
        continue;
      }
      if (data_->outstandingSegments.load() > 0) {
        if (c % 10 == 0) data_->flushDueProgressRecords();
        if (c % 50 == 0) dispatchErrors();
        if (c == 20 && !endLoop_ && !settings.singleStream) watchdog();
        const bool adjust = settings.adaptive ? (c == 33 || c == 66 || c == 99) : (c == 50);
        // dispatchErrors() may have ended the download earlier in this same pass, at count 50, so
        // endLoop_ is tested again before the pool is touched.
        if (adjust && !settings.singleStream && !endLoop_) adjustThreads(controller);
      } else {
        // The loop ends after this whether or not the final step succeeded.
        completion();
        break;
      }
    }
    if (state_ == kDlIdle) break;
  }
}

void FileDownloadManager::activateThreads() {
  if (data_->settings().allowAdaptiveDecisions) {
    const uint32_t count = pool_.threadCount();
    // Starts with half the threads, rounded up: 5 give 3, and 1 gives 1. adjustThreads() brings in
    // the others when the controller asks for them.
    for (uint32_t i = 0; i < (count + 1) / 2; ++i) pool_.activateNextThread();
  } else {
    pool_.activateAllThreads();
  }
}

bool FileDownloadManager::startAgain(const DLEHTTPCommunicator::RemoteRepresentation& seen) {
  std::unique_lock<std::mutex> lock;
  if (!lockOrStop(lock)) {
    endLoop_ = true;
    return false;
  }
  // The old threads and the serializer must be gone before the new representation is adopted, or
  // data of the old version could still reach the new plan.
  terminateLocked();
  // With the default limit of 3, the first three restarts plan as usual and the fourth asks for
  // the whole file. runThisThread() sets the count back to zero.
  ++versionRestarts_;
  // Some server farms give one unchanged file another ETag on every
  // machine: after a few starts again, one plain GET on one connection
  // cannot mix versions whatever the farm does.
  const bool wholeFile = versionRestarts_ > timing_.versionRestartLimit;
  dle::LogWarn(
      "The file changed on the server during the download (size %llu, ETag %s). "
      "Starting again from zero%s.",
      static_cast<unsigned long long>(seen.total), seen.etag.c_str(),
      wholeFile ? " with one request for the whole file" : "");
  data_->adoptRepresentation(seen, wholeFile);
  if (startTransfers(false) != 0) {
    failFatally(data_->currentError());
    return false;
  }
  deadConnections_ = 0;
  adaptiveCounter_ = 0;
  // terminateLocked() left the state idle, which would make managerThread() leave its loop.
  state_ = kDlRunning;
  data_->setProgressState(kDleStateRunning);
  activateThreads();
  return true;
}

void FileDownloadManager::statusReport() {
  DLEQueueStatus queues;
  queues.serializationQueued =
      static_cast<uint32_t>(data_->jobPool().jobCount(JobPoolContainer::kSerializationQueue));
  queues.activeThreads = pool_.getActiveThreadCount();
  queues.downloadQueued =
      static_cast<uint32_t>(data_->jobPool().jobCount(JobPoolContainer::kDownloadQueue));
  data_->callIntercept(IDleIntercept::kQueueStatus, &queues, sizeof(queues));
  const std::map<uint32_t, uint32_t> states = pool_.threadStates();
  for (const auto& [id, record] : data_->threadActivity()) {
    DLEThreadStatus status;
    status.threadId = id;
    auto found = states.find(id);
    // The activity records and the pool are read separately, so an id may be missing from the
    // pool's states; it is then reported as stopped.
    status.threadState = found == states.end() ? kThreadStopped : found->second;
    status.bytesReceived = record.bytesReceived;
    data_->callIntercept(IDleIntercept::kThreadStatus, &status, sizeof(status));
  }
}

// Called with mutex_ held after the transfers have been ended. The progress state and current
// error are stored before the intercept runs, so a handler that queries them sees the failure. The
// loop does not test for the fatal state, so endLoop_ is what makes it finish.
void FileDownloadManager::failFatally(const DLEErrorStruct& error) {
  data_->setProgressState(kDleStateFatal);
  data_->setCurrentError(error);
  data_->callIntercept(IDleIntercept::kError, &error, sizeof(error));
  state_ = kDlFatal;
  endLoop_ = true;
}

// Runs on the manager thread without mutex_; the cases that pause or end the download take it
// themselves. When the lock is refused because of a stop, the error is left unreported and the
// loop ends.
void FileDownloadManager::dispatchErrors() {
  DLEErrorStruct record;
  int32_t type = 0;
  const int32_t action = data_->dispatchErrors(record, type);
  if (action == kDleActionNone) return;
  if (data_->settings().singleStream) data_->setProgressBytes(0);
  switch (action) {
    case kDleActionPauseAndNotify: {
      std::unique_lock<std::mutex> lock;
      if (!lockOrStop(lock)) {
        endLoop_ = true;
        return;
      }
      // Another caller may have paused the download while this thread waited for the lock. The
      // error is reported either way.
      if (state_ == kDlRunning) (void)pauseLocked();
      data_->dropErrors(type);
      data_->setCurrentError(record);
      data_->callIntercept(IDleIntercept::kError, &record, sizeof(record));
      break;
    }
    case kDleActionRetry:
      dle::LogInfo(
          "some intermittent error. Retrying now. Error code is %llu and error type is %d",
          static_cast<unsigned long long>(record.extendedCode), record.errorCode);
      break;
    case kDleActionFatal: {
      std::unique_lock<std::mutex> lock;
      if (!lockOrStop(lock)) {
        endLoop_ = true;
        return;
      }
      terminateLocked();
      if (!data_->settings().singleStreamPreference) {
        // Only an ETag really fetched and different means the file changed;
        // a failed fetch keeps the partial download for a later resume.
        std::string current;
        // The comparison needs the stored ETag to outlive the reset done by terminateLocked(). If
        // the fetch fails, it sets its own current error, which failFatally() then replaces with
        // the original record.
        if (fetchETAGValueFromServer(current) && current != data_->responseHeader("ETag")) {
          data_->cleanup();
          record = DLEErrorStruct();
          record.errorCode = kDleErrFileChanged;
          record.action = kDleActionGiveUp;
          record.resumable = 0;
          record.message =
              "Bits have changed on the server. All files should be downloaded "
              "again now";
        }
      }
      dle::LogError("Fatal error has occurred. Error code is %llu and error type is %d",
                    static_cast<unsigned long long>(record.extendedCode), record.errorCode);
      failFatally(record);
      break;
    }
    case 3: {
      dle::LogError(
          "Fatal termination error has occurred. Error code is %llu and error type is "
          "%d. Downloaded files would be cleaned now",
          static_cast<unsigned long long>(record.extendedCode), record.errorCode);
      std::unique_lock<std::mutex> lock;
      if (!lockOrStop(lock)) {
        endLoop_ = true;
        return;
      }
      terminateLocked();
      // Cleanup follows terminateLocked(), so no thread is still writing to the files being
      // removed.
      data_->cleanup();
      failFatally(record);
      break;
    }
    case kDleActionWaitAndRetry:
      // The wait happens without mutex_, so pause() and stop() can proceed, but the loop stands
      // still and sends no progress. Widening before the multiplication avoids 32-bit overflow.
      // After a pause the threads are not woken here; that is left to resume().
      if (!waitWhileRunning(static_cast<int64_t>(record.waitSeconds) * 1000)) return;
      dle::LogInfo(
          "some intermittent error. Retrying now (after wait). Error code is %llu and "
          "error type is %d",
          static_cast<unsigned long long>(record.extendedCode), record.errorCode);
      pool_.resumeActiveThreads();
      break;
    case 6: {
      record.resumable = 0;
      dle::LogError(
          "Number of retry exceeds the limit. The error is considered as fatal now. "
          "The error type is %d and error code is %llu",
          record.errorCode, static_cast<unsigned long long>(record.extendedCode));
      std::unique_lock<std::mutex> lock;
      if (!lockOrStop(lock)) {
        endLoop_ = true;
        return;
      }
      // Unlike the case above that cleans up, this one does not call cleanup(), although the error
      // is marked as not resumable.
      terminateLocked();
      failFatally(record);
      break;
    }
    default:
      break;
  }
}

void FileDownloadManager::watchdog() {
  const int64_t now = timing_.clock->MonotonicMillis();
  for (const auto& [id, record] : data_->threadActivity()) {
    if (!record.active) continue;
    // A thread that has received nothing yet is measured from its start. With the default limit of
    // 101000, one started at 5000 without data is cancelled from 106000 on.
    const int64_t reference =
        record.lastDataMillis != 0 ? record.lastDataMillis : record.startMillis;
    const int64_t idle = now - reference;
    if (idle >= timing_.watchdogIdleMillis) {
      dle::LogError(
          "Canceling the job for thread %u. The thread seems to be hanged since no "
          "activity for the last %lld seconds. time reported is %lld",
          id, static_cast<long long>(idle / 1000), static_cast<long long>(reference));
      pool_.terminateJobOfThread(id);
      ++deadConnections_;
    } else if (record.lastDataMillis != 0) {
      // Recent data on any active thread breaks the run of cancellations. A thread still waiting
      // for its first data leaves the count as it is.
      deadConnections_ = 0;
    }
  }
  // With a limit of 100, the 101st cancellation queues the error. The count then returns to zero
  // so that the next pass does not queue it again; dispatchErrors() picks the error up later.
  if (deadConnections_ > timing_.deadConnectionLimit) {
    dle::LogError("dead connections count reached maximum limit of %d",
                  timing_.deadConnectionLimit);
    DownloadErrorInfo info;
    info.type = kErrDeadConnection;
    info.extendedCode = 503;
    info.message =
        "Dead connections maximum limit reached. Either the server is not responding "
        "or the network bandwidth is too low. Try after some time.";
    data_->addError(info);
    deadConnections_ = 0;
  }
}

void FileDownloadManager::adjustThreads(AdaptiveThreadController& controller) {
  const uint32_t active = pool_.getActiveThreadCount();
  ++adaptiveCounter_;
  controller.tick();
  const DLEAdaptiveStats stats = controller.statistics();
  data_->callIntercept(IDleIntercept::kAdaptiveStats, &stats, sizeof(stats));
  // Statistics go out on each call, but decisions are spaced by the number of active threads: with
  // 8, the bound is 8 / 4 + 4 = 6, so the seventh call may decide. An unstable answer keeps the
  // counter, so the next call tries again.
  if (!data_->settings().allowAdaptiveDecisions || adaptiveCounter_ <= active / 4 + 4) return;
  bool stable = false;
  const uint32_t decision = controller.decide(
      data_->jobPool().jobCount(JobPoolContainer::kSerializationQueue), stable);
  if (!stable) return;
  adaptiveCounter_ = 0;
  if (decision == AdaptiveThreadController::kRemoveThread) {
    if (active >= 2) {
      dle::LogInfo("decrementing the thread count. now the active thread count is %u",
                   active - 1);
      pool_.deactivateThread();
    } else {
      // The last active thread is kept. The controller is told that nothing was done, as it is
      // when there is no further thread to add.
      controller.setState(AdaptiveThreadController::kNop);
    }
  } else if (decision == AdaptiveThreadController::kAddThread) {
    if (active < pool_.threadCount()) {
      dle::LogInfo("incrementing the thread. now the active thread count is %u", active + 1);
      pool_.activateNextThread();
    } else {
      controller.setState(AdaptiveThreadController::kNop);
    }
  }
}

void FileDownloadManager::completion() {
  std::unique_lock<std::mutex> lock;
  if (!lockOrStop(lock)) {
    endLoop_ = true;
    return;
  }
  // Both reports come before terminateLocked(), which closes the threads and resets the data they
  // describe.
  reportProgress();
  statusReport();
  terminateLocked();
  DLEEngineSettings& settings = data_->settings();
  bool ok = false;
  // A failed cut leaves ok false and skips both ways of producing the target, so the failure
  // branch below handles it.
  if (settings.singleStream && !data_->trimToStreamedBytes()) {
    // Only bytes the server sent may make up the file.
    dle::LogError("The single stream's file could not be cut to the bytes received.");
  } else if (settings.singleStream && data_->responseHeader("Content-Encoding") == "gzip") {
    dle::LogInfo("gzip encoding received in respose header. Going to unzip...");
    ok = data_->gunzipToTarget("");
  } else {
    dle::LogInfo("No encoding received in respose header. Going to rename...");
    ok = data_->renameToTarget("");
  }
  if (ok) {
    // The resume file goes only once the target is in place: a failed
    // rename can still be completed by the next start.
    if (!data_->resumeFile().remove()) {
      dle::LogWarn(
          "[WARN]: Failed to delete the rqmd file. May be due to some unclosed handle.");
    }
    // The result is ignored: the target is already in place, so a leftover resume file does not
    // turn success into failure.
    int64_t code = 0;
    (void)deleteFile(settings.resumeFilePath(), code);
    const std::string path = settings.targetFilePath();
    data_->callIntercept(IDleIntercept::kFileComplete, path.c_str(),
                         static_cast<unsigned int>(path.size()));
    data_->setProgressState(kDleStateComplete);
    state_ = kDlComplete;
    dle::LogInfo("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
                 settings.serverFullPath.c_str(),
                 static_cast<unsigned long long>(data_->progress().bytesDone),
                 static_cast<double>(timing_.clock->MonotonicMillis() - startMillis_));
  } else {
    dle::LogError("An error has occurred while renaming the temporary named downloaded file.");
    data_->setProgressState(kDleStateFinalStepFailed);
    const DLEErrorStruct error = data_->currentError();
    data_->callIntercept(IDleIntercept::kError, &error, sizeof(error));
    state_ = kDlCompletionFailed;
  }
  // The loop ends after this method, so this report is what delivers the final progress state to
  // the intercepts. On success it follows the file-complete report, on failure the error report.
  reportProgress();
}

dle_status FileDownloadManager::pauseLocked() {
  if (!initialised_) return -4;
  if (state_ != kDlRunning) {
    dle::LogInfo("DLE is not running. so, cannot pause it now");
    return 10;
  }
  // While pauseAllThreads() waits, this state keeps the manager thread out of its running branch,
  // so it neither cancels jobs nor changes the thread count. The download threads pause before the
  // serializer that takes their data.
  state_ = kDlPauseRequested;
  pool_.pauseAllThreads();
  if (serializer_) serializer_->pause();
  // What is written by now may be all there is for a while: on the record.
  data_->flushProgressRecords();
  state_ = kDlPaused;
  data_->setProgressState(kDleStatePaused);
  data_->resetSingleStreamProgress();
  return 0;
}

dle_status FileDownloadManager::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pauseLocked();
}

bool FileDownloadManager::fetchETAGValueFromServer(std::string& out) {
  out.clear();
  DLEEngineSettings& settings = data_->settings();
  DLEHTTPCommunicator::HttpCommunicator communicator(&data_->session(), &settings,
                                                     *timing_.clock);
  if (!communicator.initialize(&data_->session(), &settings)) {
    dle::LogError(
        "fetchETAGValueFromServer: failed to init the http downloader to get the ETAG "
        "value");
    data_->setErrorFromInfo(communicator.getErrorInfo());
    return false;
  }
  const std::string& path = settings.headPath.empty() ? settings.path : settings.headPath;
  // Lets stop() cancel the request through cancelRequests(). Declared after the communicator, it
  // is destroyed first and never refers to one that is gone.
  const DownloadGlobalData::WatchedRequest watch(*data_, communicator);
  // An error status carries no ETag of the file: it is a failed fetch, not
  // a changed file.
  if (!communicator.createAndSendRequest(path) || communicator.statusCode() < 200 ||
      communicator.statusCode() > 299) {
    dle::LogError(
        "fetchETAGValueFromServer: failed to create and send the new request to get "
        "the ETAG value");
    data_->setErrorFromInfo(communicator.getErrorInfo());
    return false;
  }
  communicator.getResponseHeaderValue("ETag", out);
  return true;
}

dle_status FileDownloadManager::resume() {
  if (!initialised_) return -4;
  data_->refreshProxyManager();
  // This first check avoids waiting for the mutex when there is nothing to resume. It is repeated
  // under the lock because the state may have changed by then.
  if (state_ != kDlPauseRequested && state_ != kDlPaused) {
    dle::LogInfo("dle is not paused. So, no need to resume");
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kDlPauseRequested && state_ != kDlPaused) return 0;
  const std::string stored = data_->responseHeader("ETag");
  if (!stored.empty()) {
    std::string current;
    // A failed fetch returns with the download still paused, so resume() can be tried again.
    // Without a stored ETag there is nothing to compare, and the transfer goes on directly.
    if (!fetchETAGValueFromServer(current)) return -2;
    if (current != stored) {
      dle::LogError(
          "The new ETAG (%s) is different from the previous ETAG value (%s). So, the "
          "current download is invalid.",
          current.c_str(), stored.c_str());
      DLEErrorStruct error = data_->currentError();
      error.errorCode = kDleErrFileChanged;
      error.action = kDleActionGiveUp;
      error.message =
          "The file has changed on the server. Please close this workflow and try "
          "again.";
      data_->setCurrentError(error);
      return -999;
    }
  }
  state_ = kDlRunning;
  pool_.resumeActiveThreads();
  if (serializer_) serializer_->resume();
  data_->setProgressState(kDleStateRunning);
  return 0;
}

// Needs mutex_ held. The download threads are closed before the serializer, so nothing new is
// queued while it shuts down. It ends in the idle state, so a caller that wants complete or fatal
// must set it afterwards.
void FileDownloadManager::terminateLocked() {
  if (!initialised_) return;
  state_ = kDlStopping;
  pool_.closeAllThreads();
  if (serializer_) {
    if (!serializer_->stop()) dle::LogError("Failed to terminate the file serializer thread.");
    dle::LogInfo("waiting to terminate file serializer job");
    serializer_->terminateThread();
    serializer_.reset();
  }
  data_->reset();
  state_ = kDlIdle;
  data_->setProgressState(kDleStateIdle);
}

void FileDownloadManager::closeLocked() {
  if (!initialised_) return;
  const int32_t state = state_;
  if (state != kDlComplete && state != kDlIdle && state != kDlStopping &&
      state != kDlCompletionFailed) {
    dle::LogInfo("download is not complete and hence stopping the download now");
    terminateLocked();
  }
  // Done in every state, because a failed startTransfers() leaves a serializer or pool threads
  // behind while the state is still idle or complete. Repeating the call does no more than close
  // what is already closed.
  pool_.closeAllThreads();
  serializer_.reset();
  data_->reset();
}

// Must not run on the manager thread, which cannot join itself. The flag is raised first, so that
// lockOrStop() and waitWhileRunning() give up before this call asks for the mutex.
dle_status FileDownloadManager::stop() {
  stopRequested_ = true;
  // A HEAD, probe or ETag check in flight holds the mutex for as long as
  // the server takes: it is cancelled first, so the stop never waits for it.
  data_->cancelRequests();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
  }
  // The manager thread gives up on the mutex once a stop is under way, so it
  // can be joined without holding the mutex across its last steps.
  if (manager_.joinable()) manager_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until it was joined, the manager thread could still activate or resume pool threads without
    // the mutex, so closing is repeated now that it is gone. initialised_ is cleared last because
    // closeLocked() does nothing without it.
    closeLocked();
    state_ = kDlIdle;
    data_->setProgressState(kDleStateIdle);
    initialised_ = false;
  }
  // Requests and lock attempts are allowed again only after the manager thread has ended, which
  // leaves the object ready for a new init().
  data_->allowRequests();
  stopRequested_ = false;
  return 0;
}
