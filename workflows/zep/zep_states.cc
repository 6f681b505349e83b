#include "workflows/zep/zep_states.h"

#include <map>
#include <string>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/manager/workflow_manager.h"

namespace zep_states {
namespace {

constexpr const char* kComponent = "WorkflowManager";

const char* Flag(bool value) { return value ? "true" : "false"; }

bool RQMRequired(WorkflowManager& manager) {
  return manager.metaData() != nullptr && manager.metaData()->isRQMRequired();
}

// The desktop application's install and removal hold the installation
// lock: the elevated copy takes it over with the request. After a cancel
// that woke the wait, the answer is awaited too: the helper finishes the
// install or removal before the run's "quit" reaches it.
int RequestHelper(WorkflowManager& manager, const char* action,
                  const std::map<std::string, std::string>& fields,
                  WorkflowManager::LockAfterOperation lockAfter) {
  std::string data;
  if (!fields.empty()) NXBSUtils::createMessageDataFromMap(data, fields);
  if (!manager.holdInstallationLock()) return manager.showInstallationLockError();
  manager.sendInstallingRequest(action, data, lockAfter);
  const int result = manager.waitForHelperAction();
  return manager.isCancelled() ? manager.waitForHelperAnswerAfterCancel() : result;
}

}  // namespace

namespace {

// The product install follows the desktop application's at once: the
// elevated copy keeps the lock for it. Products of the older installer are
// skipped without any request: when no other product is to be installed,
// the finish screen follows and the lock goes.
WorkflowManager::LockAfterOperation LockAfterDesktopApplication(WorkflowManager& manager) {
  ESDMetaData* products = manager.metaData();
  bool follows = false;
  if (products != nullptr && manager.mode() == 4) {
    follows = manager.productInstallFollows(products->productsBegin());
  } else if (products != nullptr) {
    follows = products->currentProduct != nullptr &&
              products->currentProduct->installerType != ESDProductInfo::kYOLQ;
  }
  return follows ? WorkflowManager::LockAfterOperation::kKeepForNextOperation
                 : WorkflowManager::LockAfterOperation::kLetGo;
}

}  // namespace

int stateInstallZEP(WorkflowManager& manager) {
  return RequestHelper(manager, "installZEP", {{"IsRQMRequired", Flag(RQMRequired(manager))}},
                       LockAfterDesktopApplication(manager));
}

int stateDownloadAndInstallZEP(WorkflowManager& manager) {
  const bool nonQV = manager.metaData() != nullptr && manager.metaData()->isNonQVProduct();
  return RequestHelper(
      manager, "downloadAndInstallZEP",
      {{"packageServiceURL",
        manager.config() != nullptr ? manager.config()->getApplicationsServiceURL() : ""},
       {"ProxyUserName", manager.proxyUserName()},
       {"ProxyPassword", manager.proxyPassword()},
       {"IsNonQVProduct", Flag(nonQV)},
       {"IsRQMRequired", Flag(RQMRequired(manager))}},
      LockAfterDesktopApplication(manager));
}

namespace {

// The desktop application's bundle, or empty when its folder is unknown.
std::string DesktopApplicationPath() {
  std::string path;
  if (!VORERaruz::FileUtils::GetDirectoryPath(36, path)) return "";
  (void)VORERaruz::FileUtils::AppendPath(path, "ZEP");
  (void)VORERaruz::FileUtils::AppendPath(path, "Vorella.app");
  return path;
}

}  // namespace

bool DesktopApplicationPresent() {
  const std::string path = DesktopApplicationPath();
  return !path.empty() && VORERaruz::FileUtils::PathExists(path);
}

int stateUninstallZEP(WorkflowManager& manager) {
  if (DesktopApplicationPresent()) {
    VORERaruz::UtilLog(30, kComponent,
                       "ZEP is present at path %s, hence we cannot uninstall PLX",
                       DesktopApplicationPath().c_str());
    return manager.result();
  }
  // The last operation of the run: the copy lets the lock go after it.
  return RequestHelper(manager, "uninstallZEP", {},
                       WorkflowManager::LockAfterOperation::kLetGo);
}

}  // namespace zep_states

void AddZEPStateHandlers(WorkflowStateHandlers& handlers) {
  handlers.states[HandlerId::kInstallZEP] = zep_states::stateInstallZEP;
  handlers.states[HandlerId::kDownloadAndInstallZEP] = zep_states::stateDownloadAndInstallZEP;
  handlers.states[HandlerId::kUninstallZEP] = zep_states::stateUninstallZEP;
}
