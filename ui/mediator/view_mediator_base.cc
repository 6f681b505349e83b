/*
 * Holds what a workflow's screens share at run time: the exit code, messages to the gateway, a
 * temporary resources directory and the product's icon folder. Cancel handling runs in two steps:
 * the note methods record what happened to the work after a cancel, and settleCancelledExitCode or
 * endWithFailureAfterCancel later turn those records into the final code. The resources directory
 * is one per process, kept in file-level state under a mutex, while the rest is per object. For an
 * update, takeUpdateCodexVersion has to succeed before updateProductIconFolder, which needs the
 * version it saved.
 */
#include "ui/mediator/view_mediator_base.h"

#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/termination_signals.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "startup/products/esd_meta_data.h"
#include "startup/products/esd_product_info.h"
#include "startup/utils/nxbs_utils.h"
#include "ui/mediator/view_page_data.h"
#include "workflows/gateway/message_gateway.h"

using VORERaruz::FileUtils;

namespace {

constexpr const char* kComponent = "ViewMediatorBase";
// The error code of a product that is skipped, which counts as success.
constexpr int kSkippedProductCode = 130;

// The shared resources directory of the process, and the descriptor that
// marks it in use (a run folder, foundation/files/run_folder.h).
std::mutex g_resourcesMutex;
// Guarded by g_resourcesMutex. An empty string means that no directory exists at present.
std::string g_resourcesDirectory;
velna::ScopedFd g_resourcesInUse;

// "<GUID>-XXXXXX": the names of the shared resources directories.
bool IsResourcesDirectoryName(const std::string& name) {
  // The text form of a GUID: 32 hexadecimal digits and four hyphens.
  constexpr size_t kGuidLength = 36;
  // The prefix is cut from the name itself, so folders of other runs, which carry other GUIDs,
  // match as well. The GUID test then keeps out unrelated names that merely have a long enough
  // first part.
  return name.size() > kGuidLength &&
         VORERaruz::IsTemporaryName(name, name.substr(0, kGuidLength) + "-") &&
         StringUtils::IsGUIDString(name.substr(0, kGuidLength));
}

// Writes out only on success, so a failed call leaves the caller's path empty and the next request
// tries again.
bool MakeResourcesDirectory(std::string& out, velna::ScopedFd& inUse) {
  std::string temporary;
  std::string guid;
  if (!FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, temporary) ||
      !StringUtils::GUIDString(guid)) {
    return false;
  }
  // What the runs of this user that ended without their clean-up left goes
  // first; mkdtemp makes a fresh folder only this user can enter, and never
  // reuses or follows anything that is already there.
  std::string folder =
      VORERaruz::MakeRunFolder(temporary, guid + "-", &IsResourcesDirectoryName, inUse);
  if (folder.empty()) return false;
  // An end that skips the mediator's clean-up (a second signal, the bounded
  // end after one) removes it too.
  VORERaruz::RemoveFolderOnTerminationSignals(folder);
  out = folder;
  return true;
}

}  // namespace

// The gateway, metaData and analyticsManager pointers may be null; the methods below check each
// before using it.
ViewMediatorBase::ViewMediatorBase(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                                   AnalyticsManager* analyticsManager, ESDMetaData* metaData)
    : gateway_(gateway),
      config_(config),
      metaData_(metaData),
      mode_(mode),
      analyticsManager_(analyticsManager) {}

ViewMediatorBase::~ViewMediatorBase() = default;

// Keeps the code twice: as given, and as a process status, which holds just 0 to 255 on Unix. A
// code outside that range becomes 1, because truncation could hide a failure: 256 would arrive as
// 0.
void ViewMediatorBase::setExitCode(int code) {
  exitCode_.store(code);
  processExitCode_.store(code >= 0 && code <= 255 ? code : 1);
}

// Differs from setExitCode for 0, which becomes process status 1 here, so that an error end never
// reads as success. The unconverted code is still stored beside it.
void ViewMediatorBase::setErrorExitCode(int code) {
  exitCode_.store(code);
  processExitCode_.store(code >= 1 && code <= 255 ? code : 1);
}

// In mode 4 every selected product must be completed or skipped; in the other modes that pass the
// first check, only the current product counts.
bool ViewMediatorBase::runWorkCompleted() const {
  // The package download has no product operation to look at.
  if (metaData_ == nullptr || mode_ == 3 || mode_ == 6) return false;
  const auto finished = [](const ESDProductInfo& product) {
    return product.completed || product.skipped;
  };
  if (mode_ != 4) {
    return metaData_->currentProduct != nullptr && finished(*metaData_->currentProduct);
  }
  bool any = false;
  for (auto product = metaData_->productsBegin(); product != metaData_->productsEnd();
       ++product) {
    if ((*product)->isSelected != "true") continue;
    if (!finished(**product)) return false;
    any = true;
  }
  // With no product selected the loop finds nothing unfinished, yet the answer is false: no work
  // was done that could turn a cancel into a success.
  return any;
}

// Stores the code for a cancel that did not stop the operation: "done" gives 0, "asBefore" gives
// the cancelled code, and everything else, including data that cannot be parsed, gives 1. The
// results are meant to be non-negative, since settleCancelledExitCode takes a negative value as
// nothing noted.
void ViewMediatorBase::noteUnfinishedCancel(const std::string& messageData) {
  VORERaruz::XMLParser parser;
  std::string shown;
  if (!parser.initWithXMLString(messageData) ||
      !parser.stringValueForXQuery("/messageData/recordedWork", shown)) {
    shown.clear();
  }
  unfinishedCancelCode_.store(shown == "done"       ? 0
                              : shown == "asBefore" ? kExitCodeCancelled
                                                    : 1);
}

// Changes the exit code only while it is the cancelled one, so it has to run after that code is
// set. A noted unfinished cancel decides first; the product records are consulted only without
// one.
void ViewMediatorBase::settleCancelledExitCode() {
  if (getExitCode() != kExitCodeCancelled) return;
  if (const int code = unfinishedCancelCode_.load(); code >= 0) {
    VORERaruz::UtilLog(40, kComponent,
                       "The cancel did not end the operation, which went on: the run ends with "
                       "exit code %d, as the records show its work",
                       code);
    setExitCode(code);
    return;
  }
  if (!runWorkCompleted()) return;
  VORERaruz::UtilLog(30, kComponent,
                     "The cancel came when the run's work could no longer be stopped; the "
                     "work is done");
  setExitCode(0);
}

// Remembers a failure of the work itself for endWithFailureAfterCancel. Codes for success, cancel
// and a skipped product are ignored, and a later failure replaces an earlier one.
void ViewMediatorBase::noteErrorAfterCancel(const std::string& name, int code) {
  const bool work = name == "nxInstallError" || name == "nxUninstallError" ||
                    name == "thirdPartyInstallError";
  if (!work || code == 0 || code == kExitCodeCancelled || code == kSkippedProductCode) return;
  failureAfterCancel_.store(code);
}

// Returns true if it set the exit code. Zero can stand for "no failure" because
// noteErrorAfterCancel never stores it. A noted 300, for example, is kept as the exit code and
// gives process status 1.
bool ViewMediatorBase::endWithFailureAfterCancel() {
  const int failure = failureAfterCancel_.load();
  if (failure == 0) return false;
  VORERaruz::UtilLog(
      30, kComponent,
      "The work went on after the cancel and failed: the run ends with its code %d", failure);
  setErrorExitCode(failure);
  return true;
}

void ViewMediatorBase::limitEventDrainForSignal() {
  if (analyticsManager_ == nullptr) return;
  VORERaruz::UtilLog(30, kComponent,
                     "A signal came while the run ends: its events are posted for at most %lld "
                     "ms more",
                     static_cast<long long>(AnalyticsManager::kStoppedRunDrain.count()));
  analyticsManager_->limitShutDown(AnalyticsManager::kStoppedRunDrain);
}

// Masking applies to the log line alone; the gateway receives messageData unchanged. Without a
// gateway the message is logged and dropped.
void ViewMediatorBase::sendMessageToGateway(int target, const std::string& name,
                                            const std::string& messageData) {
  VORERaruz::UtilLog(20, kComponent,
                     "Send message to message gateway. Message: '%s' MessageData: '%s'",
                     name.c_str(), velna::ui::MaskSecretsForLog(messageData).c_str());
  if (gateway_ != nullptr) gateway_->postMessage(target, name, messageData);
}

void ViewMediatorBase::sendMessageToGateway(int target, const std::string& name,
                                            const std::string& key, const std::string& value) {
  std::string messageData;
  NXBSUtils::createMessageData(messageData, key, value);
  sendMessageToGateway(target, name, messageData);
}

// Creates the directory on first use and returns the same path until it is deleted. The lock is
// held during creation, so two simultaneous first callers cannot make two directories. Failure
// throws instead of returning an empty path.
std::string ViewMediatorBase::getResourcesDirectoryInTemp() {
  std::lock_guard<std::mutex> lock(g_resourcesMutex);
  if (g_resourcesDirectory.empty() &&
      !MakeResourcesDirectory(g_resourcesDirectory, g_resourcesInUse)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to create resources directory in temp.");
    throw std::runtime_error("Failed to create resources directory in temp.");
  }
  return g_resourcesDirectory;
}

// Succeeds when there is nothing to delete or the folder has already gone. After a failed delete
// the path, the signal registration and the in-use descriptor all stay, so a later call can try
// again.
bool ViewMediatorBase::deleteResourcesDirectoryInTemp() {
  std::lock_guard<std::mutex> lock(g_resourcesMutex);
  if (g_resourcesDirectory.empty()) return true;
  if (FileUtils::PathExists(g_resourcesDirectory) &&
      !FileUtils::DeleteDirectoryAtPath(g_resourcesDirectory, true, false)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to delete resources directory in temp.");
    return false;
  }
  // Forgotten only after the delete, so a termination signal during the delete still finds the
  // folder registered.
  VORERaruz::ForgetFolderOnTerminationSignals(g_resourcesDirectory);
  g_resourcesDirectory.clear();
  g_resourcesInUse.reset();
  return true;
}

// An empty argument leaves the matching getter on its FileUtils lookup; a non-empty one overrides
// it.
void ViewMediatorBase::setApplicationFolders(const std::string& bundlePath,
                                             const std::string& mediaFolder) {
  bundlePath_ = bundlePath;
  mediaFolder_ = mediaFolder;
}

bool ViewMediatorBase::applicationBundlePath(std::string& out) const {
  if (!bundlePath_.empty()) {
    out = bundlePath_;
    return true;
  }
  return FileUtils::GetDirectoryPath(FileUtils::kApplicationBundle, out);
}

bool ViewMediatorBase::applicationMediaFolder(std::string& out) const {
  if (!mediaFolder_.empty()) {
    out = mediaFolder_;
    return true;
  }
  return FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, out);
}

bool ViewMediatorBase::iconsFolder(std::string& out) {
  if (!FileUtils::GetDirectoryPath(FileUtils::kSharedVelnaFolder, out)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get shared file path.");
    return false;
  }
  (void)FileUtils::AppendPath(out, kInstallerFolder);
  (void)FileUtils::AppendPath(out, kIconsFolder);
  return true;
}

// Joins the parts with underscores: "ABC", "1.0" and "x" give the folder name ABC_1.0_x. Each part
// is checked first because deleteSharedResourcesDirectory removes whatever path comes back. An
// empty result means no usable name.
std::string ViewMediatorBase::getProductIconFolderPath() {
  std::string folder;
  if (!iconsFolder(folder)) return "";
  const ESDProductInfo* product = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
  if (product == nullptr || product->sapCode.empty() || !IsSafeFileNamePart(product->sapCode) ||
      !IsSafeFileNamePart(product->codexVersion) || !IsSafeFileNamePart(product->platform)) {
    VORERaruz::UtilLog(40, kComponent, "No usable product icon folder name.");
    return "";
  }
  (void)FileUtils::AppendPath(
      folder, product->sapCode + "_" + product->codexVersion + "_" + product->platform);
  return folder;
}

// Acts in mode 1 only. A failed delete is logged and does not reach the caller.
void ViewMediatorBase::deleteSharedResourcesDirectory() {
  if (mode_ != 1) return;
  std::string folder = getProductIconFolderPath();
  if (folder.empty() || !FileUtils::PathExists(folder)) return;
  if (!FileUtils::DeleteDirectoryAtPath(folder, true, false)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to delete Shared Resources Directory.");
  }
}

// Switches the current product to the version in the update's XML. XML that fails to parse leaves
// version empty and is refused by the same test as a bad name, with the product unchanged.
bool ViewMediatorBase::takeUpdateCodexVersion(const std::string& updateDriverXml) {
  ESDProductInfo* product = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
  if (product == nullptr) return false;
  VORERaruz::XMLParser parser;
  std::string version;
  if (parser.initWithXMLString(updateDriverXml)) {
    (void)parser.stringValueForXQuery("/DriverInfo/ProductInfo/CodexVersion", version);
  }
  // The version names the product's icon folder from now on.
  if (version.empty() || !IsSafeFileNamePart(version)) {
    VORERaruz::UtilLog(40, kComponent, "The update names no usable codex version.");
    return false;
  }
  // The old version has to be saved before the next line overwrites it; it is the only way back to
  // the earlier icon folder.
  previousCodexVersion_ = product->codexVersion;
  product->codexVersion = version;
  return true;
}

// Copies the icons from the old version's folder to the new one: after a change from 1.0 to 2.0,
// ABC_1.0_x is copied to ABC_2.0_x.
void ViewMediatorBase::updateProductIconFolder() {
  std::string icons;
  if (!iconsFolder(icons)) return;
  const ESDProductInfo* product = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
  std::string current = getProductIconFolderPath();
  // A non-empty current path shows that sapCode and platform passed their checks, so only the
  // previous version is tested here. Equal versions would mean copying a folder onto itself.
  if (product == nullptr || current.empty() || previousCodexVersion_.empty() ||
      !IsSafeFileNamePart(previousCodexVersion_) ||
      previousCodexVersion_ == product->codexVersion) {
    VORERaruz::UtilLog(30, kComponent, "No earlier product icon folder to carry over.");
    return;
  }
  std::string previous = icons;
  (void)FileUtils::AppendPath(
      previous, product->sapCode + "_" + previousCodexVersion_ + "_" + product->platform);
  // A failed copy is only logged, and the permissions are still set afterwards.
  if (!FileUtils::utilCopySrcFolderToDstFolder(previous, current)) {
    VORERaruz::UtilLog(30, kComponent, "Failed to copy %s to %s", previous.c_str(),
                       current.c_str());
  }
  if (!setASFFolderPermissions()) {
    VORERaruz::UtilLog(40, kComponent,
                       "Failed to set access permissions for some files/directories in ASF");
  }
}
