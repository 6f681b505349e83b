#include "workflows/helper/work_flow_helper.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "startup/config/config_xml.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/gateway/message_gateway.h"

namespace {

constexpr const char* kComponent = "WorkFlowHelper";

// The one helper of the process, for the library's plain callback.
std::atomic<WorkFlowHelper*> g_instance{nullptr};

thread_local std::string t_messageData;

const char* FamilyName(WorkFlowHelper::Family family) {
  switch (family) {
    case WorkFlowHelper::kZEPFamily:
      return "desktop application";
    case WorkFlowHelper::kNXOperationFamily:
      return "product operation";
    case WorkFlowHelper::kNXControlFamily:
      return "product control";
    default:
      return "third party";
  }
}

// The error message a family answers when its thread cannot take the action.
const char* FamilyErrorMessage(WorkFlowHelper::Family family) {
  switch (family) {
    case WorkFlowHelper::kZEPFamily:
      return "zepInstallError";
    case WorkFlowHelper::kThirdPartyFamily:
      return "thirdPartyInstallError";
    default:
      return "nxInstallError";
  }
}

}  // namespace

// The actions of the user's process, matched by exact name in this order.
// "quit" is handled before the table.
const WorkFlowHelper::ActionEntry WorkFlowHelper::kActions[] = {
    {"installZEP", kZEPFamily, &WorkFlowHelper::installZEPProc},
    {"downloadAndInstallZEP", kZEPFamily, &WorkFlowHelper::downloadAndInstallZEPProc},
    {"uninstallZEP", kZEPFamily, &WorkFlowHelper::uninstallZEPProc},
    {"installNXProduct", kNXOperationFamily, &WorkFlowHelper::installNXProductProc},
    {"uninstallNXProduct", kNXOperationFamily, &WorkFlowHelper::uninstallNXProductProc},
    {"installNXUpdate", kNXOperationFamily, &WorkFlowHelper::installNXUpdateProc},
    {"getAvailableUpdate", kNXOperationFamily, &WorkFlowHelper::getAvailableUpdateProc},
    {"checkConflictingProcess", kNXOperationFamily,
     &WorkFlowHelper::checkConflictingProcessProc},
    {"cancelNXProduct", kNXControlFamily, &WorkFlowHelper::cancelNXProductProc},
    {"retryNXProduct", kNXControlFamily, &WorkFlowHelper::retryNXProductProc},
    {"launchNXProduct", kNXControlFamily, &WorkFlowHelper::launchNXProductProc},
    {"installThirdPartyProduct", kThirdPartyFamily,
     &WorkFlowHelper::installThirdPartyProductProc},
    {"launchThirdPartyProduct", kThirdPartyFamily,
     &WorkFlowHelper::launchThirdPartyProductProc},
};

WorkFlowHelper::WorkFlowHelper(ConfigXml* config, int mode, MessageGateway* gateway)
    : WorkFlowHelper(config, mode, gateway, WorkFlowHelperTimings{}) {}

WorkFlowHelper::WorkFlowHelper(ConfigXml* config, int mode, MessageGateway* gateway,
                               const WorkFlowHelperTimings& timings)
    : WorkFlowBase(gateway),
      config_(config),
      mode_(mode),
      timings_(timings),
      quitEvent_(VORERaruz::EventUtils::CreateEvnt()),
      nxInstallEvent_(VORERaruz::EventUtils::CreateEvnt()),
      nxCancelEvent_(VORERaruz::EventUtils::CreateEvnt()) {
  WorkFlowHelper* none = nullptr;
  (void)g_instance.compare_exchange_strong(none, this);
}

WorkFlowHelper::~WorkFlowHelper() {
  joinWorker();
  if (!finished_.load()) {
    quitting_.store(true);
    finishFamilies();
  }
  unloadRUVLibrary();
  {
    std::unique_lock<std::shared_mutex> lock(libraryMutex_);
    if (nximLibrary_.isLoaded()) (void)nximLibrary_.unloadLibrary();
  }
  WorkFlowHelper* self = this;
  (void)g_instance.compare_exchange_strong(self, nullptr);
  VORERaruz::EventUtils::DestroyEvent(quitEvent_);
  VORERaruz::EventUtils::DestroyEvent(nxInstallEvent_);
  VORERaruz::EventUtils::DestroyEvent(nxCancelEvent_);
}

const std::string& WorkFlowHelper::messageData() { return t_messageData; }

void WorkFlowHelper::setMessageData(const std::string& data) { t_messageData = data; }

std::string WorkFlowHelper::mediaFolder() const {
  std::string folder;
  if (config_ != nullptr) folder = config_->getValue(ConfigXml::kEsdSourcePath);
  if (folder.empty()) {
    (void)VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kApplicationMediaFolder,
                                                 folder);
  }
  return folder;
}

std::string WorkFlowHelper::nxUserAction() const {
  std::lock_guard<std::mutex> lock(userActionMutex_);
  return nxUserAction_;
}

void WorkFlowHelper::setNXUserAction(const std::string& action) {
  std::lock_guard<std::mutex> lock(userActionMutex_);
  nxUserAction_ = action;
}

void WorkFlowHelper::run() {
  if (gateway() == nullptr || !gateway()->init(false)) {
    // Without the channel no action and no "quit" can ever arrive: end now
    // rather than wait for ever.
    VORERaruz::UtilLog(50, kComponent, "Failed to connect over IPC.");
    sendError("genericError", 1);
    quitting_.store(true);
    finishFamilies();
    return;
  }
  VORERaruz::UtilLog(30, kComponent, "Helper connected; waiting for actions.");
  int result = VORERaruz::EventUtils::WaitforEvent(quitEvent_, -1);
  if (result == 2) VORERaruz::UtilLog(50, kComponent, "WaitforEvent returned error = %d", 2);
  VORERaruz::UtilLog(30, kComponent, "Helper received quit.");
  quitting_.store(true);
  finishFamilies();
}

void WorkFlowHelper::finishFamilies() {
  const Family order[] = {kZEPFamily, kNXOperationFamily, kNXControlFamily, kThirdPartyFamily};
  for (Family family : order) {
    if (familyThread(family).finish(timings_.quitJoinMillis)) continue;
    VORERaruz::UtilLog(50, kComponent,
                       "The %s thread did not end within %lld ms after quit; the helper ends "
                       "now.",
                       FamilyName(family), timings_.quitJoinMillis);
    // Its procedure still uses this object and the library: neither may go
    // away under it, so the process ends here.
    _exit(kExitThreadsStuck);
  }
  finished_.store(true);
}

void WorkFlowHelper::handleMessage(const std::string& name, const std::string& data) {
  if (name == "quit") {
    quitting_.store(true);
    VORERaruz::EventUtils::SetEvnt(quitEvent_);
    return;
  }
  for (const ActionEntry& action : kActions) {
    if (name != action.name) continue;
    if (quitting_.load()) {
      VORERaruz::UtilLog(30, kComponent, "Action %s arrived after quit; ignored", name.c_str());
      return;
    }
    switch (action.family) {
      case kZEPFamily:
        startZEPActionThread(data, action.procedure);
        break;
      case kThirdPartyFamily:
        startThirdPartyActionThread(data, action.procedure);
        break;
      default:
        startNXActionThread(data, action.procedure, action.family);
        break;
    }
    return;
  }
}

HelperFamilyThread& WorkFlowHelper::familyThread(Family family) {
  switch (family) {
    case kZEPFamily:
      return zepThread_;
    case kNXOperationFamily:
      return nxOperationThread_;
    case kNXControlFamily:
      return nxControlThread_;
    default:
      return thirdPartyThread_;
  }
}

void WorkFlowHelper::startZEPActionThread(const std::string& data, Procedure procedure) {
  startFamily(kZEPFamily, data, procedure);
}

void WorkFlowHelper::startNXActionThread(const std::string& data, Procedure procedure,
                                         Family family) {
  // Relative paths in the product's data resolve beside the installer.
  (void)VORERaruz::FileUtils::SetWorkingDirectory(mediaFolder());
  startFamily(family, data, procedure);
}

void WorkFlowHelper::startThirdPartyActionThread(const std::string& data, Procedure procedure) {
  (void)VORERaruz::FileUtils::SetWorkingDirectory(mediaFolder());
  startFamily(kThirdPartyFamily, data, procedure);
}

void WorkFlowHelper::startFamily(Family family, const std::string& data, Procedure procedure) {
  auto task = [this, procedure, data] {
    setMessageData(data);
    try {
      procedure(this);
    } catch (const std::exception& error) {
      VORERaruz::UtilLog(50, kComponent, "An action ended with an exception: %s", error.what());
    }
  };
  switch (familyThread(family).start(task, timings_.busyGraceMillis)) {
    case HelperFamilyThread::StartResult::kStarted:
      return;
    case HelperFamilyThread::StartResult::kBusy:
      VORERaruz::UtilLog(50, kComponent,
                         "The %s thread is still busy with its previous action; the new action "
                         "is refused.",
                         FamilyName(family));
      break;
    case HelperFamilyThread::StartResult::kFailed:
      VORERaruz::UtilLog(50, kComponent, "Failed to start the %s thread.", FamilyName(family));
      break;
  }
  sendError(FamilyErrorMessage(family), 1);
}

void WorkFlowHelper::sendError(const char* name, int code) {
  std::string data;
  NXBSUtils::createErrorMessageData(data, code, false, "", "");
  sendReply(name, data);
}

WorkFlowHelper* WorkFlowHelper::processHelper() { return g_instance.load(); }
