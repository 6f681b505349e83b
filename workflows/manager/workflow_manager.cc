/*
 * Drives one user-side workflow run as a state machine: the table for the mode is loaded into the
 * machine, each state lands in runHandler, and that serves the start, lock and quit states here
 * and passes the rest to the supplied handlers. A state that needs an answer marks whom it waits
 * for, drops a stale signal, sends its message through the gateway and blocks on the user or
 * helper event; what it gets back is the shared result_, as the event itself carries no value.
 * Installing requests also pass the installation lock to the helper, with flags recording whether
 * the helper keeps it or gives it back. The handlers must be set before the state table is built.
 */
#include "workflows/manager/workflow_manager.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "startup/config/config_xml.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/manager/workflow_state_tables.h"
#include "workflows/stores_access/operation_records.h"

namespace {

constexpr const char* kComponent = "WorkflowManager";

// These ids are served by runHandler itself, so the table may name them without an entry in the
// supplied handlers.
bool IsOwnHandler(HandlerId id) {
  return id == HandlerId::kStart || id == HandlerId::kAcquireLocks ||
         id == HandlerId::kReleaseLocks || id == HandlerId::kQuit;
}

}  // namespace

// ---- Construction ----------------------------------------------------------------

WorkflowManager::WorkflowManager(ConfigXml* config, int mode, MessageGateway* gateway,
                                 AnalyticsManager* analytics, ESDMetaData* metaData)
    : WorkFlowBase(gateway),
      config_(config),
      metaData_(metaData),
      mode_(mode),
      analytics_(analytics),
      userActionEvent_(VORERaruz::EventUtils::CreateEvnt()),
      helperActionEvent_(VORERaruz::EventUtils::CreateEvnt()) {
  if (config_ != nullptr) profile_.setEnvironment(config_->getEnvironment());
  if (analytics_ != nullptr) analytics_->setUserProfile(&profile_);
  progressTracker_ =
      std::make_unique<InstallProgressTracker>(mode_, gateway, analytics_, metaData_);
  // The end position stands for "no product yet"; it must not be dereferenced.
  if (metaData_ != nullptr) productCursor_ = metaData_->productsEnd();
}

WorkflowManager::~WorkflowManager() {
  // Wakes a worker blocked in a wait without timeout; without this the join below might never
  // return.
  stopRun();
  // The run and the download thread use every member below: both end first.
  joinWorker();
  // A zero handle means the download thread was never started, so there is nothing to wait for.
  if (packageDownloadThread_.getHandle() != pthread_t{}) {
    int code = 0;
    (void)packageDownloadThread_.waitForFinish(&code, true);
  }
  // Destroyed last, since a thread that is still running could wait on these events or set them.
  VORERaruz::EventUtils::DestroyEvent(userActionEvent_);
  VORERaruz::EventUtils::DestroyEvent(helperActionEvent_);
}

// The stop flag is set before the events: a state woken here, or one that reaches waitFor later,
// finds stopping_ set and does not block again. Both events are set, whichever one is being waited
// for.
void WorkflowManager::stopRun() {
  stopping_.store(true);
  markCancelled();
  VORERaruz::EventUtils::SetEvnt(helperActionEvent_);
  VORERaruz::EventUtils::SetEvnt(userActionEvent_);
}

// The flag changes under cancelMutex_ so that a pause cannot check it, find it false and then miss
// the notification before it falls asleep.
void WorkflowManager::markCancelled() {
  std::lock_guard<std::mutex> lock(cancelMutex_);
  cancelled_.store(true);
  cancelCondition_.notify_all();
}

// Returns true when the whole pause went by and false as soon as the run is cancelled. The
// condition is checked before sleeping, so a run that is already cancelled gets false at once.
bool WorkflowManager::pauseUnlessCancelled(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(cancelMutex_);
  return !cancelCondition_.wait_for(lock, pause, [this] { return cancelled_.load(); });
}

void WorkflowManager::setStateHandlers(WorkflowStateHandlers handlers) {
  handlers_ = std::move(handlers);
}

// ---- Shared values ---------------------------------------------------------------

std::string WorkflowManager::proxyUserName() const {
  // The getters return copies made under the lock, so a caller's string stays unaffected by a
  // later set from another thread.
  std::lock_guard<std::mutex> lock(stringsMutex_);
  return proxyUserName_;
}
std::string WorkflowManager::proxyPassword() const {
  std::lock_guard<std::mutex> lock(stringsMutex_);
  return proxyPassword_;
}
std::string WorkflowManager::rememberMe() const {
  std::lock_guard<std::mutex> lock(stringsMutex_);
  return rememberMe_;
}
std::string WorkflowManager::updateInformation() const {
  std::lock_guard<std::mutex> lock(stringsMutex_);
  return updateInformation_;
}
std::string WorkflowManager::conflictingProcessData() const {
  std::lock_guard<std::mutex> lock(stringsMutex_);
  return conflictingProcessData_;
}
void WorkflowManager::setProxyCredentialValues(const std::string& userName,
                                               const std::string& password) {
  std::lock_guard<std::mutex> lock(stringsMutex_);
  proxyUserName_ = userName;
  proxyPassword_ = password;
}
void WorkflowManager::setConflictingProcessData(const std::string& data) {
  std::lock_guard<std::mutex> lock(stringsMutex_);
  conflictingProcessData_ = data;
}

// ---- Requests and answers ----------------------------------------------------------

bool WorkflowManager::forgetEarlierAnswer(ZIZI_Event_t event, const char* what) {
  // An answer that arrived for an earlier request is not this one's.
  if (VORERaruz::EventUtils::WaitforEvent(event, 0) != 0) return false;
  // The zero timeout only polls: result 0 means a signal was already pending before this request
  // went out.
  VORERaruz::UtilLog(30, kComponent, "Dropped a %s answer that came for an earlier request",
                     what);
  return true;
}

// Must run before the request is sent. Called afterwards, it could discard the very answer the
// request brought, and wakeWaitingState would not yet know which event to set.
bool WorkflowManager::beginUserAction() {
  waiting_.store(Waiting::kUser);
  return forgetEarlierAnswer(userActionEvent_, "user");
}

bool WorkflowManager::beginHelperAction() {
  waiting_.store(Waiting::kHelper);
  // Snapshot for waitForHelperAnswerAfterCancel, which detects an answer to this request by a
  // changed count.
  helperAnswersAtRequest_ = helperAnswers_.load();
  return forgetEarlierAnswer(helperActionEvent_, "helper");
}

// Blocks without a time limit. Since the return value is read from result_ after waking, whoever
// answers must store result_ before setting the event. A failed wait (2) is logged and still
// returns the current result_.
int WorkflowManager::waitFor(ZIZI_Event_t event, const char* what) {
  if (!stopping_.load() && VORERaruz::EventUtils::WaitforEvent(event, -1) == 2) {
    VORERaruz::UtilLog(50, kComponent, "Failed to wait for %s action event", what);
  }
  waiting_.store(Waiting::kNone);
  return result_.load();
}

int WorkflowManager::waitForUserAction() {
  // After a cancel the view answers nothing more.
  if (cancelled_.load()) {
    waiting_.store(Waiting::kNone);
    return result_.load();
  }
  return waitFor(userActionEvent_, "user");
}

int WorkflowManager::waitForHelperAction() {
  // A helper whose channel died answers nothing more: the view has been
  // told (the generic error), and waiting would never end.
  if (gateway() != nullptr && gateway()->isChannelLost()) {
    VORERaruz::UtilLog(40, kComponent, "The helper's channel is lost; not waiting for it");
    waiting_.store(Waiting::kNone);
    return result_.load();
  }
  return waitFor(helperActionEvent_, "helper");
}

int WorkflowManager::requestUserAction(const std::string& name, const std::string& data) {
  (void)beginUserAction();
  sendMessage(MessageGateway::kChannelView, name, data);
  return waitForUserAction();
}

int WorkflowManager::requestHelperAction(const std::string& name, const std::string& data) {
  (void)beginHelperAction();
  sendMessage(MessageGateway::kChannelOtherProcess, name, data);
  return waitForHelperAction();
}

void WorkflowManager::signalHelperAction() {
  VORERaruz::EventUtils::SetEvnt(helperActionEvent_);
}

// For a state whose wait was ended by a cancel while the helper may still be working. If the count
// was 4 at the request and is 5 now, the answer is already in and result_ is returned; if it is
// still 4, this waits once more.
int WorkflowManager::waitForHelperAnswerAfterCancel() {
  // The cancel and the answer may have come together, as one signal of the
  // event: then there is nothing more to wait for.
  if (helperAnswers_.load() != helperAnswersAtRequest_) return result_.load();
  VORERaruz::UtilLog(30, kComponent, "Cancelled: waiting for the helper's answer first");
  // The wait that the cancel ended has reset this to kNone; without setting it again,
  // wakeWaitingState would use its fallback instead of the helper event.
  waiting_.store(Waiting::kHelper);
  return waitForHelperAction();
}

// Sets the event that the current state is blocked on, so the caller need not know which that is.
// When no state waits, the caller's fallback event is set instead.
void WorkflowManager::wakeWaitingState(ZIZI_Event_t fallback) {
  switch (waiting_.load()) {
    case Waiting::kUser:
      VORERaruz::EventUtils::SetEvnt(userActionEvent_);
      return;
    case Waiting::kHelper:
      VORERaruz::EventUtils::SetEvnt(helperActionEvent_);
      return;
    case Waiting::kNone:
      VORERaruz::EventUtils::SetEvnt(fallback);
      return;
  }
}

// ---- Locks ------------------------------------------------------------------------

int WorkflowManager::stateAcquireLocks() {
  // This run's two locks are taken first, bootstrapper before LBS, and only then are the other
  // installers looked at. Each failure path stores errorCode_, lets go of what was taken and
  // returns kEventLockError.
  if (!bootstrapperLock_.acquireLock()) {
    VORERaruz::UtilLog(50, kComponent, "Failed to acquire Bootstrapper Lock");
    errorCode_.store(workflow_locks::LockFailureCode(bootstrapperLock_.tableFull()));
    return kEventLockError;
  }
  VORERaruz::UtilLog(30, kComponent, "Bootstrapper Lock acquired");
  if (!lbsLock_.acquireLock()) {
    VORERaruz::UtilLog(50, kComponent, "Failed to acquire LBS Lock");
    errorCode_.store(workflow_locks::LockFailureCode(lbsLock_.tableFull()));
    (void)bootstrapperLock_.releaseLock();
    return kEventLockError;
  }
  VORERaruz::UtilLog(30, kComponent, "LBS Lock acquired");

  // These locks are only tested, not taken. The first one found held decides, and the log names
  // that installer.
  const std::pair<int, const char*> otherInstallers[] = {
      {kZepInstallationLockId, "ZEP installation is going on"},
      {kYOLQWorkflowLockId, "YOLQ workflow is going on"},
      {kNXWorkflowLockId, "NX workflow is going on"}};
  int code = 0;
  for (const auto& [id, message] : otherInstallers) {
    if (VORERaruz::SystemLevelMutex::IsLocked(id)) {
      VORERaruz::UtilLog(50, kComponent, "%s", message);
      code = kErrorLockHeld;
      break;
    }
  }
  // Checked only when none of the installers above was found, so their error code takes precedence
  // over the RQM one.
  if (code == 0 &&
      VORERaruz::NativeLock::IsLocked(kRQMWorkflowLockId, 255, VORERaruz::kLockTypeTemporary,
                                      nullptr, false)) {
    VORERaruz::UtilLog(50, kComponent, "RQM workflow is going on");
    code = kErrorRQMRunning;
  }
  // A refused run gives both its locks back, so it does not keep others out while its error is
  // shown.
  if (code != 0) {
    errorCode_.store(code);
    releaseMachineLocks();
    return kEventLockError;
  }
  return result_.load();
}

void WorkflowManager::releaseMachineLocks() {
  // A failed release is only logged, so the second lock is let go even when the first one fails.
  if (!bootstrapperLock_.releaseLock()) {
    VORERaruz::UtilLog(50, kComponent, "Failed to release bootstrapper lock");
  }
  if (!lbsLock_.releaseLock()) VORERaruz::UtilLog(50, kComponent, "Failed to release lbs lock");
}

// True means that the installation lock is covered for the next operation, not that this process
// holds it: after a handover whose operation completed, the helper keeps the lock and nothing is
// acquired here. Otherwise the lock is acquired, with a timed wait if the helper is about to give
// it back.
bool WorkflowManager::holdInstallationLock() {
  if (installationLockHandedOver_.load()) {
    if (operationCompleted_.load()) return true;
    // The operation the copy was to keep the lock after did not complete
    // (an error, a cancel, a refusal): the copy lets the lock go.
    VORERaruz::UtilLog(30, kComponent,
                       "The last operation did not complete; the helper lets the installation "
                       "lock go");
    installationLockHandedOver_.store(false);
    installationLockReturning_.store(true);
  }
  // The elevated copy lets the lock of its last operation go right after
  // its answer: a waiting hold takes it over without a gap.
  const bool held = installationLockReturning_.load()
                        ? zepInstallationLock_.acquireLock(kInstallationLockReturnWait)
                        : zepInstallationLock_.acquireLock();
  if (held) {
    // Cleared only on success, so a retry after a failed hold uses the timed wait again.
    installationLockReturning_.store(false);
    return true;
  }
  VORERaruz::UtilLog(50, kComponent, "Failed to Acquire zep installation lock.");
  errorCode_.store(workflow_locks::LockFailureCode(zepInstallationLock_.tableFull()));
  return false;
}

// Exactly one flag ends up set: with kKeepForNextOperation the lock counts as handed over,
// otherwise as returning. This process releases its own hold in both cases, because the helper
// needs the lock for the operation itself.
void WorkflowManager::handInstallationLockToHelper(LockAfterOperation after) {
  const bool keep = after == LockAfterOperation::kKeepForNextOperation;
  installationLockHandedOver_.store(keep);
  installationLockReturning_.store(!keep);
  letInstallationLockGo();
}

namespace {

// The request's data with the mark that asks the elevated copy to keep the
// installation lock after the operation: a child of the messageData root
// (an empty request gets a root of its own).
std::string WithKeepMark(const std::string& data) {
  // The steps are chained, so the first failure skips the others and the data is returned
  // unmarked; the request is still sent. On success an empty request becomes a messageData root
  // whose one child is the keep field with the value "true".
  VORERaruz::XMLParser document;
  void* root = nullptr;
  std::string marked;
  if (!document.initWithXMLString(data.empty() ? "<messageData></messageData>" : data) ||
      !document.getRootNode(root) ||
      !document.addChildToNode(workflow_locks::kKeepInstallationLockField, "true", root) ||
      !document.getXMLString(marked)) {
    VORERaruz::UtilLog(40, kComponent,
                       "The request could not be marked; the helper lets the installation "
                       "lock go after it");
    return data;
  }
  return marked;
}

}  // namespace

void WorkflowManager::letInstallationLockGo() {
  if (!zepInstallationLock_.releaseLock()) {
    VORERaruz::UtilLog(50, kComponent, "Failed to release zep installation lock.");
  }
}

// Sends without waiting; the caller waits for the answer. The lock is released only after the
// request has gone out, which keeps the time in which nobody holds it short.
void WorkflowManager::sendInstallingRequest(const std::string& name, const std::string& data,
                                            LockAfterOperation after) {
  (void)beginHelperAction();
  // Reset before sending: done later, it could wipe out the completion of a quick answer.
  operationCompleted_.store(false);
  {
    // Remembered for recordedWork, in case no answer comes. The three values change under one lock
    // so that they describe the same request; the data is stored without the keep mark.
    std::lock_guard<std::mutex> lock(unansweredMutex_);
    unansweredRequest_ = name;
    unansweredData_ = data;
    unansweredProduct_ = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
  }
  const bool keep = after == LockAfterOperation::kKeepForNextOperation;
  sendMessage(MessageGateway::kChannelOtherProcess, name, keep ? WithKeepMark(data) : data);
  handInstallationLockToHelper(after);
}

// Works out how far the run got without the helper's answer, from the operation records and the
// marks on the products. kUnknown is returned when the records cannot tell.
WorkflowManager::RecordedWork WorkflowManager::recordedWork() const {
  // The package download has no product operation to look at.
  if (metaData_ == nullptr || mode_ == 3 || mode_ == 6) return RecordedWork::kNotDone;
  // Copied under the lock so that the lookup in the records runs without holding it.
  std::string request;
  std::string data;
  const ESDProductInfo* unanswered = nullptr;
  {
    std::lock_guard<std::mutex> lock(unansweredMutex_);
    request = unansweredRequest_;
    data = unansweredData_;
    unanswered = unansweredProduct_;
  }
  const std::string operation = operation_records::OperationOfRequest(request);
  bool unansweredDone = false;
  if (!operation.empty()) {
    switch (operation_records::RecordedOutcome(operation, data)) {
      case operation_records::Recorded::kDone:
        unansweredDone = true;
        break;
      // The last operation left things as they were, so the run cannot be complete, whatever the
      // products say.
      case operation_records::Recorded::kAsBefore:
        return RecordedWork::kNotDone;
      case operation_records::Recorded::kUnknown:
        return RecordedWork::kUnknown;
    }
  } else if (request == "installThirdPartyProduct") {
    // Nothing records what a third-party installer did.
    return RecordedWork::kUnknown;
  }
  // The desktop application's own install or removal is not a product of
  // the run: the products say how far the run got (marked as their answers
  // come in).
  std::lock_guard<std::mutex> lock(unansweredMutex_);
  // The unanswered product counts as done only through the records. With three selected products,
  // one completed, one skipped and the last unanswered but recorded as done, mode 4 gives
  // kAllDone; a fourth selected one that is untouched makes it kNotDone.
  const auto done = [&](const ESDProductInfo* product) {
    return product != nullptr && (product->completed || product->skipped ||
                                  (unansweredDone && product == unanswered));
  };
  // Outside mode 4 only the current product decides; a null one counts as not done.
  if (mode_ != 4) {
    return done(metaData_->currentProduct) ? RecordedWork::kAllDone : RecordedWork::kNotDone;
  }
  // Keeps a list without a selected product from passing as all done.
  bool any = false;
  for (auto product = metaData_->productsBegin(); product != metaData_->productsEnd();
       ++product) {
    if ((*product)->isSelected != "true") continue;
    if (!done(product->get())) return RecordedWork::kNotDone;
    any = true;
  }
  return any ? RecordedWork::kAllDone : RecordedWork::kNotDone;
}

// The search includes `from` itself, so a caller asking about later products passes the position
// after the current one. `from` must belong to this product list; at its end the answer is false.
bool WorkflowManager::productInstallFollows(ESDMetaData::ProductList::iterator from) const {
  if (metaData_ == nullptr) return false;
  return std::any_of(from, metaData_->productsEnd(), [](const auto& product) {
    return product != nullptr && product->isSelected == "true" &&
           product->installerType != ESDProductInfo::kYOLQ;
  });
}

// Shows the errorCode_ left by the failed lock attempt. The view's answer is not looked at: unless
// the run was cancelled, the state is repeated.
int WorkflowManager::showInstallationLockError() {
  std::string data;
  // Resumable: the page offers Retry, which runs the state again.
  NXBSUtils::createErrorMessageData(data, errorCode_.load(), true, "", "");
  (void)requestUserAction("zepInstallError", data);
  return cancelled_.load() ? result_.load() : kEventRepeat;
}

int WorkflowManager::stateReleaseLocks() {
  // An install follows at once: the installation lock first, so that no
  // other installer starts between the release of the bootstrapper lock and
  // this run's operation. The update checks for an update first and may
  // wait on its screens: it takes the lock in its update state; the
  // uninstall releases its locks once its work is done.
  const bool held = mode_ == 1 || mode_ == 2 || holdInstallationLock();
  // Released even when the installation lock could not be taken, so the error state that follows
  // does not hold up others.
  releaseMachineLocks();
  return held ? kEventDefault : kEventLockError;
}

int WorkflowManager::stateQuit() {
  // Both flags change before the messages go out, so code reacting to "quit" already finds the run
  // marked as ended.
  running_.store(false);
  quitSent_.store(true);
  sendMessage(MessageGateway::kChannelView, "quit", "");
  sendMessage(MessageGateway::kChannelOtherProcess, "quit", "");
  // Late packets of the helper are not for this run any more.
  if (gateway() != nullptr) gateway()->setActive(false);
  return kEventDefault;
}

// ---- The table --------------------------------------------------------------------

template <size_t I>
int WorkflowManager::Dispatch(WorkFlowBase* owner) {
  // The machine stores plain function pointers that receive only the owner, so the handler id is
  // built into each instantiation.
  return static_cast<WorkflowManager*>(owner)->runHandler(static_cast<HandlerId>(I));
}

int WorkflowManager::runHandler(HandlerId id) {
  switch (id) {
    case HandlerId::kStart:
      return kEventDefault;
    case HandlerId::kAcquireLocks:
      return stateAcquireLocks();
    case HandlerId::kReleaseLocks:
      return stateReleaseLocks();
    case HandlerId::kQuit:
      return stateQuit();
    default:
      // at() throws for an id without a handler; buildStateTable has already rejected tables that
      // name one.
      return handlers_.states.at(id)(*this);
  }
}

// Starts from an empty machine, so building again does not add to an earlier table. Without a
// configuration the skip flags keep their defaults.
void WorkflowManager::buildStateTable() {
  machine_.reset();
  workflow_tables::TableFlags flags;
  if (config_ != nullptr) {
    flags.skipLaunch = config_->isSkipLaunch();
    flags.skipZepLaunch = config_->isSkipZepLaunch();
    flags.skipUpdateInfo = config_->isSkipUpdateInfo();
  }
  const workflow_tables::StateTable table = workflow_tables::TableForMode(mode_, flags);
  // A mode without states needs no operations; for any other, one missing operation stops the
  // build here instead of in the middle of a run.
  if (!table.states.empty() &&
      (!handlers_.savePIIPreferences || !handlers_.launchSuiteProduct ||
       !handlers_.addProxyDetailsToDriverXml || !handlers_.saveProxyCredentials)) {
    VORERaruz::UtilLog(50, kComponent, "The workflow's operations are incomplete.");
    throw std::exception();
  }
  // Built at compile time with one slot per handler id: slot 3 holds Dispatch<3>, which runs the
  // handler with id 3. A row's handler can therefore be used directly as the index.
  static constexpr auto kDispatchers = [] {
    std::array<NXStateMachine::StateHandler, static_cast<size_t>(HandlerId::kCount)> all{};
    [&]<size_t... I>(std::index_sequence<I...>) { ((all[I] = &Dispatch<I>), ...); }
    (std::make_index_sequence<static_cast<size_t>(HandlerId::kCount)>());
    return all;
  }();
  for (const workflow_tables::StateRow& row : table.states) {
    if (!IsOwnHandler(row.handler) && !handlers_.states.contains(row.handler)) {
      VORERaruz::UtilLog(50, kComponent, "No handler %s for state %d", HandlerName(row.handler),
                         row.state);
      throw std::exception();
    }
    machine_.addState(row.state, kDispatchers[static_cast<size_t>(row.handler)]);
    if (analytics_ != nullptr) {
      // The second argument tells the two events of a state apart: 0 for entering, 1 for leaving.
      analytics_->setStateTransitionEvent(row.state, 0, row.enterIndex);
      analytics_->setStateTransitionEvent(row.state, 1, row.leaveIndex);
    }
  }
  for (const workflow_tables::Transition& edge : table.transitions) {
    machine_.addTransition(edge.from, edge.to, edge.event);
  }
}
