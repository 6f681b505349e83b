// Every message of the run passes through the router: channel 0 to the view,
// 1 to the own workflow, 2 to the other process.
#include <exception>

#include "app/application_context.h"
#include "ui/mediator/view_mediator_base.h"
#include "foundation/xml/xml_parser.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/frame/work_flow_base.h"
#include "workflows/gateway/message_gateway.h"

namespace {
constexpr const char* kComponent = "ApplicationContext";
}

void ApplicationContext::messageRouter(int channel, const std::string& envelope) {
  // Never builds a context: a message that arrives before the run exists or
  // after it ended has nobody to go to.
  ApplicationContext* context = existingInstance();
  if (context == nullptr) return;
  context->route(channel, envelope);
}

void ApplicationContext::route(int channel, const std::string& envelope) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(envelope)) {
    logMessage(50, "", kComponent, "", "", "Failed to initialize the XMLParser for xml: '%s'",
               envelope.c_str());
    throw NXBSException(1);
  }
  std::string name;
  std::string data;
  (void)parser.stringValueForXQuery("/BootStrapMsg/MsgName", name);
  (void)parser.stringValueForXQuery("/BootStrapMsg/MsgData", data);

  switch (channel) {
    case MessageGateway::kChannelView:
      if (tearingDown_.load() || viewEnded_.load() || !mediator_) {
        logMessage(30, "", kComponent, "", "", "No view for message %s; dropped", name.c_str());
        return;
      }
      mediator_->handleMessageFromGateway(name, data);
      return;
    case MessageGateway::kChannelWorkflow:
      // A message to the workflow is a sign of the run's work (the other
      // process's progress and answers): a cancelled run that still works
      // towards its end is given the time.
      allowSignalEndMore(signalEndWait_);
      if (tearingDown_.load() || !workflow_) {
        logMessage(30, "", kComponent, "", "", "No workflow for message %s; dropped",
                   name.c_str());
        return;
      }
      workflow_->handleMessage(name, data);
      return;
    case MessageGateway::kChannelOtherProcess: {
      // The other process ends on "quit": neither its channel closing after
      // it nor a "quit" it can no longer read is an error of the run.
      const bool quit = name == "quit";
      if (gateway_ && quit) gateway_->expectPeerEnd();
      int result = gateway_ ? gateway_->writePacket(envelope) : -4;
      // -4: no helper channel is open, which is normal before the helper
      // starts and at the end of a run without one.
      if (result != 0 && result != -4 && quit) {
        // A second "quit" (the workflow's, then the run's end) finds the
        // other process already gone; cleanup tells if it has not ended.
        logMessage(30, "", kComponent, "", "",
                   "The other process no longer reads its channel; "
                   "quit not sent (error code %d)",
                   result);
      } else if (result != 0 && result != -4) {
        logMessage(50, "", kComponent, "", "",
                   "Failed to send message %s to the other "
                   "process. Error code: %d",
                   name.c_str(), result);
        if (notHelper_ && !tearingDown_.load()) {
          route(MessageGateway::kChannelView,
                MessageGateway::BuildEnvelope("genericError", ""));
        }
      }
      return;
    }
    default:
      return;
  }
}
