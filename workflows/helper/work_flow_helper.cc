#include "workflows/helper/work_flow_helper.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

#include "foundation/files/file_utils.h"
#include "foundation/ipc/channel_cleanup.h"
#include "foundation/ipc/semaphore_set_exit.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/termination_signals.h"
#include "startup/config/config_xml.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/installation_lock.h"
#include "workflows/frame/signalled_action.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/internal/action_values.h"

namespace {

constexpr const char* kComponent = "WorkFlowHelper";

// The one helper of the process, for the library's plain callback.
std::atomic<WorkFlowHelper*> g_instance{nullptr};

thread_local std::string t_messageData;
// The action of the calling thread has sent the completion of its
// operation.
thread_local bool t_operationCompleted = false;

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

// The request asks to keep the installation lock for the run's next
// operation.
bool KeepsInstallationLock(const std::string& data) {
  VORERaruz::XMLParser parser;
  if (data.empty() || !parser.initWithXMLString(data)) return false;
  const std::string query =
      std::string("/messageData/") + workflow_locks::kKeepInstallationLockField;
  return helper_data::ValueAt(parser, query.c_str()) == "true";
}

}  // namespace

// The actions of the user's process, matched by exact name in this order.
// "quit" is handled before the table.
// The fourth column names the error reply of the actions that need the
// installation lock; the fifth the answer of an action that arrives once a
// signal has reached the copy; the last one whether the action starts new
// work (refused from the signal on; cancel and retry are not, until the
// copy quits).
const WorkFlowHelper::ActionEntry WorkFlowHelper::kActions[] = {
    {"installZEP", kZEPFamily, &WorkFlowHelper::installZEPProc, "zepInstallError",
     "zepInstallError", true},
    {"downloadAndInstallZEP", kZEPFamily, &WorkFlowHelper::downloadAndInstallZEPProc,
     "zepInstallError", "zepInstallError", true},
    {"uninstallZEP", kZEPFamily, &WorkFlowHelper::uninstallZEPProc, "zepInstallError",
     "zepInstallError", true},
    {"installNXProduct", kNXOperationFamily, &WorkFlowHelper::installNXProductProc,
     "nxInstallError", "nxInstallError", true},
    {"uninstallNXProduct", kNXOperationFamily, &WorkFlowHelper::uninstallNXProductProc,
     "nxUninstallError", "nxUninstallError", true},
    {"installNXUpdate", kNXOperationFamily, &WorkFlowHelper::installNXUpdateProc,
     "nxInstallError", "nxInstallError", true},
    {"getAvailableUpdate", kNXOperationFamily, &WorkFlowHelper::getAvailableUpdateProc, nullptr,
     "nxCheckForUpdateError", true},
    {"checkConflictingProcess", kNXOperationFamily,
     &WorkFlowHelper::checkConflictingProcessProc, nullptr, "nxInstallError", true},
    {"cancelNXProduct", kNXControlFamily, &WorkFlowHelper::cancelNXProductProc, nullptr,
     "nxCancelComplete", false},
    // Its answer is the running operation's own.
    {"retryNXProduct", kNXControlFamily, &WorkFlowHelper::retryNXProductProc, nullptr, nullptr,
     false},
    {"launchNXProduct", kNXControlFamily, &WorkFlowHelper::launchNXProductProc, nullptr,
     "nxLaunchError", true},
    {"installThirdPartyProduct", kThirdPartyFamily,
     &WorkFlowHelper::installThirdPartyProductProc, "thirdPartyInstallError",
     "thirdPartyInstallError", true},
    {"launchThirdPartyProduct", kThirdPartyFamily, &WorkFlowHelper::launchThirdPartyProductProc,
     nullptr, "thirdPartyLaunchError", true},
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
  stopAliveTicker();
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

void WorkFlowHelper::sendReply(const char* name, const std::string& data) {
  try {
    sendMessage(MessageGateway::kChannelOtherProcess, name, data);
  } catch (const std::exception&) {
    VORERaruz::UtilLog(50, kComponent, "Failed to send %s", name);
    return;
  }
  if (workflow_locks::IsOperationCompletion(name)) t_operationCompleted = true;
}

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
    // A refused channel is a failure of the copy, never a success.
    exitCode_.store(kExitNoChannel);
    sendError("genericError", 1);
    quitting_.store(true);
    finishFamilies();
    return;
  }
  VORERaruz::UtilLog(30, kComponent, "Helper connected; waiting for actions.");
  // A signal from here on cancels the work in order: the work that cannot
  // be stopped any more finishes and is recorded before the copy ends.
  std::unique_ptr<VORERaruz::TerminationSignalWatch> signals;
  if (watchSignals_) {
    signals = std::make_unique<VORERaruz::TerminationSignalWatch>(
        [this](int signal) { cancelForSignal(signal); }, std::chrono::milliseconds{}, nullptr,
        VORERaruz::TerminationSignalWatch::LaterSignals::kAbsorbed);
  }
  aliveTicker_ = std::thread(&WorkFlowHelper::tellAliveWhileWorking, this);
  int result = VORERaruz::EventUtils::WaitforEvent(quitEvent_, -1);
  if (result == 2) VORERaruz::UtilLog(50, kComponent, "WaitforEvent returned error = %d", 2);
  VORERaruz::UtilLog(30, kComponent, "Helper received quit.");
  quitting_.store(true);
  finishFamilies();
  stopAliveTicker();
  // Nothing of this copy works any more.
  releaseInstallationLock();
  if (signalArrived() && !gateway()->isChannelLost()) waitForUserQuit();
}

void WorkFlowHelper::waitForUserQuit() {
  // The user's process has its answers: its "quit" (or its end) comes
  // next, and the channel closing after it is no error there. It may have
  // come already: it set the same event as the signal, which counts once.
  if (userQuit_.load()) return;
  VORERaruz::UtilLog(30, kComponent, "Waiting for the user's process to quit");
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timings_.signalledQuitWaitMillis);
  while (!userQuit_.load() && !gateway()->isChannelLost()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 ||
        VORERaruz::EventUtils::WaitforEvent(quitEvent_, left.count()) == 2) {
      VORERaruz::UtilLog(40, kComponent,
                         "The user's process has not quit within %lld ms of the signal's end "
                         "of the work; the helper ends",
                         timings_.signalledQuitWaitMillis);
      return;
    }
  }
}

bool WorkFlowHelper::signalArrived() const {
  // The watch's handler notes the signal the moment it arrives; its thread
  // calls cancelForSignal later, on a loaded machine much later.
  return signalled_.load() ||
         (watchSignals_ && VORERaruz::TerminationSignalWatch::TakenSignal() != 0);
}

void WorkFlowHelper::refuseWorkAfterSignal(const char* work) const {
  if (!signalArrived()) return;
  VORERaruz::UtilLog(30, kComponent, "A signal reached the helper before %s began; refused",
                     work);
  throw helper_data::RefusedAfterSignal(kErrorCancelledBySignal);
}

void WorkFlowHelper::cancelForSignal(int signal) {
  {
    // From here on no product operation begins; one that has begun is
    // cancelled below (see operationStarted).
    std::lock_guard<std::mutex> lock(operationMutex_);
    signalled_.store(true);
  }
  VORERaruz::UtilLog(30, kComponent,
                     "Signal %d: the running work is cancelled; the helper ends once it has "
                     "ended",
                     signal);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.cancelWaitMillis);
  if (!nxCancelled_.exchange(true)) {
    int code = 1;
    (void)helper_data::Attempt([this] { cancelNXOperation(); }, code);
  }
  // Also an operation that had not loaded its library when the cancel came
  // (it stops before the library's work), and one that another cancel
  // stops: its answer comes before the copy quits.
  waitForCancelledOperation(until);
  quitting_.store(true);
  VORERaruz::EventUtils::SetEvnt(quitEvent_);
}

void WorkFlowHelper::tellAliveWhileWorking() {
  std::unique_lock<std::mutex> lock(aliveMutex_);
  const auto every = std::chrono::milliseconds(timings_.keepAliveMillis);
  while (!aliveWake_.wait_for(lock, every, [this] { return aliveStop_; })) {
    const bool working = zepThread_.busy() || nxOperationThread_.busy() ||
                         nxControlThread_.busy() || thirdPartyThread_.busy();
    if (!working || gateway() == nullptr || gateway()->isChannelLost()) continue;
    lock.unlock();
    try {
      sendMessage(MessageGateway::kChannelOtherProcess, kAliveMessage, "");
    } catch (const std::exception&) {
      // The next one tries again; the channel's end is seen elsewhere.
    }
    lock.lock();
  }
}

void WorkFlowHelper::stopAliveTicker() {
  {
    std::lock_guard<std::mutex> lock(aliveMutex_);
    aliveStop_ = true;
  }
  aliveWake_.notify_all();
  if (aliveTicker_.joinable()) aliveTicker_.join();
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
    // away under it, so the process ends here, leaving no channel folder,
    // registered folder or idle lock set (exit's clean-up does not run).
    CommunicationBridge::RemoveChannelFoldersNow();
    VORERaruz::RemoveRegisteredFoldersNow();
    velna::RemoveIdleSemaphoreSets();
    _exit(kExitThreadsStuck);
  }
  finished_.store(true);
}

void WorkFlowHelper::handleMessage(const std::string& name, const std::string& data) {
  if (name == "quit") {
    userQuit_.store(true);
    quitting_.store(true);
    VORERaruz::EventUtils::SetEvnt(quitEvent_);
    return;
  }
  for (const ActionEntry& action : kActions) {
    if (name != action.name) continue;
    // Nothing new starts once a signal has reached the copy, also while its
    // cancel still waits for the running operation (whose completion the
    // user's process may answer at once with its next request).
    if (signalArrived() && (action.startsWork || quitting_.load())) {
      refuseAfterSignal(action);
      return;
    }
    if (quitting_.load()) {
      VORERaruz::UtilLog(30, kComponent, "Action %s arrived after quit; ignored", name.c_str());
      return;
    }
    const char* workRefusal = action.startsWork ? action.signalledAnswer : nullptr;
    switch (action.family) {
      case kZEPFamily:
        startZEPActionThread(data, action.procedure, action.lockRefusal, workRefusal);
        break;
      case kThirdPartyFamily:
        startThirdPartyActionThread(data, action.procedure, action.lockRefusal, workRefusal);
        break;
      default:
        startNXActionThread(data, action.procedure, action.family, action.lockRefusal,
                            workRefusal);
        break;
    }
    return;
  }
}

void WorkFlowHelper::refuseAfterSignal(const ActionEntry& action) {
  if (action.signalledAnswer == nullptr) {
    VORERaruz::UtilLog(30, kComponent, "Action %s arrived after the signal; ignored",
                       action.name);
    return;
  }
  if (std::string_view(action.signalledAnswer) == "nxCancelComplete") {
    // The signal's cancel has ended the operation and answered it; the
    // user's process that cancels too gets its answer at once: unfinished
    // while the operation still runs after the signal's cancel gave up
    // waiting for it.
    sendReply(operationRunning() ? kCancelUnfinished : action.signalledAnswer, "");
    return;
  }
  // The user's process waits for an answer: it gets one at once and goes
  // on to its end instead of waiting for a copy that is ending.
  VORERaruz::UtilLog(30, kComponent, "Action %s arrived after the signal; refused",
                     action.name);
  sendReply(action.signalledAnswer, signalled_action::RefusalData(kErrorCancelledBySignal));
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

void WorkFlowHelper::startZEPActionThread(const std::string& data, Procedure procedure,
                                          const char* lockRefusal, const char* workRefusal) {
  startFamily(kZEPFamily, data, procedure, lockRefusal, workRefusal);
}

void WorkFlowHelper::startNXActionThread(const std::string& data, Procedure procedure,
                                         Family family, const char* lockRefusal,
                                         const char* workRefusal) {
  // Relative paths in the product's data resolve beside the installer.
  (void)VORERaruz::FileUtils::SetWorkingDirectory(mediaFolder());
  startFamily(family, data, procedure, lockRefusal, workRefusal);
}

void WorkFlowHelper::startThirdPartyActionThread(const std::string& data, Procedure procedure,
                                                 const char* lockRefusal,
                                                 const char* workRefusal) {
  (void)VORERaruz::FileUtils::SetWorkingDirectory(mediaFolder());
  startFamily(kThirdPartyFamily, data, procedure, lockRefusal, workRefusal);
}

bool WorkFlowHelper::holdInstallationLock(int* failureCode) {
  std::lock_guard<std::mutex> lock(installationLockMutex_);
  ++lockedActions_;
  if (!installationLock_) {
    installationLock_ = std::make_unique<VORERaruz::NativeLock>(
        workflow_locks::kInstallationLockId, 1, VORERaruz::kLockTypeTemporary, nullptr, false);
  }
  if (installationLock_->acquireLock(
          std::chrono::milliseconds(timings_.installationLockWaitMillis))) {
    return true;
  }
  --lockedActions_;
  VORERaruz::UtilLog(50, kComponent, "Failed to Acquire zep installation lock.");
  *failureCode = workflow_locks::LockFailureCode(installationLock_->tableFull());
  return false;
}

void WorkFlowHelper::endLockedAction(bool keep) {
  std::lock_guard<std::mutex> lock(installationLockMutex_);
  if (lockedActions_ > 0) --lockedActions_;
  // Another action that needs the lock still works, or the run's next
  // operation follows at once: the lock stays.
  if (lockedActions_ > 0 || keep || !installationLock_) return;
  if (installationLock_->releaseLock()) {
    VORERaruz::UtilLog(30, kComponent, "The operation has ended; installation lock released");
  } else {
    VORERaruz::UtilLog(50, kComponent, "Failed to release zep installation lock.");
  }
}

void WorkFlowHelper::releaseInstallationLock() {
  std::lock_guard<std::mutex> lock(installationLockMutex_);
  if (installationLock_ && !installationLock_->releaseLock()) {
    VORERaruz::UtilLog(50, kComponent, "Failed to release zep installation lock.");
  }
}

bool WorkFlowHelper::turnAwayLateAction(const char* workRefusal, const char* lockRefusal) {
  // Dispatched before the signal (or while it waited for the installation
  // lock), beginning after it: the user's process waits for its answer.
  if (workRefusal != nullptr && signalArrived()) {
    VORERaruz::UtilLog(30, kComponent,
                       "A signal reached the helper before the action began; refused (%s)",
                       workRefusal);
    sendReply(workRefusal, signalled_action::RefusalData(kErrorCancelledBySignal));
    return true;
  }
  // The user's process went away (or quit) while this waited: nobody wants
  // the work; the answer goes out all the same.
  if (lockRefusal != nullptr && quitting_.load()) {
    VORERaruz::UtilLog(30, kComponent, "The helper is quitting; the action is not started");
    sendError(lockRefusal, 1);
    return true;
  }
  return false;
}

void WorkFlowHelper::startFamily(Family family, const std::string& data, Procedure procedure,
                                 const char* lockRefusal, const char* workRefusal) {
  auto task = [this, procedure, data, lockRefusal, workRefusal] {
    setMessageData(data);
    t_operationCompleted = false;
    // Nothing waits for the lock once a signal has come.
    if (turnAwayLateAction(workRefusal, nullptr)) return;
    // Another installer works: nothing of this action may run beside it.
    int lockFailure = 0;
    if (lockRefusal != nullptr && !holdInstallationLock(&lockFailure)) {
      sendError(lockRefusal, lockFailure);
      return;
    }
    if (turnAwayLateAction(workRefusal, lockRefusal)) {
      if (lockRefusal != nullptr) endLockedAction(false);
      return;
    }
    try {
      procedure(this);
    } catch (const std::exception& error) {
      VORERaruz::UtilLog(50, kComponent, "An action ended with an exception: %s", error.what());
    }
    // The procedure returns once its operation, with its cancel or
    // rollback, has ended: the lock goes unless the run asked to keep it
    // for its next operation and this one completed. After a failure, a
    // cancel or a refusal the run shows a screen and waits, or ends.
    if (lockRefusal != nullptr) {
      const bool keepAsked = KeepsInstallationLock(data);
      if (keepAsked && !t_operationCompleted) {
        VORERaruz::UtilLog(30, kComponent,
                           "The operation did not complete; the installation lock is not kept "
                           "for the next one");
      }
      endLockedAction(keepAsked && t_operationCompleted);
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
