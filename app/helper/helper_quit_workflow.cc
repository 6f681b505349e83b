/*
 * Parks run() on an event until handleMessage, on the channel's listener thread, sees "quit" and
 * sets it.
 */
#include "app/helper/helper_quit_workflow.h"

#include "foundation/logging/util_log.h"
#include "workflows/gateway/message_gateway.h"

namespace {
constexpr const char* kComponent = "WorkFlowHelper";
}

// The event exists before run() opens the channel, so a "quit" handled ahead of the wait already
// has something to set.
HelperQuitWorkflow::HelperQuitWorkflow(MessageGateway* gateway)
    : WorkFlowBase(gateway), quitEvent_(VORERaruz::EventUtils::CreateEvnt()) {}

HelperQuitWorkflow::~HelperQuitWorkflow() {
  // Join before destroying the event, which the worker could still be using.
  joinWorker();
  VORERaruz::EventUtils::DestroyEvent(quitEvent_);
}

void HelperQuitWorkflow::run() {
  // Without a channel no "quit" could arrive, so this returns instead of waiting.
  if (gateway() == nullptr || !gateway()->init(false)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to connect over IPC.");
    return;
  }
  VORERaruz::UtilLog(30, kComponent, "Helper connected; waiting for quit.");
  (void)VORERaruz::EventUtils::WaitforEvent(quitEvent_, -1);
  VORERaruz::UtilLog(30, kComponent, "Helper received quit.");
}

void HelperQuitWorkflow::handleMessage(const std::string& name, const std::string& /*data*/) {
  if (name == "quit") {
    VORERaruz::EventUtils::SetEvnt(quitEvent_);
    return;
  }
  VORERaruz::UtilLog(40, kComponent, "Helper action %s is not available in this build; ignored",
                     name.c_str());
}
