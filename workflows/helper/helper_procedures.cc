// The procedures of the product actions: each runs on its family's thread,
// strings the library steps together and answers the user's process with
// one message on channel 2.
#include <chrono>
#include <exception>
#include <functional>

#include "foundation/logging/util_log.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/frame/signalled_action.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/internal/action_values.h"
#include "workflows/helper/work_flow_helper.h"

namespace {

using helper_data::Attempt;
using helper_data::ErrorData;

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int kChannel = MessageGateway::kChannelOtherProcess;

}  // namespace

bool WorkFlowHelper::operationStarted() {
  std::lock_guard<std::mutex> lock(operationMutex_);
  if (signalArrived()) return false;
  // A cancel of an earlier operation does not hold for this one; a signal's
  // would have kept it from beginning.
  nxCancelled_.store(false);
  userCancelAsked_.store(false);
  operationRunning_ = true;
  return true;
}

void WorkFlowHelper::operationEnded() {
  std::lock_guard<std::mutex> lock(operationMutex_);
  operationRunning_ = false;
  // Every way out of an operation wakes a cancel that waits for it.
  if (cancelWaiting_) VORERaruz::EventUtils::SetEvnt(nxCancelEvent_);
  operationEndedCondition_.notify_all();
}

bool WorkFlowHelper::waitForCancelledOperation(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(operationMutex_);
  if (!operationEndedCondition_.wait_until(lock, until,
                                           [this] { return !operationRunning_; })) {
    VORERaruz::UtilLog(50, kComponent,
                       "The product operation did not end within %lld ms of its cancel",
                       timings_.cancelWaitMillis);
    return false;
  }
  return true;
}

bool WorkFlowHelper::operationRunning() {
  std::lock_guard<std::mutex> lock(operationMutex_);
  return operationRunning_;
}

void WorkFlowHelper::runOperationProcedure(WorkFlowHelper* helper, const char* failure,
                                           const std::function<void()>& steps,
                                           const std::function<void()>& reply,
                                           bool changesProduct) {
  if (!helper->operationStarted()) {
    // Dispatched before a signal, beginning after it: the user's process
    // waits for the answer, and no new work begins.
    VORERaruz::UtilLog(30, kComponent,
                       "A signal reached the helper before the operation began; refused");
    helper->sendReply(failure, signalled_action::RefusalData(kErrorCancelledBySignal));
    return;
  }
  int code = 1;
  bool succeeded = Attempt(
      [&] {
        helper->loadNXIMLibrary();
        steps();
        helper->unloadNXIMLibrary();
        // A cancel arrived while the steps ran: the cancel answers, unless
        // it came too late to stop the work (the library says the operation
        // did it, and the install database shows it). Then the product is
        // installed, updated or removed, and the completion says so before
        // the cancel's answer. Nobody is left to tell once the helper quits,
        // unless a signal made it quit: the user's process still waits.
        const bool listened = !helper->quitting_.load() || helper->signalArrived();
        const bool doneDespiteCancel = changesProduct && helper->nxCancelled_.load() &&
                                       helper->operationDone_.load() && listened &&
                                       installDatabaseShows(helper->nxUserAction());
        if (helper->nxCancelled_.load() && !doneDespiteCancel) {
          helper->answerSignalledCancel(failure);
          return;
        }
        if (helper->nxCancelled_.load()) {
          VORERaruz::UtilLog(30, kComponent,
                             "The cancel came after the point of no return: the operation "
                             "completed");
        }
        if (helper->operationError_.load()) {
          // The library reported an error that no retry cleared: that error
          // was the answer, and a completion now would contradict it.
          VORERaruz::UtilLog(40, kComponent,
                             "The operation ended after a reported error; no completion is "
                             "sent");
          return;
        }
        reply();
      },
      code);
  if (!succeeded) {
    helper->nxCancelled_.store(true);
    helper->unloadNXIMLibrary();
    helper->sendReply(failure, ErrorData(code));
  }
  helper->operationEnded();
}

void WorkFlowHelper::answerSignalledCancel(const char* failure) {
  // The user's own cancel is answered by its "nxCancelComplete"; the
  // signal's cancel has no answer of its own, so the request gets one.
  if (!signalArrived()) return;
  if (operationError_.load()) {
    // Said whether or not a cancel of the helper's own end (its quit) came
    // after the signal's: the error has gone out either way.
    VORERaruz::UtilLog(30, kComponent,
                       "The operation went on after the signal's cancel and failed: its error "
                       "%d is its answer",
                       operationErrorCode_.load());
    return;
  }
  if (userCancelAsked_.load()) return;
  VORERaruz::UtilLog(30, kComponent,
                     "The signal stopped the operation before it changed "
                     "anything");
  sendReply(failure, ErrorData(kErrorCancelledBySignal));
}

void WorkFlowHelper::installNXProductProc(WorkFlowHelper* helper) {
  runOperationProcedure(
      helper, "nxInstallError", [helper] { helper->runNXProductOperation("install"); },
      [helper] { helper->sendReply("nxInstallComplete", ""); }, true);
}

void WorkFlowHelper::uninstallNXProductProc(WorkFlowHelper* helper) {
  runOperationProcedure(
      helper, "nxUninstallError", [helper] { helper->runNXProductOperation("uninstall"); },
      [helper] { helper->sendReply("nxUninstallComplete", ""); }, true);
}

void WorkFlowHelper::installNXUpdateProc(WorkFlowHelper* helper) {
  runOperationProcedure(
      helper, "nxInstallError", [helper] { helper->runNXProductOperation("update"); },
      [helper] { helper->sendReply("nxInstallComplete", ""); }, true);
}

void WorkFlowHelper::getAvailableUpdateProc(WorkFlowHelper* helper) {
  bool available = false;
  std::string update;
  runOperationProcedure(
      helper, "nxCheckForUpdateError", [&] { helper->checkForNXUpdate(available, update); },
      [&] {
        if (available) {
          helper->sendMessage(kChannel, "updateIsAvailable", update);
        } else {
          helper->sendMessage(kChannel, "noUpdateAvailable", "");
        }
      });
}

void WorkFlowHelper::checkConflictingProcessProc(WorkFlowHelper* helper) {
  bool running = false;
  std::string processes;
  runOperationProcedure(
      helper, "nxInstallError", [&] { helper->checkConflictingProcesses(running, processes); },
      [&] {
        if (running) {
          helper->sendMessage(kChannel, "conflictingProcessRunning", processes);
        } else {
          helper->sendMessage(kChannel, "conflictingProcessNotRunning", "");
        }
      });
}

void WorkFlowHelper::cancelNXProductProc(WorkFlowHelper* helper) {
  helper->userCancelAsked_.store(true);
  bool ended = true;
  if (!helper->nxCancelled_.exchange(true)) {
    int code = 1;
    if (!Attempt([&] { ended = helper->cancelNXOperation(); }, code)) return;
  } else {
    // A cancel is under way already (a signal's): the running operation's
    // own answer comes before this one's.
    ended = helper->waitForCancelledOperation(
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(helper->timings_.cancelWaitMillis));
  }
  // An operation that still runs may still change the product: the cancel
  // is not answered as complete.
  if (!ended) {
    VORERaruz::UtilLog(40, kComponent,
                       "The cancel did not end the product operation, which still runs: it is "
                       "answered as unfinished");
  }
  try {
    helper->sendMessage(kChannel, ended ? "nxCancelComplete" : kCancelUnfinished, "");
  } catch (const std::exception&) {
    helper->nxCancelled_.store(true);
  }
}

void WorkFlowHelper::retryNXProductProc(WorkFlowHelper* helper) {
  int code = 1;
  (void)Attempt([&] { helper->retryNXOperation(); }, code);
}

void WorkFlowHelper::launchNXProductProc(WorkFlowHelper* helper) {
  int code = 1;
  bool refused = false;
  bool succeeded = Attempt(
      [&] {
        helper->loadNXIMLibrary();
        helper->launchNXProduct();
        helper->unloadNXIMLibrary();
        helper->sendMessage(kChannel, "nxLaunchComplete", "");
      },
      code, &refused);
  if (succeeded) return;
  // The cancel flag belongs to the product operation, which may be running
  // beside this launch: a failed launch leaves it alone.
  helper->unloadNXIMLibrary();
  helper->sendReply("nxLaunchError", helper_data::FailureData(code, refused));
}
