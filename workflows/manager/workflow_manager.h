#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "foundation/threading/event_utils.h"
#include "foundation/threading/native_thread.h"
#include "services/identity/zul_user_profile.h"
#include "startup/products/esd_meta_data.h"
#include "workflows/frame/installation_lock.h"
#include "workflows/frame/nx_state_machine.h"
#include "workflows/frame/work_flow_base.h"
#include "workflows/manager/install_progress_tracker.h"
#include "workflows/manager/workflow_state_handlers.h"

class AnalyticsManager;
class ConfigXml;
namespace VORERaruz {
class XMLParser;
}

// The workflow of the user's process in every mode except the helper mode
// (3). Started with StartWorkflow(true); on its worker thread it waits until
// the view has loaded ("UILoaded"), builds the state table of the run's mode
// into its state machine and walks it: each state's handler sends messages
// to the view (channel 0) or to the elevated helper (channel 2) and waits
// for the answer, which handleMessage turns into the result and an event.
//
// The handlers of the states are given by setStateHandlers (see
// workflow_state_handlers.h); the manager's own are the start (0), the
// machine-wide locks (5), their release (36) and the end of the run (42).
//
// Requests and answers: a handler that needs an answer begins its request
// (which forgets any answer that arrived for an earlier request), sends its
// message and then waits; handleMessage writes the result and the values of
// the answer before it signals, and "retryClicked" wakes the event that the
// state really waits on. The run ends through the quit state, after a
// cancel, or after an error that the view acknowledged; in every case the
// machine-wide locks are released and "quit" goes to the view and the
// helper. Destroying the manager stops and joins the worker first.
//
// Threads: run(), the handlers and the product cursor belong to the worker
// thread. handleMessage runs on the thread that delivers the message (the
// main thread for the view, the channel's listener thread for the helper).
// Flags are atomic; the strings are behind one mutex and read as copies.
class WorkflowManager : public WorkFlowBase {
 public:
  // States.
  static constexpr int kStateStart = 0;
  static constexpr int kStateLaunchElevated = 1;
  static constexpr int kStateLaunchHelper = 2;
  static constexpr int kStateReadProxyCredentials = 3;
  static constexpr int kStateCheckNetwork = 4;
  static constexpr int kStateAcquireLocks = 5;
  static constexpr int kStateShowLockError = 9;
  static constexpr int kStateCheckSignedInUser = 10;
  static constexpr int kStateCheckForUpdate = 11;
  static constexpr int kStateSignIn = 13;
  static constexpr int kStateCheckPIIConsent = 14;
  static constexpr int kStateShowPIIScreen = 15;
  static constexpr int kStateShowMainScreen = 16;
  static constexpr int kStateInstallZEP = 17;
  static constexpr int kStateStoreCredentials = 18;
  static constexpr int kStateFetchFeatureFlags = 19;
  static constexpr int kStateReadZEPPreferences = 20;
  static constexpr int kStateCheckConflictingProcesses = 21;
  static constexpr int kStateInstallProduct = 22;
  static constexpr int kStateSelectNextProduct = 23;
  static constexpr int kStateInstallUpdate = 24;
  static constexpr int kStateCheckPackageExpiry = 25;
  static constexpr int kStateDownloadPackage = 26;
  static constexpr int kStateUninstallProduct = 27;
  static constexpr int kStateUninstallZEP = 28;
  static constexpr int kStateShowInstallFinish = 29;
  static constexpr int kStateShowUpdateFinish = 30;
  static constexpr int kStateShowUninstallFinish = 31;
  static constexpr int kStateShowDownloadFinish = 32;
  static constexpr int kStateLaunchZEP = 33;
  static constexpr int kStateLaunchProduct = 34;
  static constexpr int kStateReleaseLocks = 36;
  static constexpr int kStateShowOptions = 37;
  static constexpr int kStateShowUninstallPreferences = 38;
  static constexpr int kStateShowUpdateAvailable = 39;
  static constexpr int kStateShowNoUpdate = 40;
  static constexpr int kStateCheckDiskSpace = 41;
  static constexpr int kStateQuit = 42;

  // Events: the results of the handlers.
  static constexpr int kEventDefault = -1;
  static constexpr int kEventProxyError = 1;
  static constexpr int kEventOnline = 2;
  static constexpr int kEventOffline = 3;
  static constexpr int kEventLockError = 4;
  static constexpr int kEventSignInNeeded = 6;
  static constexpr int kEventSignedIn = 7;
  static constexpr int kEventShowPII = 8;
  static constexpr int kEventPIIShown = 9;
  static constexpr int kEventLaunchProduct = 14;
  static constexpr int kEventRepeat = 15;
  static constexpr int kEventUpdateNow = 16;
  static constexpr int kEventNoUpdate = 17;
  static constexpr int kEventUpdateAvailable = 18;
  static constexpr int kEventNextProduct = 19;
  static constexpr int kEventNoProductLeft = 20;

  // Machine-wide lock ids: the bootstrapper, the LBS lock, the desktop
  // application's installation, and the other installers probed in state 5.
  static constexpr int kBootstrapperLockId = 36875944;
  static constexpr int kLBSLockId = 1133816989;
  static constexpr int kZepInstallationLockId = workflow_locks::kInstallationLockId;
  static constexpr int kYOLQWorkflowLockId = 2097308744;
  static constexpr int kNXWorkflowLockId = 1724655217;
  static constexpr int kRQMWorkflowLockId = 8744545;
  // Error codes of state 5: another installer or a held lock (81), the older
  // application manager running (82).
  static constexpr int kErrorLockHeld = workflow_locks::kErrorLockHeld;
  static constexpr int kErrorRQMRunning = 82;

  // None of the pointers is owned; `analytics` may be null. The profile gets
  // the configuration's environment and goes to the analytics client.
  WorkflowManager(ConfigXml* config, int mode, MessageGateway* gateway,
                  AnalyticsManager* analytics, ESDMetaData* metaData);
  // Stops a run that still waits (without messages to anybody), joins the
  // worker and the package-download thread, then frees the events; held
  // locks are released.
  ~WorkflowManager() override;

  // The handlers of the states and the operations the messages use; call
  // before StartWorkflow. See workflow_state_handlers.h.
  void setStateHandlers(WorkflowStateHandlers handlers);

  // The run loop (worker thread).
  void run() override;
  // Every message that reaches channel 1 (see workflow_manager_messages.cc).
  void handleMessage(const std::string& name, const std::string& data) override;

  // Loads the table of the mode into the state machine and registers its
  // analytics events. Throws std::exception when a handler of the table or
  // an operation is missing. The helper mode and unknown modes build nothing.
  void buildStateTable();

  // Copies the proxy credentials into the profile and the analytics client,
  // hands them to the view, stores them when remember-me is "true" and puts
  // them into the configuration.
  void setProxyCredentials();
  // Answers "retryClicked" by the state the run is in.
  void retryCurrentState();

  // ---- For the state handlers (worker thread unless said otherwise) ----

  ConfigXml* config() const { return config_; }
  ESDMetaData* metaData() const { return metaData_; }
  int mode() const { return mode_; }
  MessageGateway* messageGateway() const { return gateway(); }
  AnalyticsManager* analytics() const { return analytics_; }
  ZULUserProfile& profile() { return profile_; }
  InstallProgressTracker& progressTracker() { return *progressTracker_; }
  VORERaruz::NativeLock& zepInstallationLock() { return zepInstallationLock_; }
  // The installation lock of this run: true when the run holds it, itself or
  // through the elevated copy that keeps it for the run's next operation;
  // otherwise it is taken now (waiting at most kInstallationLockReturnWait
  // when the copy is about to let it go after the run's last request).
  // False when another installer holds it: the error code is then 81 and
  // "Failed to Acquire zep installation lock." is logged.
  bool holdInstallationLock();
  // Whether the elevated copy keeps the installation lock once the operation
  // of a request has ended: only when the run's next operation follows
  // without waiting for anybody (the product install after the desktop
  // application's, the next product of a suite).
  enum class LockAfterOperation { kLetGo, kKeepForNextOperation };
  // Call right after sending the elevated copy a request that installs,
  // updates or removes: the copy takes the lock for that work, so this side
  // lets go of its own.
  void handInstallationLockToHelper(
      LockAfterOperation after = LockAfterOperation::kKeepForNextOperation);
  // Gives back the installation lock when this side holds it itself: a
  // screen that waits for the user after the run's operations (or instead
  // of them) holds no installation lock.
  void letInstallationLockGo();
  // True while the elevated copy keeps the lock for this run (any thread).
  bool installationLockHandedOver() const { return installationLockHandedOver_.load(); }
  // Begins a helper request that installs, updates or removes, sends it and
  // hands the installation lock over; wait for the answer after it. With
  // kLetGo the request's data (a messageData document, or empty) gets no
  // mark and the copy lets the lock go once the operation, with its cancel
  // or rollback, has ended; with kKeepForNextOperation it gets
  // "keepInstallationLock" = "true" and the copy keeps the lock, but only
  // when the operation completed (its completion answered the request).
  void sendInstallingRequest(
      const std::string& name, const std::string& data,
      LockAfterOperation after = LockAfterOperation::kKeepForNextOperation);
  // How far the run's work got, for a run that ends without the elevated
  // copy's answer (any thread): by the answers that came (the products
  // marked completed or skipped) and, for a product operation whose answer
  // has not come, by what the install database shows of it. kAllDone: every
  // product the run works on is done as asked; kNotDone: the unanswered
  // operation left no trace (or no operation was under way); kUnknown: what
  // the unanswered request did cannot be read (a third-party installer's,
  // an install database that cannot be read).
  enum class RecordedWork { kAllDone, kNotDone, kUnknown };
  RecordedWork recordedWork() const;
  // How long the run waits for the lock that its elevated copy lets go after
  // an operation (it does so right after its answer).
  static constexpr std::chrono::milliseconds kInstallationLockReturnWait{15000};
  // The installation lock is another installer's: shows "zepInstallError"
  // with the error code, resumable (the page offers Retry), and waits for
  // the user; the state runs again on a retry, the run ends on a cancel.
  int showInstallationLockError();
  VORERaruz::NativeThread& packageDownloadThread() { return packageDownloadThread_; }
  // True once the elevated copy has refused a request because a signal
  // made it quit: it takes no more requests and ends once the run quits
  // (any thread).
  bool helperQuitAfterSignal() const { return helperQuitAfterSignal_.load(); }
  // The state the run is in (any thread).
  int currentState() const { return currentState_.load(); }

  // The product being worked on; advanced (past the product that finished)
  // by the run loop between states.
  ESDMetaData::ProductList::iterator& productCursor() { return productCursor_; }
  // Whether a product in [from, end) of the product list is still to be
  // installed by a request: a selected one that isn't the older installer's.
  bool productInstallFollows(ESDMetaData::ProductList::iterator from) const;

  int result() const { return result_.load(); }
  void setResult(int result) { result_.store(result); }
  int errorCode() const { return errorCode_.load(); }
  void setErrorCode(int code) { errorCode_.store(code); }
  bool isCancelled() const { return cancelled_.load(); }
  // Waits `pause`, or less when the run is cancelled before it has passed
  // (the user's cancel, a signal's, the run's stop). True when the whole
  // pause passed.
  bool pauseUnlessCancelled(std::chrono::milliseconds pause);
  bool isRunning() const { return running_.load(); }
  bool keepUninstallPreferences() const { return keepUninstallPreferences_.load(); }

  std::string proxyUserName() const;
  std::string proxyPassword() const;
  std::string rememberMe() const;
  std::string updateInformation() const;
  std::string conflictingProcessData() const;
  void setProxyCredentialValues(const std::string& userName, const std::string& password);
  void setConflictingProcessData(const std::string& data);

  // Requests. begin* forgets an answer that came for an earlier request
  // (true when there was one) and marks what the state waits for; send the
  // request after it. wait* blocks until the answer (a wait for the user does
  // not start after a cancel, nobody answers then) and returns the result.
  // request* is begin, send, wait. A wait for the helper does not start once
  // its channel is lost (nobody answers then either).
  bool beginUserAction();
  bool beginHelperAction();
  int waitForUserAction();
  int waitForHelperAction();
  int requestUserAction(const std::string& name, const std::string& data);
  int requestHelperAction(const std::string& name, const std::string& data);
  // Wakes the state that waits for the helper without an answer of the
  // helper (a worker of the state that has ended). Any thread.
  void signalHelperAction();
  // After a cancel woke the state: waits once more for the helper's own
  // answer (its completion or error) to the request in hand, unless that
  // answer has come already, so that the run's "quit" never reaches the
  // helper in the middle of the request. Returns the result.
  int waitForHelperAnswerAfterCancel();

  // State 5: takes the bootstrapper and LBS locks and probes the other
  // installers' locks. 4 with the error code 81 or 82 (both own locks
  // given back) when it cannot go on, else the result. The locks stay held,
  // under every screen that waits, until state 36, a cancel or the run's
  // end.
  int stateAcquireLocks();
  // State 36: gives the bootstrapper and LBS locks back (failures logged);
  // -1. In the install runs (after the desktop application's install,
  // before the product's) it takes the installation lock first (unless the
  // run holds it already); when another installer holds it, 4 with the
  // error code 81 (both locks given back all the same). The uninstall run
  // comes here once its work is done, the update run after a fresh sign-in,
  // before its update check (it may wait on its screens first): neither
  // takes the installation lock here.
  int stateReleaseLocks();
  // State 42: ends the run, sends "quit" to the view and the helper and
  // stops listening to the helper; -1.
  int stateQuit();

 private:
  enum class Waiting : int { kNone, kUser, kHelper };
  template <size_t I>
  static int Dispatch(WorkFlowBase* owner);

  int runHandler(HandlerId id);
  bool waitForRunStart();
  void walkStates();
  void setUpProductCursor();
  void applyCursorAdvance();
  void requestCursorAdvance();
  void reportErrorAndWait();
  void releaseMachineLocks();
  void publishState();
  int waitFor(ZIZI_Event_t event, const char* what);
  bool forgetEarlierAnswer(ZIZI_Event_t event, const char* what);
  void wakeWaitingState(ZIZI_Event_t fallback);
  void stopRun();
  // Marks the run cancelled and wakes a pause that waits on it.
  void markCancelled();
  void sendTransitionEvent(int state, int position);

  // Message handling (workflow_manager_messages.cc).
  void handleOptions(bool suite, VORERaruz::XMLParser& data);
  void handleProductFinished(bool skipped);
  // The elevated copy refused the request in hand because a signal made it
  // quit (see signalled_action.h). True when the answer is taken here (the
  // run's work is done: the state goes on); false when it is handled as
  // the error it is.
  bool takeRefusalAfterSignal(const std::string& name);
  // The elevated copy answered a cancel as unfinished: its operation still
  // runs. Tells the view ("cancelUnfinished") what the records show of the
  // run's work ("done", "asBefore" or "unknown", as recordedWork), by which
  // a cancelled run ends.
  void tellUnfinishedCancel();

  ConfigXml* config_;
  ESDMetaData* metaData_;
  const int mode_;
  ZULUserProfile profile_;

  mutable std::mutex stringsMutex_;  // guards the five strings
  std::string proxyUserName_;
  std::string proxyPassword_;
  std::string rememberMe_ = "false";
  std::string updateInformation_;
  std::string conflictingProcessData_;

  VORERaruz::NativeThread packageDownloadThread_{false};
  AnalyticsManager* analytics_;
  NXStateMachine machine_;
  WorkflowStateHandlers handlers_;

  std::atomic<int> errorCode_{0};
  std::atomic<int> result_{-1};
  std::atomic<int> currentState_{-1};
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  // What a pause waits on for the cancel.
  std::mutex cancelMutex_;
  std::condition_variable cancelCondition_;
  std::atomic<bool> keepUninstallPreferences_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> quitSent_{false};
  // The generic error of a failed run is on screen: any answer ends the run.
  std::atomic<bool> reportingError_{false};
  // The elevated copy keeps the installation lock for this run.
  std::atomic<bool> installationLockHandedOver_{false};
  // The elevated copy holds the lock for an operation and lets it go when
  // that has ended: the next hold waits for it.
  std::atomic<bool> installationLockReturning_{false};
  // The operation of the last installing request completed: its completion
  // came (any thread).
  std::atomic<bool> operationCompleted_{false};
  // A signal made the elevated copy quit: it refused a request and takes no
  // more (any thread).
  std::atomic<bool> helperQuitAfterSignal_{false};
  // The installing request that the elevated copy has not answered yet
  // (its completion or error), its data and the product it is for; empty
  // once answered. Guarded by unansweredMutex_, which also orders the
  // marks of a product's completion with the answer that brings them.
  mutable std::mutex unansweredMutex_;
  std::string unansweredRequest_;
  std::string unansweredData_;
  const ESDProductInfo* unansweredProduct_ = nullptr;
  std::atomic<Waiting> waiting_{Waiting::kNone};
  // Answers of the helper (completions and errors) so far, and their number
  // when the request in hand was made (worker thread).
  std::atomic<uint64_t> helperAnswers_{0};
  uint64_t helperAnswersAtRequest_ = 0;

  std::unique_ptr<InstallProgressTracker> progressTracker_;
  ZIZI_Event_t userActionEvent_;
  ZIZI_Event_t helperActionEvent_;
  // The bootstrapper and LBS locks (worker thread).
  VORERaruz::SystemLevelMutex bootstrapperLock_{kBootstrapperLockId};
  VORERaruz::NativeLock lbsLock_{kLBSLockId, 1, VORERaruz::kLockTypeTemporary, nullptr, false};
  VORERaruz::NativeLock zepInstallationLock_{kZepInstallationLockId, 1,
                                             VORERaruz::kLockTypeTemporary, nullptr, false};

  ESDMetaData::ProductList::iterator productCursor_;
  // The product whose end moves the cursor on; set by handleMessage, applied
  // by the run loop.
  std::atomic<const ESDProductInfo*> finishedProduct_{nullptr};
};
