#pragma once

#include <string>

#include "foundation/threading/native_thread.h"

class MessageGateway;

// The base of the two workflows (the user's process and the elevated
// helper): a gateway to post messages through and one worker thread on which
// run() may execute.
//
// Threads: StartWorkflow and the destructor are called by the owner (the
// start-up, on the main thread). handleMessage is called by the router on
// whichever thread posted or received the message.
class WorkFlowBase {
 public:
  // `gateway` is not owned and must outlive the workflow. No thread starts.
  explicit WorkFlowBase(MessageGateway* gateway);
  // Joins the worker thread when one was started, so destroying the
  // workflow waits for run() to return.
  virtual ~WorkFlowBase();
  WorkFlowBase(const WorkFlowBase&) = delete;
  WorkFlowBase& operator=(const WorkFlowBase&) = delete;

  // The workflow's body; the base returns at once.
  virtual void run() {}
  // A message for this workflow (channel 1): its name and messageData text.
  virtual void handleMessage(const std::string& name, const std::string& data);

  // Posts (name, data) on `channel` (0 view, 1 own workflow, 2 other process).
  void sendMessage(int channel, const std::string& name, const std::string& data);

  // `async` false: runs run() on the calling thread and returns when it
  // returns. `async` true: starts the worker thread running run() and returns
  // at once; a second start, or a thread that cannot be created, logs a
  // warning and throws std::exception.
  void StartWorkflow(bool async);

 protected:
  MessageGateway* gateway() const { return gateway_; }
  // Waits for a started worker thread to end. A derived class whose run()
  // uses its own members calls this first in its destructor, so that run()
  // never touches a member that is already destroyed.
  void joinWorker();

 private:
  static void threadProc(void* workflow);

  MessageGateway* gateway_;
  VORERaruz::NativeThread worker_{false};
};
