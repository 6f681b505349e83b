#pragma once

#include <string>

#include "foundation/threading/event_utils.h"
#include "workflows/frame/work_flow_base.h"

// The workflow of the elevated helper copy (mode 3) in this build: it opens
// the helper's end of the channel and waits for "quit" from the user's
// process (or for the channel to die, which the gateway turns into "quit").
// Every other message is logged and left unanswered: the helper's actions
// are not part of this build.
//
// Threads: run() on the main thread; handleMessage on the channel's listener
// thread.
class HelperQuitWorkflow : public WorkFlowBase {
 public:
  explicit HelperQuitWorkflow(MessageGateway* gateway);
  ~HelperQuitWorkflow() override;

  // Opens the channel (waiting for the user's process up to the gateway's
  // peer time-out), then blocks until "quit".
  void run() override;
  void handleMessage(const std::string& name, const std::string& data) override;

 private:
  ZIZI_Event_t quitEvent_;
};
