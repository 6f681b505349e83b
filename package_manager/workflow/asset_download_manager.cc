/*
 * Runs a download workflow as a list of states on one manager thread. startWorkflow prepares the
 * folders and addresses for the workflow type and starts the thread, which carries out the current
 * state once per tick until the list is used up or the status ends the run. Clients steer it from
 * other threads through status changes made under managerLock_, which the thread gives up only
 * while it sleeps. Locks are taken in the order startLock_, managerLock_, then recordLock_ or
 * tickMutex_; startLock_ keeps starting and destruction apart and is held while the thread is
 * joined.
 */
#include "package_manager/workflow/asset_download_manager.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/logging/log_level.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/native_library.h"
#include "package_manager/logging/logger_bridge.h"
#include "package_manager/workflow/asset_urls.h"
#include "package_manager/workflow/code_signature_verifier.h"
#include "package_manager/workflow/pdm_workflow_manager.h"

namespace velna::PackageDownloadManager {

namespace {

constexpr char kComponent[] = "PackageDownloadManager";

// The statuses from which a new run may start. The paused ones are not among them: those go on
// through resumeWorkflow.
bool IsFinished(uint32_t status) {
  return status == kPdmStatusDone || status == kPdmStatusIdle || status == kPdmStatusFatal;
}

}  // namespace

void WorkflowManagerBase::execute(int /*state*/, void* /*context*/) {}

// Returns 1 once the list is used up, which is how the manager thread learns that the workflow is
// complete, and 0 otherwise. It does not advance by itself, so the same state runs again on each
// tick until moveToNextStateForOutput is called.
int StateExecutor::execute(WorkflowManagerBase* manager, void* context) {
  if (manager == nullptr) return 0;
  const std::vector<int32_t>& list = generator_.getStateMachineForExecution();
  if (index_ >= list.size()) return 1;
  manager->execute(list[index_], context);
  return 0;
}

// The output is ignored: the workflow is a straight list. After the last state the index equals
// the list size, which execute and getCurrentState report as the end.
void StateExecutor::moveToNextStateForOutput(int /*output*/) { ++index_; }

int StateExecutor::getCurrentState(int& state) const {
  const std::vector<int32_t>& list = generator_.getStateMachineForExecution();
  if (index_ >= list.size()) return 1;
  state = list[index_];
  return 0;
}

AssetDownloadManager::AssetDownloadManager(AssetDownloadOptions options)
    : options_(std::move(options)), fileDownloader_(options_.engineTiming) {
  if (!options_.signatureVerifier) {
    options_.signatureVerifier = std::make_shared<CodeSignatureVerifier>();
  }
  setSignatureVerifier(options_.signatureVerifier);
}

AssetDownloadManager::~AssetDownloadManager() {
  {
    // Keeps a start from making a new thread between the close and the join.
    std::lock_guard<std::mutex> start(startLock_);
    (void)closeWorkflow();
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "Workflow closed, waiting for manager thread.");
    joinManagerThread();
  }
  // The engine calls back into the validator and the extractor: stop it
  // before they go.
  (void)fileDownloader_.closeDownloader();
  (void)fileDownloader_.setValidator(nullptr);
  fileDownloader_.setSegmentWrittenListener(nullptr);
  if (extractor_) extractor_->closeExtractor();
  extractor_.reset();
}

int32_t AssetDownloadManager::initialize(const PDMInputStruct& input) {
  std::lock_guard<std::mutex> lock(managerLock_);
  return AssetGlobalData::initialize(input);
}

// Does nothing without a started thread, so it can be called before each start. Callers hold
// startLock_ but not managerLock_, which the thread must get before it can see the final status
// and leave.
void AssetDownloadManager::joinManagerThread() {
  if (!threadStarted_) return;
  int code = 0;
  if (!thread_.waitForFinish(&code, false)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Failed to wait for the thread. Error Code : %d",
           code);
  }
  threadStarted_ = false;
}

int32_t AssetDownloadManager::startWorkflow() {
  std::lock_guard<std::mutex> start(startLock_);
  {
    std::lock_guard<std::mutex> lock(managerLock_);
    if (!IsDataInitialized()) return kPdmErrNotInitialized;
    if (!IsFinished(status())) {
      PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "PDM is either running already or closed");
      return 30;
    }
  }
  // The thread of an earlier run has seen its end and leaves at its next
  // tick; only start (serialised by startLock_) can change the status now.
  joinManagerThread();
  std::lock_guard<std::mutex> lock(managerLock_);
  if (!generator_.generateWorkflow(this)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Failed to generate workflow");
    return -1;
  }
  // Cleared only here, after the old thread is gone, so that its last step still sees the cancel.
  cancelling_ = false;
  // A fatal end is retried: the executor keeps its index, so if the third state failed, that one
  // runs again with the folders and addresses already set up. After a done or idle run everything
  // begins anew.
  const bool retryFailedState = hasRun_ && status() == kPdmStatusFatal;
  if (retryFailedState) {
    // The failed state runs again with a fresh engine download.
    (void)fileDownloader_.closeDownloader();
    setError(PDMErrorStruct());
  } else {
    resetForNewRun();
    if (!setMetaDataForTheWorkflow()) return -1;
  }
  {
    // A wake left from an earlier cancel would make every tick of the new run end at once.
    std::lock_guard<std::mutex> tick(tickMutex_);
    wakeRequested_ = false;
  }
  // The new thread cannot act on the old status: managerLock_ stays held until the status is
  // running, and the thread takes that lock before its first look.
  if (!thread_.createNativeThread(&AssetDownloadManager::ManagerThreadProc, this, nullptr)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Could not make manager thread");
    return -1;
  }
  threadStarted_ = true;
  hasRun_ = true;
  setStatus(kPdmStatusRunning);
  return 0;
}

void AssetDownloadManager::resetForNewRun() {
  (void)fileDownloader_.closeDownloader();
  (void)fileDownloader_.setValidator(nullptr);
  fileDownloader_.setSegmentWrittenListener(nullptr);
  if (extractor_) extractor_->closeExtractor();
  extractor_.reset();
  executor_.reset();
  {
    std::lock_guard<std::mutex> lock(recordLock_);
    // The status survives the reset, so a start that fails afterwards leaves the manager as
    // startable as it was.
    const uint32_t currentStatus = progress_.status;
    progress_ = PDMProgressStruct();
    progress_.status = currentStatus;
    error_ = PDMErrorStruct();
  }
  progressBase_ = 0;
  lastExtendedCode_ = 0;
  // Only this workflow works in a folder it made itself. In the others operationFolder is the
  // client's own location, which must not be deleted.
  if (workflowType() == kPdmWorkflowManifestPackage && !operationFolder.empty()) {
    (void)VORERaruz::FileUtils::DeleteDirectoryAtPath(operationFolder, true, false);
  }
  operationFolderInUse.reset();
  for (std::string* field : {&cdnFolder, &operationFolder, &manifestURL, &manifestVersion,
                             &manifestPath, &manifestText, &validationURL, &validationPath,
                             &assetURL, &headRequestURL, &fileName, &localPath}) {
    field->clear();
  }
  asset.reset();
  validator.reset();
}

// Makes the extractor once per run; later calls return true with the existing one. False without a
// factory or when the factory yields null.
bool AssetDownloadManager::createExtractor() {
  if (extractor_) return true;
  if (!options_.extractorFactory) return false;
  extractor_ = options_.extractorFactory(*this);
  return extractor_ != nullptr;
}

// Fills the work fields from the input, as far as the workflow type needs them. Returning false
// makes startWorkflow fail before a thread exists.
bool AssetDownloadManager::setMetaDataForTheWorkflow() {
  const PDMAssetInfo& info = input_.assetInfo;
  cdnFolder = FolderOfURL(info.initiatorURL);
  switch (workflowType()) {
    case kPdmWorkflowManifestPackage: {
      manifestURL = info.initiatorURL;
      std::string folder = options_.temporaryFolder;
      if (folder.empty() && !VORERaruz::FileUtils::GetDirectoryPath(
                                VORERaruz::FileUtils::kTemporaryFolder, folder)) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
               "Failed to get temp location for download operations");
        return false;
      }
      // Kept because AppendPath extends the folder in place, while MakeNamedRunFolder takes the
      // parent and the name apart.
      const std::string parentFolder = folder;
      std::string guid;
      if (!::StringUtils::GUIDString(guid)) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
               "Failed to generate GUIDString for download operations");
        return false;
      }
      PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
             "GUID String generated for download operations is %s", guid.c_str());
      if (!VORERaruz::FileUtils::AppendPath(folder, guid)) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Failed to append GUID String to temp path");
        return false;
      }
      // A private folder of our own in a shared place: made here, never
      // taken over from someone else; those of runs that ended without
      // removing theirs go first.
      if (!VORERaruz::MakeNamedRunFolder(parentFolder, guid, &::StringUtils::IsGUIDString,
                                         operationFolderInUse)) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Failed to create directory at %s",
               folder.c_str());
        return false;
      }
      operationFolder = folder;
      return true;
    }
    case kPdmWorkflowSingleFile: {
      bool isFolder = false;
      if (!VORERaruz::FileUtils::PathExists(info.operationLocation, isFolder)) {
        PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
               "operation location does not exist so making one.");
        if (!VORERaruz::FileUtils::CreateDirectoryAtPathEx(info.operationLocation, nullptr,
                                                           false)) {
          PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "Filed to create directory at path: %s",
                 info.operationLocation.c_str());
          return false;
        }
      } else if (!isFolder) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "operation location is not a folder: %s",
               info.operationLocation.c_str());
        return false;
      }
      assetURL = info.initiatorURL;
      headRequestURL = info.headRequestURL;
      operationFolder = info.operationLocation;
      std::string name = info.targetFileName;
      // A name given by the client must be a plain file name and is refused otherwise, without
      // falling back to the URL. Only an empty one is replaced by the name in the URL.
      if (name.empty() ? !FileNameFromURL(info.initiatorURL, name) : !IsPlainFileName(name)) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "No usable file name for %s",
               info.initiatorURL.c_str());
        return false;
      }
      fileName = name;
      localPath = operationFolder;
      return VORERaruz::FileUtils::AppendPath(localPath, fileName);
    }
    case kPdmWorkflowManifestText:
    case kPdmWorkflowManifestTextExtracting: {
      bool isFolder = false;
      if (!VORERaruz::FileUtils::PathExists(info.operationLocation, isFolder) || !isFolder) {
        PdmLog(zizi::LOG_LEVEL_ERROR, kComponent, "operation location does not exist.");
        return false;
      }
      manifestText = info.initiatorData;
      operationFolder = info.operationLocation;
      return true;
    }
    default:
      return true;
  }
}

// Both kinds of pause end here. The downloader is resumed before the status changes, all under
// managerLock_, so the thread does not run the state in between.
int32_t AssetDownloadManager::resumeWorkflow() {
  std::lock_guard<std::mutex> lock(managerLock_);
  if (!IsDataInitialized()) return kPdmErrNotInitialized;
  const uint32_t current = status();
  if (current != kPdmStatusPausedByError && current != kPdmStatusPausedOnRequest) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
           "PDM is not paused or paused by error so it might be running/stopped so no need to "
           "resume. State is %d",
           static_cast<int>(current));
    return -1;
  }
  handleClientAction(kPdmActionResume);
  setStatus(kPdmStatusRunning);
  setError(PDMErrorStruct());
  return 0;
}

int32_t AssetDownloadManager::closeWorkflow() {
  // The manager thread holds the manager lock across a request of its step
  // (a HEAD the server is slow to answer): the engine download's requests
  // and transfers stop first, at once, and that step gives up.
  if (!IsFinished(status())) {
    // Set before the transfers are stopped: handleDownloadError then sees it and does not record
    // the broken request as an error.
    cancelling_ = true;
    if (fileDownloader_.stopTransfers()) {
      PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
             "Cancel: the engine download's request and transfers in flight are stopped.");
    }
  }
  std::lock_guard<std::mutex> lock(managerLock_);
  if (!IsDataInitialized()) return kPdmErrNotInitialized;
  // Closed already (or never started): nothing to cancel, nothing to say.
  if (status() == kPdmStatusIdle) return 0;
  if (IsFinished(status())) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent, "PDM is already complete so no need to cancel.");
    return 0;
  }
  // Read before the cancel closes the downloader, so the log tells how far it had come.
  const uint64_t done = fileDownloader_.getBytesDone();
  const uint64_t total = fileDownloader_.getTotalSize();
  const std::string url = fileDownloader_.getURL();
  handleClientAction(kPdmActionCancel);
  // The idle status has to be in place before the wake, since the thread looks at it to decide
  // whether to leave.
  setStatus(kPdmStatusIdle);
  wakeManagerThread();
  PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
         "Cancelled: the download of %s is stopped with %llu of %llu bytes downloaded.",
         url.empty() ? "(not started)" : url.c_str(), static_cast<unsigned long long>(done),
         static_cast<unsigned long long>(total));
  return 0;
}

int32_t AssetDownloadManager::setDownloadPreference(const DLEPrefStruct& preferences) {
  std::lock_guard<std::mutex> lock(managerLock_);
  input_.preferences = preferences;
  return 0;
}

// Does not take managerLock_ itself, so a client need not wait for a slow step that holds it.
int32_t AssetDownloadManager::getCurrentProgress(PDMProgressStruct& out) const {
  out = copyProgress();
  return 0;
}

int32_t AssetDownloadManager::getCurrentError(PDMErrorStruct& out) const {
  out = copyError();
  return 0;
}

// Needs managerLock_ held, so that the state cannot move on during the action. Once the list is
// used up there is no state to act on, and the action is dropped.
void AssetDownloadManager::handleClientAction(PDMClientAction action) {
  int state = 0;
  if (executor_.getCurrentState(state) != 0) {
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
           "State machine is going to end so no need to handle any client action on that.");
    return;
  }
  switch (action) {
    case kPdmActionPause:
      pauseStateForWorkflow(state);
      break;
    case kPdmActionResume:
      resumeStateForWorkflow(state);
      break;
    case kPdmActionCancel:
      if (state == kStateManifestDownload || state == kStateValidationDownload ||
          state == kStateAssetDownload) {
        (void)fileDownloader_.closeDownloader();
      }
      // The extraction thread runs on its own whatever the state.
      if (extractor_) extractor_->closeExtractor();
      break;
  }
}

// Only a running engine download is paused here; the step of another state is not interrupted.
void AssetDownloadManager::pauseStateForWorkflow(int state) {
  const bool downloadState = state == kStateManifestDownload ||
                             state == kStateValidationDownload || state == kStateAssetDownload;
  if (downloadState && fileDownloader_.getCurrentState() == FileDownloader::kDownloading) {
    (void)fileDownloader_.pause();
    return;
  }
  PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
         "State of file downloader is %d which is not downloading state so not taking any step "
         "for pausing, just pausing the state machine.",
         static_cast<int>(fileDownloader_.getCurrentState()));
}

void AssetDownloadManager::resumeStateForWorkflow(int state) {
  // The flag follows the state, not the client: setDownloadPreference may have replaced it during
  // the pause.
  if (state == kStateManifestDownload || state == kStateAssetDownload) {
    input_.preferences.singleStream = 0;
  } else if (state == kStateValidationDownload) {
    input_.preferences.singleStream = 1;
  }
  fileDownloader_.setProxyCredentials(input_.preferences.proxyUserName,
                                      input_.preferences.proxyPassword);
  switch (fileDownloader_.getCurrentState()) {
    case FileDownloader::kPaused:
    case FileDownloader::kRetryableError:
      // A failed resume leaves the downloader in an error state, which the
      // next step reports.
      (void)fileDownloader_.resume();
      break;
    case FileDownloader::kFatalError:
      (void)fileDownloader_.closeDownloader();
      break;
    default:
      PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
             "State of file downloader is %d so not taking any step to resume, just resuming the "
             "state machine",
             static_cast<int>(fileDownloader_.getCurrentState()));
      break;
  }
}

void AssetDownloadManager::handleDownloadError() {
  if (cancelling_) {
    // Stopped by the cancel, which ends the run: no error of its own.
    PdmLog(zizi::LOG_LEVEL_INFO, kComponent,
           "The download step ended because the workflow is being cancelled.");
    return;
  }
  const int32_t engineCode = fileDownloader_.getErrorType();
  int32_t code = kPdmErrOtherEngineError;
  // The codes fall into three groups: the first cases become kPdmErrFileSystem, the second list is
  // passed on unchanged and the rest keep kPdmErrOtherEngineError. So -80 is reported as
  // kPdmErrFileSystem, -60 as -60 and -99 as kPdmErrOtherEngineError.
  switch (engineCode) {
    case -100:
      PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
             "File already exist. This should not happen because packages is downloaded in new "
             "GUID folder and file is send by client so should not be there already.");
      code = kPdmErrFileSystem;
      break;
    case -90:
    case -80:
    case -70:
      code = kPdmErrFileSystem;
      break;
    case -60:
    case -50:
    case -45:
    case -30:
    case -20:
    case -15:
    case -10:
    case -8:
    case -4:
      code = engineCode;
      break;
    default:
      break;
  }
  PDMErrorStruct error(code, fileDownloader_.isErrorResumable() ? 1 : 0, std::string());
  // The original engine code is kept in the message, since the mapping above can lose it.
  VORERaruz::ErrorUtils::AddComponentError("G", engineCode, error.message);
  lastExtendedCode_ = static_cast<int32_t>(fileDownloader_.getExtendedErrorCode());
  error.url = fileDownloader_.getURL();
  setPDMInErrorState(error, true);
}

// The message collects its components from the inside out: G is already there for a download
// error, PS adds the extended code for engine errors, and P comes last with the workflow's own
// code.
void AssetDownloadManager::setPDMInErrorState(const PDMErrorStruct& error, bool engineError) {
  PDMErrorStruct recorded = error;
  if (engineError) VORERaruz::ErrorUtils::AddComponentError("PS", lastExtendedCode_, recorded.message);
  VORERaruz::ErrorUtils::AddComponentError("P", recorded.errorCode, recorded.message);
  // The error first: a client that sees the status reads the error next.
  setError(recorded);
  // A resumable error leaves the manager thread alive and ticking until resumeWorkflow; a fatal
  // one ends it and needs a new start.
  setStatus(error.resumable ? kPdmStatusPausedByError : kPdmStatusFatal);
  callIntercept(kPdmInterceptError);
}

void AssetDownloadManager::ManagerThreadProc(void* argument) {
  static_cast<AssetDownloadManager*>(argument)->runManagerThread();
}

// Waits for one tick at most; a wake ends it early. The predicate also covers a wake sent before
// the wait began and spurious wake-ups of the condition variable.
void AssetDownloadManager::sleepOneTick() {
  std::unique_lock<std::mutex> lock(tickMutex_);
  tickWake_.wait_for(lock, options_.tick, [this] { return wakeRequested_; });
}

void AssetDownloadManager::wakeManagerThread() {
  {
    std::lock_guard<std::mutex> lock(tickMutex_);
    wakeRequested_ = true;
  }
  tickWake_.notify_all();
}

void AssetDownloadManager::runManagerThread() {
  PDMWorkflowManager workflowManager;
  sleepOneTick();
  std::unique_lock<std::mutex> lock(managerLock_);
  // Statuses are tested as bit masks, so each needs a bit of its own.
  constexpr uint32_t kEnded = kPdmStatusFatal | kPdmStatusIdle | kPdmStatusDone;
  constexpr uint32_t kPaused = kPdmStatusPausedOnRequest | kPdmStatusPausedByError;
  while ((status() & kEnded) == 0) {
    // While paused the loop goes on ticking without running a step, so a resume needs no new
    // thread.
    if ((status() & kPaused) == 0 && executor_.execute(&workflowManager, this) == 1) {
      uint32_t done = kPdmStatusDone;
      // This workflow takes its final status from the extractor; without an extractor it ends as
      // plainly done.
      if (workflowType() == kPdmWorkflowManifestTextExtracting && extractor_) {
        done = extractor_->getExtractorState() == OverlappedExtractor::kFailed
                   ? kPdmStatusExtractionFailed
                   : kPdmStatusExtractionDone;
      }
      setStatus(done);
      break;
    }
    // The lock is free only during the sleep, which is when a client can resume, cancel or change
    // the preferences.
    lock.unlock();
    sleepOneTick();
    lock.lock();
  }
}

}  // namespace velna::PackageDownloadManager
