#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/threading/event_utils.h"
#include "ui/mediator/view_mediator_base.h"

// The view of a run started with silent set to "1": no window, nobody asked.
// Every screen the workflow asks for is answered at once with its default
// choice (to the workflow of this process), progress goes to the console on
// one line that is rewritten in place, and the outcome is an exit code that
// the mediator prints when it is destroyed ("Exit Code: ").
//
// Where a screen has no default that lets the run go on, the answer is to
// quit with a code of its own: a conflicting program running (131), an
// expired package (132). The sign-in screen is answered as a sign-in that
// completed without a device token: the run goes on without a signed-in
// user.
//
// Threads: run() blocks the main thread until "quit". handleMessageFromGateway
// runs on the thread that posts the workflow's message (the workflow's own,
// or the channel's listener thread for relayed errors) and answers
// synchronously on it. Console lines are written under one lock.
class ViewMediatorSilent : public ViewMediatorBase {
 public:
  static constexpr int kExitNoNetwork = 118;
  static constexpr int kExitProxyAuthenticationNeeded = 124;
  static constexpr int kExitConflictingProcessRunning = 131;
  static constexpr int kExitPackageExpired = 132;
  // The product error that counts as success: the product is skipped.
  static constexpr int kErrorSkipped = 130;

  // Writes a newline to `console` (standard output unless a test gives
  // another stream, which stays the caller's).
  ViewMediatorSilent(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                     AnalyticsManager* analyticsManager, ESDMetaData* metaData,
                     std::FILE* console = stdout);
  // Prints "Exit Code: <code>" and removes the shared resources directory.
  ~ViewMediatorSilent() override;

  // Prepares the resources, tells the workflow the view is loaded and
  // blocks until "quit". Exceptions of the resource preparation leave it.
  void run() override;
  void handleMessageFromGateway(const std::string& name,
                                const std::string& messageData) override;

  // A termination signal asks the run to stop: unless the run is ending
  // already, the workflow is cancelled as the user's cancel does, and the
  // run ends with kExitCodeCancelled whatever the cancel brings about,
  // unless the cancel stopped nothing (the product operation had passed the
  // point where it can be stopped and was done: 0) or the work went on and
  // failed (a product operation's or a third-party installer's error after
  // the signal, noteErrorAfterCancel: its code). Any thread.
  void cancelForSignal(int signal) override;

 private:
  // Answers an error message: its errorData's errorCode becomes the exit code.
  void setExitCodeFromError(const std::string& name, const std::string& messageData);
  void printProgress(const std::string& messageData);
  void print(const char* text);
  void answer(const std::string& name);

  ZIZI_Event_t quitEvent_;
  std::FILE* console_;
  std::mutex consoleMutex_;
  // The run is ending: the workflow was answered "cancelClicked" (an error,
  // a finish screen, a cancel) or said "quit".
  std::atomic<bool> ending_{false};
  std::atomic<bool> cancelledBySignal_{false};
};
