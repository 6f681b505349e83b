/*
 * Runs the workflow-thread side of the package download: the handlers check expiry and free space,
 * ask the user, and return the event the workflow goes on with. State 26 resets the shared
 * atomics, starts the download thread and turns the outcome it stores into an event. Errors shown
 * here take one path: showDownloadError puts the code to the user, then endAfterError reads the
 * answer from manager.result() and either lets a retry repeat the state or quits.
 */
#include "workflows/package_download/package_download_states.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "foundation/files/file_utils.h"
#include "foundation/files/volume_info.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/manager/workflow_manager.h"

namespace {

constexpr const char* kComponent = "WorkflowManager";
// Both codes belong to the numbering of mapDownloadErrorToInstallerError, which also gives 120 for
// the download error -30 and 113 for unlisted ones.
constexpr int kErrorNoRoom = 120;
constexpr int kErrorStartFailed = 113;

// Turns an exception from the volume query into false, so the caller has a single failure case to
// handle.
bool VolumeFreeSpace(const std::string& folder, uint64_t& bytes) {
  try {
    return VolumeInfo(FilePath(folder)).getFreeSpace(bytes);
  } catch (const std::exception&) {
    return false;
  }
}

// Throws when there is no package record, so callers use the reference unchecked. The record stays
// the metadata's own: changes made through the reference are seen by later states.
VOXRPackageInfo& Package(WorkflowManager& manager) {
  ESDMetaData* metaData = manager.metaData();
  if (metaData == nullptr || metaData->packageInfo == nullptr) {
    VORERaruz::UtilLog(50, kComponent, "There is no package to download.");
    throw std::runtime_error("no package record");
  }
  return *metaData->packageInfo;
}

std::string DownloadFolder(WorkflowManager& manager) {
  return manager.config() != nullptr ? manager.config()->getProductDownloadLocation() : "";
}

// 1.2 times the package, without wrapping around.
uint64_t RequiredSpace(long long size) {
  // A size of zero or less requires nothing, so the check then passes on any volume. 1000 bytes
  // add 200 and require 1200; the division rounds down, so 1004 bytes also add 200 and require
  // 1204.
  const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
  const uint64_t extra = bytes / 5;
  if (bytes > std::numeric_limits<uint64_t>::max() - extra) {
    return std::numeric_limits<uint64_t>::max();
  }
  return bytes + extra;
}

}  // namespace

// Looks the code up in a table and only ever clears the resumable flag: -8 gives 124 and leaves
// the flag as it came, even if 0, while -30 gives 120 and clears it. A code not in the table gives
// 113 and clears it too; 0 means no error and changes nothing.
int mapDownloadErrorToInstallerError(velna::PackageDownloadManager::PDMErrorStruct& error) {
  struct Row {
    int32_t pdmCode;
    int installerCode;
    bool keepsResumable;
  };
  static constexpr Row kRows[] = {
      {-3, 126, false},   {-4, 125, false},  {-8, 124, true},    {-10, 123, false},
      {-15, 122, false},  {-20, 121, false}, {-30, 120, false},  {-45, 119, true},
      {-50, 118, true},   {-60, 117, false}, {-190, 116, false}, {-220, 115, false},
      {-230, 114, false},
  };
  if (error.errorCode == 0) return 0;
  for (const Row& row : kRows) {
    if (row.pdmCode != error.errorCode) continue;
    if (!row.keepsResumable) error.resumable = 0;
    return row.installerCode;
  }
  error.resumable = 0;
  return 113;
}

PackageDownloadFlow::PackageDownloadFlow(PackageDownloadSettings settings)
    : settings_(std::move(settings)) {
  // Settings passed in may leave these unset; filled here, they can be used without a check in the
  // states.
  if (settings_.clock == nullptr) settings_.clock = &velna::SystemClock();
  if (!settings_.freeSpace) settings_.freeSpace = VolumeFreeSpace;
  if (!settings_.makeSession) settings_.makeSession = AssetDownloadSessions();
}

PackageDownloadFlow::~PackageDownloadFlow() = default;

// ---- States ------------------------------------------------------------------------

int PackageDownloadFlow::stateCheckPackageExpiry(WorkflowManager& manager) {
  VOXRPackageInfo& package = Package(manager);
  // Both times are cut to whole seconds, so a package is good through the whole second of its
  // expiry: 1700000000999 against a clock at 1700000000000 compares equal, while 1699999999000 is
  // one second short and has expired.
  const int64_t now = settings_.clock->WallMillis() / 1000;
  const long long expiry = StringUtils::NativeStringToLong(package.expiryTimestamp) / 1000;
  if (expiry >= now) return manager.result();
  VORERaruz::UtilLog(50, kComponent, "The package %s expired at %lld.",
                     package.packageName.c_str(), expiry);
  const int result = manager.requestUserAction("showPackageExpiredScreen", "");
  // An expired package cannot be downloaded: the run ends here.
  if (!manager.isCancelled()) (void)manager.stateQuit();
  return result;
}

int PackageDownloadFlow::stateShowDownloadOptions(WorkflowManager& manager) {
  return manager.requestUserAction("showDownloadOptionScreen", "");
}

int PackageDownloadFlow::stateCheckDiskSpace(WorkflowManager& manager) {
  VOXRPackageInfo& package = Package(manager);
  const std::string folder = DownloadFolder(manager);
  uint64_t free = 0;
  if (!settings_.freeSpace(folder, free)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to read the free space of %s", folder.c_str());
    // A failed query may have written to `free`. Unknown space counts as none, so a package with a
    // positive size ends in error 120 instead of starting a download.
    free = 0;
  }
  const uint64_t required =
      RequiredSpace(StringUtils::NativeStringToLong(package.downloadFileSize));
  if (free >= required) return manager.result();
  VORERaruz::UtilLog(50, kComponent,
                     "Available disk space %llu is less than required disk space %llu in "
                     "directory %s",
                     static_cast<unsigned long long>(free),
                     static_cast<unsigned long long>(required), folder.c_str());
  showDownloadError(manager, kErrorNoRoom, false);
  return endAfterError(manager);
}

int PackageDownloadFlow::stateDownloadPackage(WorkflowManager& manager) {
  // All of this is set before the thread starts. A reset afterwards could wipe out the end that a
  // quick run had already reported, and the loop below would go on waiting.
  manager_ = &manager;
  outcome_.store(Outcome::kNone);
  ended_.store(false);
  (void)manager.beginHelperAction();
  pthread_t handle{};
  if (!manager.packageDownloadThread().createNativeThread(&packageDownloadThreadProc, this,
                                                          &handle) ||
      handle == pthread_t{}) {
    // No thread exists to set this, so the flow is put back to its idle value by hand.
    ended_.store(true);
    VORERaruz::UtilLog(50, kComponent, "Failed to start the package download thread");
    showDownloadError(manager, kErrorStartFailed, false);
    return endAfterError(manager);
  }
  // The thread ends every run with a signal; other wake-ups (a retry while
  // the download runs) change nothing.
  while (!ended_.load() && !manager.isCancelled()) (void)manager.waitForHelperAction();
  // A cancel can leave the loop before the thread has ended, so its finish is awaited before the
  // outcome is read.
  int code = 0;
  (void)manager.packageDownloadThread().waitForFinish(&code, false);

  switch (outcome_.load()) {
    case Outcome::kFinished:
      return WorkflowManager::kEventDefault;
    case Outcome::kRepeat:
      return WorkflowManager::kEventRepeat;
    case Outcome::kFailed:
      return endAfterError(manager);
    // Covers a cancelled run and one that stored no outcome: the manager's own result decides.
    default:
      return manager.result();
  }
}

int PackageDownloadFlow::stateShowDownloadFinish(WorkflowManager& manager) {
  VOXRPackageInfo& package = Package(manager);
  // The file the package was saved as: a second download of the same
  // package into the folder has a name of its own.
  std::string file =
      manager.config() != nullptr ? manager.config()->getProductDownloadLocation() : "";
  (void)VORERaruz::FileUtils::AppendPath(file, package.downloadFileName);
  std::string data;
  NXBSUtils::createMessageDataFromMap(
      data, {{"packageName", package.packageName}, {"downloadFilePath", file}});
  return manager.requestUserAction("showDownloadFinishScreen", data);
}

// After an error the user has answered: a retry runs the state again,
// anything else ends the run (a cancel ends it by itself).
int PackageDownloadFlow::endAfterError(WorkflowManager& manager) {
  const int result = manager.result();
  if (manager.isCancelled() || result == WorkflowManager::kEventRepeat) return result;
  (void)manager.stateQuit();
  return WorkflowManager::kEventDefault;
}

// Drops the return value of the request; callers get the user's answer from manager.result(),
// through endAfterError.
void PackageDownloadFlow::showDownloadError(WorkflowManager& manager, int code,
                                            bool resumable) {
  std::string data;
  NXBSUtils::createErrorMessageData(data, code, resumable, "", "");
  (void)manager.requestUserAction("downloadPackageError", data);
}

void PackageDownloadFlow::sleep(std::chrono::milliseconds duration) const {
  // Goes through the clock of the settings, so a test's fake clock decides how long a sleep takes.
  settings_.clock->SleepMillis(duration.count());
}

void AddPackageDownloadStateHandlers(WorkflowStateHandlers& handlers,
                                     PackageDownloadSettings settings) {
  // Each handler holds a share of the flow, so it lives as long as the last of them. Sharing one
  // flow also keeps its retry flags across repeats of state 26; a flow per call would forget that
  // a repeat had been used up. A handler already registered under one of these ids is replaced.
  auto flow = std::make_shared<PackageDownloadFlow>(std::move(settings));
  auto& states = handlers.states;
  states[HandlerId::kCheckPackageExpiry] = [flow](WorkflowManager& m) {
    return flow->stateCheckPackageExpiry(m);
  };
  states[HandlerId::kShowDownloadOptions] = [flow](WorkflowManager& m) {
    return flow->stateShowDownloadOptions(m);
  };
  states[HandlerId::kCheckDiskSpace] = [flow](WorkflowManager& m) {
    return flow->stateCheckDiskSpace(m);
  };
  states[HandlerId::kDownloadPackage] = [flow](WorkflowManager& m) {
    return flow->stateDownloadPackage(m);
  };
  states[HandlerId::kShowDownloadFinish] = [flow](WorkflowManager& m) {
    return flow->stateShowDownloadFinish(m);
  };
}
