// The run loop of the user's workflow: wait for the view, build the table,
// walk it state by state, and end through quit.
#include <exception>

#include "foundation/threading/thread_stop.h"
#include "foundation/logging/util_log.h"
#include "services/analytics/analytics_manager.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/manager/workflow_manager.h"

namespace {
constexpr const char* kComponent = "WorkflowManager";
}

void WorkflowManager::run() {
  // A cancel stops the request a state waits on (the network check, the
  // feature flags, the identity service, the product catalog) at once, as it
  // stops the download engine, and keeps later ones from going out.
  VORERaruz::ThreadStopScope requestsStop(cancelled_);
  if (!waitForRunStart()) return;
  bool failed = false;
  try {
    buildStateTable();
    running_.store(true);
    if (mode_ != 6) setUpProductCursor();
    machine_.setState(kStateStart);
    publishState();
    walkStates();
  } catch (...) {
    VORERaruz::UtilLog(50, kComponent, "The workflow failed in state %d", currentState());
    failed = true;
  }
  // The run does no more work: the installation lock goes at once (the
  // elevated copy gives back what it holds when it ends). The bootstrapper
  // and LBS locks stay held under the failure's screen, as under every
  // screen of the run, and go at its end.
  letInstallationLockGo();
  if (failed && !stopping_.load()) reportErrorAndWait();
  releaseMachineLocks();
  running_.store(false);
  if (stopping_.load() || quitSent_.load()) return;
  if (failed || cancelled_.load()) (void)stateQuit();
}

bool WorkflowManager::waitForRunStart() {
  // "UILoaded" signals it; so does the destructor of a manager whose view
  // never loaded.
  if (VORERaruz::EventUtils::WaitforEvent(userActionEvent_, -1) == 2) {
    VORERaruz::UtilLog(50, kComponent, "Failed to wait for user action event");
  }
  return !stopping_.load();
}

void WorkflowManager::setUpProductCursor() {
  if (metaData_ == nullptr || metaData_->productsBegin() == metaData_->productsEnd()) {
    VORERaruz::UtilLog(50, kComponent, "There is no product to work on.");
    throw std::exception();
  }
  productCursor_ = metaData_->productsBegin();
  metaData_->currentProduct = productCursor_->get();
}

void WorkflowManager::publishState() { currentState_.store(machine_.getState()); }

void WorkflowManager::walkStates() {
  while (running_.load()) {
    if (cancelled_.load()) break;
    applyCursorAdvance();
    result_.store(kEventDefault);
    VORERaruz::UtilLog(20, kComponent, "Running state %d", machine_.getState());
    const int event = machine_.executeCurrentState(this);
    if (!running_.load()) break;
    if (event == kEventRepeat) continue;
    if (cancelled_.load()) continue;
    sendTransitionEvent(machine_.getState(), 1);
    machine_.processEvent(event);
    publishState();
    if (!cancelled_.load()) sendTransitionEvent(machine_.getState(), 0);
  }
}

void WorkflowManager::sendTransitionEvent(int state, int position) {
  if (analytics_ == nullptr) return;
  (void)analytics_->sendStateTransitionEvent(state, position);
  VORERaruz::UtilLog(
      20, kComponent,
      "Sent state transition event with current state: %d, current state pos: %d.", state,
      position);
}

// The run cannot go on: the view shows the generic error, and the run ends
// once the user has acknowledged it.
void WorkflowManager::reportErrorAndWait() {
  std::string data;
  NXBSUtils::createErrorMessageData(data, 1, false, "", "");
  reportingError_.store(true);
  try {
    (void)requestUserAction("genericError", data);
  } catch (...) {
    VORERaruz::UtilLog(50, kComponent, "Failed to report the error to the view");
  }
}

// ---- Product cursor ---------------------------------------------------------------

void WorkflowManager::requestCursorAdvance() {
  if (metaData_ != nullptr) finishedProduct_.store(metaData_->currentProduct);
}

void WorkflowManager::applyCursorAdvance() {
  const ESDProductInfo* finished = finishedProduct_.exchange(nullptr);
  // Only past the product that finished: a late or repeated answer for a
  // product the cursor has left moves nothing.
  if (finished == nullptr || metaData_ == nullptr ||
      productCursor_ == metaData_->productsEnd() || productCursor_->get() != finished) {
    return;
  }
  ++productCursor_;
}
