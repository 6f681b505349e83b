/*
 * Runs a workflow on the caller's thread or on one worker thread and passes its messages to the
 * gateway. A worker handle other than the zero value marks a started worker; starting and joining
 * both go by it.
 */
#include "workflows/frame/work_flow_base.h"

#include <exception>

#include "foundation/logging/util_log.h"
#include "workflows/gateway/message_gateway.h"

namespace {
constexpr const char* kComponent = "WorkflowBase";
}

WorkFlowBase::WorkFlowBase(MessageGateway* gateway) : gateway_(gateway) {}

// The worker runs on this object, so it has to end before the members go.
WorkFlowBase::~WorkFlowBase() { joinWorker(); }

void WorkFlowBase::joinWorker() {
  if (worker_.getHandle() != pthread_t{}) {
    int code = 0;
    (void)worker_.waitForFinish(&code, false);
  }
}

void WorkFlowBase::handleMessage(const std::string& /*name*/, const std::string& /*data*/) {}

void WorkFlowBase::sendMessage(int channel, const std::string& name, const std::string& data) {
  // Without a gateway the message is dropped silently.
  if (gateway_ != nullptr) gateway_->postMessage(channel, name, data);
}

void WorkFlowBase::StartWorkflow(bool async) {
  if (!async) {
    run();
    return;
  }
  if (worker_.getHandle() != pthread_t{}) {
    VORERaruz::UtilLog(40, kComponent, "StartWorkflow: thread (%lu) is already running",
                       static_cast<unsigned long>(worker_.getHandle()));
    throw std::exception();
  }
  pthread_t handle{};
  if (!worker_.createNativeThread(&WorkFlowBase::threadProc, this, &handle) ||
      handle == pthread_t{}) {
    VORERaruz::UtilLog(40, kComponent, "failed to create a new worker thread.");
    throw std::exception();
  }
}

// Turns the untyped thread argument back into the object that StartWorkflow passed as `this`.
void WorkFlowBase::threadProc(void* workflow) { static_cast<WorkFlowBase*>(workflow)->run(); }
