/*
 * Keeps the accepted input of one package download and the progress and error records that a
 * client polls. An input is stored once its checks pass; the state steps then report their own
 * percentages, which are scaled by a weight per state and added up to one figure for the whole
 * run. A rise of that figure is passed on to the client's intercept. The two records are guarded
 * by recordLock_, while the input, the paths and progressBase_ rely on the lock of the owner.
 */
#include "package_manager/workflow/asset_global_data.h"

#include "foundation/files/file_utils.h"
#include "foundation/logging/log_level.h"
#include "package_manager/logging/logger_bridge.h"
#include "package_manager/workflow/asset_urls.h"
#include "package_manager/workflow/pdm_workflow_generator.h"

namespace velna::PackageDownloadManager {

namespace {
constexpr char kComponent[] = "PackageDownloadManager";
}

AssetGlobalData::AssetGlobalData() = default;

// The body runs before the members are destroyed, so operationFolderInUse still marks the folder
// while it is being deleted. An empty operationFolder means that no folder was set up, and nothing
// is deleted.
AssetGlobalData::~AssetGlobalData() {
  // Type 0 downloads into a private temporary folder of its own.
  if (workflowType() == kPdmWorkflowManifestPackage && !operationFolder.empty()) {
    (void)VORERaruz::FileUtils::DeleteDirectoryAtPath(operationFolder, true, false);
  }
}

bool AssetGlobalData::validateAssetInfo(const PDMAssetInfo& info) {
  // These types carry the manifest itself in initiatorData, so they need that text instead of an
  // initiator URL.
  const bool textManifest = info.workflowType == kPdmWorkflowManifestText ||
                            info.workflowType == kPdmWorkflowManifestTextExtracting;
  if (info.initiatorURL.empty() && !textManifest) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Failed to Init PDM instance as the initiator URL is empty");
    return false;
  }
  if (info.operationLocation.empty()) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Failed to Init PDM instance as the operation URL is empty");
    return false;
  }
  if (!textManifest && !IsHttpsURL(info.initiatorURL)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Failed to Init PDM instance as the initiator URL is not an https URL");
    return false;
  }
  // The HEAD URL is optional, but one that is given must be https whatever the workflow type.
  if (!info.headRequestURL.empty() && !IsHttpsURL(info.headRequestURL)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Failed to Init PDM instance as the HEAD request URL is not an https URL");
    return false;
  }
  if (textManifest && info.initiatorData.empty()) {
    PdmLog(zizi::LOG_LEVEL_ERROR, kComponent,
           "Failed to Init PDM instance as the initiator data is empty");
    return false;
  }
  return true;
}

// Checks before it assigns, so a refused input leaves an earlier accepted one in force. A second
// accepted input replaces the first but does not touch the progress or error record.
int32_t AssetGlobalData::initialize(const PDMInputStruct& input) {
  if (!validateAssetInfo(input.assetInfo)) return kPdmErrInvalidInput;
  input_ = input;
  initialized_ = true;
  return 0;
}

// The weights of each known type add up to 100, for example 5 + 5 + 70 + 20 for a manifest
// package, so completing each weighted state once ends at 100. A state without a weight moves
// nothing; keep the sum when changing a value.
int AssetGlobalData::StateWeight(uint32_t workflowType, int state) {
  switch (workflowType) {
    case kPdmWorkflowManifestPackage:
      switch (state) {
        case kStateManifestDownload:
          return 5;
        case kStateValidationDownload:
          return 5;
        case kStateAssetDownload:
          return 70;
        case kStateAssetActions:
          return 20;
        default:
          return 0;
      }
    case kPdmWorkflowSingleFile:
      return state == kStateAssetDownload ? 100 : 0;
    case kPdmWorkflowManifestText:
    case kPdmWorkflowManifestTextExtracting:
      switch (state) {
        case kStateValidationDownload:
          return 5;
        case kStateAssetDownload:
          return 95;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

void AssetGlobalData::updateProgressForState(int state, int percent, bool complete) {
  // A completed state counts in full, whatever percentage came with it.
  int p = complete ? 100 : percent;
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  // Integer division rounds down: a weight of 5 at 50 % gives 2.
  const int share = StateWeight(workflowType(), state) * p / 100;
  bool raised = false;
  {
    std::lock_guard<std::mutex> lock(recordLock_);
    // A late or smaller report does not lower the figure. With a base of 10 and a weight of 70, 50
    // % gives 45; a following 30 % gives 31 and is dropped.
    if (progressBase_ + share > progress_.percent) {
      progress_.percent = progressBase_ + share;
      raised = true;
    }
  }
  // The base moves just on completion, so a state must be completed once per run; a second
  // completion would add its share again.
  if (complete) progressBase_ += share;
  // Called after the lock is released, because callIntercept takes the same non-recursive mutex to
  // copy the record.
  if (raised) callIntercept(kPdmInterceptProgress);
}

void AssetGlobalData::updateExtractionProgress(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(recordLock_);
  progress_.extractedBytes = bytes;
}

// Hands the client a local copy that is valid during the call, and holds no record lock meanwhile,
// so the client may poll the records from inside it. Kinds other than progress and error are
// ignored.
void AssetGlobalData::callIntercept(PDMInterceptType kind) {
  IPDMIntercept* intercept = input_.assetInfo.clientIntercept;
  if (intercept == nullptr) return;
  if (kind == kPdmInterceptProgress) {
    const PDMProgressStruct progress = copyProgress();
    intercept->execute(kind, &progress, sizeof progress);
  } else if (kind == kPdmInterceptError) {
    const PDMErrorStruct error = copyError();
    intercept->execute(kind, &error, sizeof error);
  }
}

// Checks the file at localPath, so that path must be set and the file in place beforehand. With
// honourFlag false the check runs even if the client switched it off.
bool AssetGlobalData::validateAssetSignature(bool honourFlag) {
  if (honourFlag && !input_.assetInfo.validateSignature) return true;
  if (!signatureVerifier_ || !signatureVerifier_->verifyFile(localPath)) {
    PdmLog(zizi::LOG_LEVEL_ERROR, "validateAssetSignature",
           "RQM Helper: Process certificate didnt match to Velna certificate!");
    return false;
  }
  return true;
}

PDMProgressStruct AssetGlobalData::copyProgress() const {
  std::lock_guard<std::mutex> lock(recordLock_);
  return progress_;
}

PDMErrorStruct AssetGlobalData::copyError() const {
  std::lock_guard<std::mutex> lock(recordLock_);
  return error_;
}

uint32_t AssetGlobalData::status() const {
  std::lock_guard<std::mutex> lock(recordLock_);
  return progress_.status;
}

void AssetGlobalData::setStatus(uint32_t status) {
  std::lock_guard<std::mutex> lock(recordLock_);
  progress_.status = status;
}

// Replaces the whole error record; the status word and the intercept are left to the caller.
void AssetGlobalData::setError(const PDMErrorStruct& error) {
  std::lock_guard<std::mutex> lock(recordLock_);
  error_ = error;
}

void AssetGlobalData::setTotalSize(uint64_t size) {
  std::lock_guard<std::mutex> lock(recordLock_);
  progress_.totalSize = size;
}

}  // namespace velna::PackageDownloadManager
