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

// Sends the request and waits for the helper's answer; after a cancel that
// woke the wait, for the answer too: the helper finishes the desktop
// application's install or removal before the run's "quit" reaches it.
int RequestHelper(WorkflowManager& manager, const char* action,
                  const std::map<std::string, std::string>& fields) {
  std::string data;
  if (!fields.empty()) NXBSUtils::createMessageDataFromMap(data, fields);
  const int result = manager.requestHelperAction(action, data);
  return manager.isCancelled() ? manager.waitForHelperAnswerAfterCancel() : result;
}

}  // namespace

int stateInstallZEP(WorkflowManager& manager) {
  return RequestHelper(manager, "installZEP", {{"IsRQMRequired", Flag(RQMRequired(manager))}});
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
       {"IsRQMRequired", Flag(RQMRequired(manager))}});
}

int stateUninstallZEP(WorkflowManager& manager) {
  std::string path;
  if (VORERaruz::FileUtils::GetDirectoryPath(36, path)) {
    (void)VORERaruz::FileUtils::AppendPath(path, "ZEP");
    (void)VORERaruz::FileUtils::AppendPath(path, "Vorella.app");
    if (VORERaruz::FileUtils::PathExists(path)) {
      VORERaruz::UtilLog(30, kComponent,
                         "ZEP is present at path %s, hence we cannot uninstall PLX",
                         path.c_str());
      return manager.result();
    }
  }
  return RequestHelper(manager, "uninstallZEP", {});
}

}  // namespace zep_states

void AddZEPStateHandlers(WorkflowStateHandlers& handlers) {
  handlers.states[HandlerId::kInstallZEP] = zep_states::stateInstallZEP;
  handlers.states[HandlerId::kDownloadAndInstallZEP] = zep_states::stateDownloadAndInstallZEP;
  handlers.states[HandlerId::kUninstallZEP] = zep_states::stateUninstallZEP;
}
