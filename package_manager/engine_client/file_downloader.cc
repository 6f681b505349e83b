/*
 * Steers one engine download and follows it through state_. initialize stores the target and takes
 * a share of the process-wide library reference, performPreDownloadSteps makes and prepares the
 * engine handle, and start, pause and resume then act on that handle. The engine reports back
 * through execute, possibly on its own threads, where segments are validated and progress, errors
 * and state are stored. closeDownloader returns the object to kNew but keeps the library share,
 * which the destructor gives back.
 */
#include "package_manager/engine_client/file_downloader.h"

#include <cstdint>

#include "foundation/logging/log_level.h"
#include "foundation/threading/native_critical_section.h"
#include "package_manager/logging/logger_bridge.h"
#include "package_manager/validation/validator_base.h"

namespace velna::PackageDownloadManager {

namespace {

constexpr char kComponent[] = "PDMWorkflowManager";

// The engine library reference is one per process, shared by every
// FileDownloader; the count says how many of them hold it.
struct LibraryReference {
  // Guards both fields below, and is also held while a download handle is made from the reference.
  VORERaruz::NativeCriticalSection lock{"PDMWorkflowManager::FileDownloader::gdeLibRef"};
  DLELibRef* reference = nullptr;
  int holders = 0;
};

LibraryReference& SharedReference() {
  // Never destroyed: a FileDownloader in a static object may outlive the
  // statics of this file.
  static LibraryReference* shared = new LibraryReference();
  return *shared;
}

// Engine actions after which the engine download has ended: resuming it is
// not possible, whatever its resumable flag says.
bool EndsTheDownload(int32_t action) {
  // Applied both when fetchErrorState reads an error and when execute is told of one, so the two
  // agree on what can be resumed.
  return action == kDleActionFatal || action == 3 || action == kDleActionGiveUp || action == 6;
}

}  // namespace

FileDownloader::FileDownloader(const EngineTiming& timing) : timing_(timing) {}

// Closes the engine download before giving up the library reference it was made from. The state
// test also covers a handle whose preparation stopped halfway, while initialized_ was still false.
FileDownloader::~FileDownloader() {
  if (initialized_ || state_.load() != kNew) (void)closeDownloader();
  releaseLibraryReference();
}

int FileDownloader::LibraryReferenceCount() {
  LibraryReference& shared = SharedReference();
  VORERaruz::AutoAcquireCriticalSection guard(shared.lock);
  return shared.holders;
}

void FileDownloader::releaseLibraryReference() {
  // Without this test a second call would take away a share held by another object.
  if (!holdsLibraryReference_) return;
  LibraryReference& shared = SharedReference();
  VORERaruz::AutoAcquireCriticalSection guard(shared.lock);
  holdsLibraryReference_ = false;
  // With two holders the first release only lowers the count to 1; the second reaches 0 and gives
  // the reference back.
  if (--shared.holders == 0) {
    (void)releaseDLELibRef(&shared.reference);
  }
}

bool FileDownloader::initialize(const std::string& url, const std::string& folder,
                                const std::string& fileName, std::string headRequestURL) {
  input_.serverfullpath = url;
  input_.targetFolder = folder;
  input_.targetFileName = fileName;
  input_.serverfullpathForHeadCall = std::move(headRequestURL);
  // A repeated call only replaces the target. Counting this object twice would keep the count
  // above 0 for good, as it releases just one share.
  if (holdsLibraryReference_) return true;
  LibraryReference& shared = SharedReference();
  VORERaruz::AutoAcquireCriticalSection guard(shared.lock);
  if (shared.reference == nullptr) {
    const dle_status result = createDLELibRef(&shared.reference);
    if (result != 0 && result != 30) {
      PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Could not create the download library reference");
      // The count has not been raised yet, so a failed call leaves no share to release.
      return false;
    }
  }
  ++shared.holders;
  holdsLibraryReference_ = true;
  return true;
}

// Each step is entered only from the state that the step before it sets, and a failed step returns
// before advancing the state. A handle made by an earlier call is therefore used again and not
// made twice. Needs a successful initialize first.
bool FileDownloader::performPreDownloadSteps() {
  if (state_.load() == kNew) {
    if (!holdsLibraryReference_) return false;
    LibraryReference& shared = SharedReference();
    dle_status result;
    DLEFileDownloader* handle = nullptr;
    {
      VORERaruz::AutoAcquireCriticalSection guard(shared.lock);
      result = createFileDownloader(&shared.reference, &handle, timing_);
    }
    if (result == 0) {
      // The pointer is set under the mutex that stopTransfers holds while using it. A new handle
      // also lifts an earlier stop.
      std::lock_guard<std::mutex> lock(handleMutex_);
      handle_ = handle;
      transfersStopped_ = false;
    }
    if (result != 0) {
      // There is no engine download to read the error from.
      recordError(result, 0, false);
      return false;
    }
    state_ = kHandleCreated;
  }
  if (state_.load() == kHandleCreated) {
    input_.preferences = preferences_;
    input_.writeResumeRecords = 1;
    // Registered before init, so that a report made from init onwards reaches execute.
    for (IDleIntercept::InterceptType kind :
         {IDleIntercept::kProgress, IDleIntercept::kSegmentReceived,
          IDleIntercept::kSegmentWritten, IDleIntercept::kError}) {
      (void)handle_->addDLEIntercept(kind, this);
    }
    if (!fetchErrorState(handle_->init(input_))) return false;
    state_ = kEngineInitialized;
  }
  if (state_.load() == kEngineInitialized) {
    // A stop may have come in since the handle was made, and the size request below must not go
    // out after it.
    if (refusedAfterStop()) return false;
    // A single-stream download sends no size request, so totalSize_ is not set here; while it is
    // 0, getProgressPercentage gives 0.
    if (!preferences_.singleStream) {
      uint64_t size = 0;
      uint8_t segmentable = 0;
      if (!fetchErrorState(handle_->getRemoteFileInfo(size, segmentable))) return false;
      totalSize_ = size;
      segmentable_ = segmentable != 0;
    }
    state_ = kReady;
  }
  initialized_ = true;
  return true;
}

bool FileDownloader::start() {
  if (!initialized_ || handle_ == nullptr || refusedAfterStop()) return false;
  // Set before the call: a small file may be reported complete (or failed)
  // by the engine's threads before start returns, and that report must win.
  const uint32_t before = state_.exchange(kDownloading);
  if (!fetchErrorState(handle_->start())) {
    // A refused start must not leave kDownloading behind; the reason is already stored by
    // fetchErrorState.
    state_ = before;
    return false;
  }
  return true;
}

bool FileDownloader::pause() {
  if (!initialized_ || handle_ == nullptr) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "FileDownload is not initialized. So, cannot pause it");
    return false;
  }
  if (fetchErrorState(handle_->pause())) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Download Paused");
    // Set only once the engine has accepted the pause, so a refusal does not show as paused.
    state_ = kPaused;
    return true;
  }
  PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Could not pause the download");
  return false;
}

bool FileDownloader::resume() {
  if (!initialized_ || handle_ == nullptr) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
           "Download could not be resumed isInitialize=false");
    return false;
  }
  if (refusedAfterStop()) return false;
  // Set before the call for the same reason as in start.
  state_ = kDownloading;
  if (fetchErrorState(handle_->resume())) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Download Resumed");
    return true;
  }
  PdmLog(zizi::LOG_LEVEL_WARN, kComponent, "Download could not be resumed");
  // Relies on fetchErrorState having just stored whether this failure can be resumed.
  state_ = resumable_.load() ? kRetryableError : kFatalError;
  return false;
}

// Before a handle exists the credentials wait in preferences_ until init. setDownloadPreferences
// replaces that whole struct, credentials included, so call it first.
void FileDownloader::setProxyCredentials(const std::string& userName,
                                         const std::string& password) {
  preferences_.proxyUserName = userName;
  preferences_.proxyPassword = password;
  // The engine refuses while it runs; a paused download takes them.
  if (handle_ != nullptr) (void)handle_->setPreference(preferences_);
}

// Passes nothing to an existing handle: the values reach the engine with init, or with the next
// setProxyCredentials.
void FileDownloader::setDownloadPreferences(const DLEPrefStruct& preferences) {
  ValidatorBase* validator = validator_.load();
  preferences_ = preferences;
  // The engine's segments must stay those of the validation data.
  if (validator != nullptr) preferences_.segmentSize = validator->getSegmentSize();
}

// Returns the validator that was replaced, which is not deleted here. Setting the same one again
// gives nullptr, so a caller that disposes of the result cannot dispose of the one still in use.
ValidatorBase* FileDownloader::setValidator(ValidatorBase* validator) {
  ValidatorBase* previous = validator_.load();
  if (previous == validator) return nullptr;
  validator_ = validator;
  if (validator != nullptr) preferences_.segmentSize = validator->getSegmentSize();
  return previous;
}

// Reads the engine's own settings and not preferences_; 0 until the handle is initialised.
uint64_t FileDownloader::getEngineSegmentSize() const {
  if (handle_ == nullptr || !handle_->isInitialised()) return 0;
  return handle_->settings().segmentSize;
}

float FileDownloader::getProgressPercentage() const {
  if (!initialized_ || totalSize_ == 0) return 0.0f;
  const double percent =
      static_cast<double>(bytesDone_.load()) * 100.0 / static_cast<double>(totalSize_);
  // The two numbers come from different engine reports and need not agree: 50 of 200 bytes gives
  // 25, while 210 of 200 is held at 100.
  return percent > 100.0 ? 100.0f : static_cast<float>(percent);
}

void FileDownloader::recordError(int32_t code, uint64_t extended, bool resumable) {
  errorType_ = code;
  extendedErrorCode_ = extended;
  resumable_ = resumable;
}

// Passes success through as true. Otherwise it fills the error fields before returning false, so
// callers can use it directly as a condition.
bool FileDownloader::fetchErrorState(dle_status result) {
  if (result == 0) return true;
  DLEErrorStruct error;
  if (handle_ != nullptr) (void)handle_->getErrorState(error);
  if (error.errorCode == 0) {
    // A refusal that left no error record: report the call's own result.
    recordError(result, 0, false);
  } else {
    recordError(error.errorCode, error.extendedCode,
                error.resumable != 0 && !EndsTheDownload(error.action));
  }
  return false;
}

// Ends the engine download so that performPreDownloadSteps can make a new one. The target, the
// preferences and the library share stay, so initialize need not be repeated. False when there is
// nothing to close.
bool FileDownloader::closeDownloader() {
  if (!initialized_ && state_.load() == kNew) return false;
  DLEFileDownloader* handle = nullptr;
  {
    // Taking the pointer away under the mutex means that a later stopTransfers finds no handle.
    // The engine calls below then run without holding the mutex.
    std::lock_guard<std::mutex> lock(handleMutex_);
    handle = handle_;
    handle_ = nullptr;
  }
  if (handle != nullptr) {
    (void)handle->stop();
    (void)closeFileDownloader(&handle);
  }
  initialized_ = false;
  state_ = kNew;
  totalSize_ = 0;
  bytesDone_ = 0;
  return true;
}

// Asked before the size request, start and resume. The flag stays set until a new handle is made,
// so a stopped download has to be closed and prepared again.
bool FileDownloader::refusedAfterStop() {
  if (!transfersStopped_.load()) return false;
  // The engine download would start over from its start: no request goes
  // out once the transfers were stopped.
  recordError(-4, 0, false);
  return true;
}

bool FileDownloader::stopTransfers() {
  // Held across the stop call, so that closeDownloader cannot close the handle in the meantime.
  std::lock_guard<std::mutex> lock(handleMutex_);
  if (handle_ == nullptr) return false;
  // Set before the stop, so that a start or resume checking it from now on is refused even while
  // the stop is still under way.
  transfersStopped_ = true;
  PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
         "Stopping the engine download: its request or transfers in flight end now.");
  (void)handle_->stop();
  return true;
}

// The kind decides which struct the payload is read as, so each case first checks that size covers
// that struct and returns -7 if not.
int FileDownloader::execute(InterceptType kind, const void* payload, unsigned int size) {
  if (payload == nullptr || size == 0) return -7;
  switch (kind) {
    case kSegmentReceived: {
      if (size < sizeof(DLESegmentInfo)) return -7;
      const auto* segment = static_cast<const DLESegmentInfo*>(payload);
      ValidatorBase* validator = validator_.load();
      // Without a validator the segment is accepted unchecked.
      if (validator == nullptr) return 0;
      // The validator takes a 32-bit index. Without this test, index 4294967296 would be cut to 0
      // and checked against the wrong segment's data.
      if (segment->index > UINT32_MAX || segment->bytes == nullptr ||
          !validator->isSegmentValid(segment->bytes, segment->size,
                                     static_cast<uint32_t>(segment->index))) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Segment %llu of size %llu is Invalid",
               static_cast<unsigned long long>(segment->index),
               static_cast<unsigned long long>(segment->size));
        return kDleInterceptStop;
      }
      return 0;
    }
    case kSegmentWritten: {
      if (size < sizeof(DLESegmentInfo)) return -7;
      if (SegmentWrittenListener* listener = listener_.load()) {
        listener->addSegmentInfo(static_cast<const DLESegmentInfo*>(payload)->index);
      }
      return 0;
    }
    case kError: {
      if (size < sizeof(DLEErrorStruct)) return -7;
      const auto* error = static_cast<const DLEErrorStruct*>(payload);
      const bool resumable = error->resumable != 0 && !EndsTheDownload(error->action);
      recordError(error->errorCode, error->extendedCode, resumable);
      if (resumable) {
        PdmLog(zizi::LOG_LEVEL_WARN, kComponent,
               "A user retryable error has occured while downloading the file. errotType = %d "
               "extendedErrorCode = %llu",
               error->errorCode, static_cast<unsigned long long>(error->extendedCode));
        state_ = kRetryableError;
      } else {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
               "Fatal error has occured. errotType = %d extendedErrorCode = %llu",
               error->errorCode, static_cast<unsigned long long>(error->extendedCode));
        state_ = kFatalError;
      }
      return 0;
    }
    case kProgress: {
      if (size < sizeof(DLEProgressStruct)) return -7;
      const auto* progress = static_cast<const DLEProgressStruct*>(payload);
      bytesDone_ = progress->bytesDone;
      // Other progress reports leave the state alone, so a late one cannot undo kPaused or an
      // error state.
      if (progress->state == kDleStateComplete) state_ = kComplete;
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace velna::PackageDownloadManager
