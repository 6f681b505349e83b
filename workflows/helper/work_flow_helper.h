#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "foundation/ipc/native_lock.h"
#include "foundation/system/native_library.h"
#include "foundation/threading/event_utils.h"
#include "startup/config/zep_application.h"
#include "workflows/frame/work_flow_base.h"
#include "workflows/helper/helper_action_data.h"
#include "workflows/helper/helper_family_thread.h"
#include "workflows/helper/nxim_records.h"
#include "workflows/helper/ruv_records.h"

class ConfigXml;

// Bounds of the elevated copy's waits; the defaults are the installer's,
// tests shorten them.
struct WorkFlowHelperTimings {
  // How long a cancel waits for the running product operation to end.
  long long cancelWaitMillis = 120000;
  // After "quit", how long a running product operation may take to end once
  // the library was asked to cancel it.
  long long quitCancelMillis = 30000;
  // After "quit", how long run() waits for each family's thread.
  long long quitJoinMillis = 60000;
  // A family whose previous action is still on its way out (it has sent its
  // reply) gets this long before a new action of it is refused.
  long long busyGraceMillis = 2000;
  // Waits for the library's completion report wake up this often to see
  // whether the helper is quitting.
  long long waitSliceMillis = 250;
  // How long an action that installs, updates or removes waits for the
  // installation lock (the user's process hands it over as it sends the
  // action) before it is refused with 81.
  long long installationLockWaitMillis = 15000;
  // While an action works, the copy tells the user's process this often
  // that it lives ("helperAlive"), so that the user's side waits for a slow
  // step (a swap and its records, a long removal, a third-party installer)
  // and never for a copy that is stopped or gone.
  long long keepAliveMillis = 1000;
  // After a signal ended the copy's work, how long it waits for the user's
  // process to take the answers and send "quit" before it ends.
  long long signalledQuitWaitMillis = 10000;
};

// The workflow of the elevated copy (mode 3, started with "--pipename"). It
// opens its end of the channel and waits for "quit" while the user's
// process sends actions; each action runs on the worker thread of its
// family and is answered on channel 2 by one completion or one error
// message (see the action table in work_flow_helper.cc).
//
// Product operations go through the install-manager library NXIM.dylib
// (row 33 of the folder table + "NXBox"), loaded from a verified private
// copy; third-party installers run as root from a verified private copy;
// third-party products are launched as the console user.
//
// The actions that install, update or remove (a product, the desktop
// application, a third-party product) run only while the copy holds the
// machine-wide installation lock; it takes the lock for each of them and
// lets it go once the action's operation (with its cancel or rollback) has
// ended, unless the request asked to keep it for the run's next operation
// (then it goes with the next action, or when the copy ends). So no other
// installer starts while this copy still works, even after the user's
// process is gone, and none is turned away while the run only shows a
// screen.
//
// Threads: run() on the main thread; handleMessage on the channel's
// listener thread; the procedures on their family's thread; the library's
// progress callback on the library's threads. Each procedure reads the data
// of its own action (messageData()), copied for its thread at dispatch.
class WorkFlowHelper : public WorkFlowBase {
 public:
  using Procedure = void (*)(WorkFlowHelper* helper);

  // The families of actions, one worker thread each.
  enum Family { kZEPFamily = 0, kNXOperationFamily, kNXControlFamily, kThirdPartyFamily };
  static constexpr int kFamilyCount = 4;

  // Exit code of the elevated copy when a family's thread did not end
  // within its bound after "quit": the process ends at once, since a thread
  // that still runs cannot be stopped safely.
  static constexpr int kExitThreadsStuck = 70;
  // Exit code of the elevated copy whose channel could not be opened: it
  // was refused (not prepared by the user who started the copy) or its peer
  // never came. No action ran.
  static constexpr int kExitNoChannel = 73;
  // The message by which the copy shows, while one of its actions works,
  // that it lives; it answers no request.
  static constexpr const char* kAliveMessage = "helperAlive";
  // The answer to a cancel whose product operation had not ended when the
  // cancel's wait did (it hangs, or waits on a file system that answers
  // nothing): the cancel did not complete, and the user's process ends its
  // run by what the install database shows, never as a cancelled run.
  static constexpr const char* kCancelUnfinished = "nxCancelUnfinished";
  // The error code of a product operation that a signal to the copy
  // stopped before it changed anything: the code of a cancelled run.
  static constexpr int kErrorCancelledBySignal = 99;

  WorkFlowHelper(ConfigXml* config, int mode, MessageGateway* gateway);
  WorkFlowHelper(ConfigXml* config, int mode, MessageGateway* gateway,
                 const WorkFlowHelperTimings& timings);
  // Quits as run() does when run() did not, then unloads the library and
  // frees the events.
  ~WorkFlowHelper() override;

  // Opens the helper's end of the channel, waits for "quit", then ends the
  // running actions within their bounds and joins every family's thread.
  void run() override;
  // From the moment the channel is open until run() returns, SIGTERM,
  // SIGINT and SIGHUP reach cancelForSignal instead of ending the process;
  // call before run(). The copy of the installer does; tests in a process of
  // their own may.
  void watchTerminationSignals() { watchSignals_ = true; }
  // A signal reached the copy (any thread; returns once the running
  // product operation has ended): it counts as a cancel of that operation,
  // as the user's cancel does. Work past its point of no return finishes,
  // is recorded and answered with its completion; an operation the cancel
  // stopped is answered with its error (kErrorCancelledBySignal). Then the
  // copy quits: what else runs ends as after "quit", and run() returns once
  // the user's process has quit too (or after signalledQuitWaitMillis).
  // From the moment the signal arrived (with the watch of run(), already
  // when its handler noted it, before this is called) no action starts new
  // work: each is answered with the refusal after the signal.
  void cancelForSignal(int signal);
  // The process's exit code once run() has returned: 0, or kExitNoChannel.
  int exitCode() const { return exitCode_.load(); }
  // Dispatches one action by its exact name; other names are ignored.
  // Returns at once. Actions that arrive after "quit" are ignored. Once a
  // signal has reached the copy, every action that would start new work is
  // answered as refused at once; a cancel and a retry go on as before until
  // the signal has made the copy quit (then a cancel is answered at once).
  void handleMessage(const std::string& name, const std::string& data) override;

  // Launchers: each procedure runs with its own copy of `data`. A family
  // that is busy or whose thread cannot start answers its error message
  // (code 1). The NX and third-party launchers make the installer's media
  // folder the working directory first.
  // `lockRefusal` (when not null) makes the action wait for the
  // installation lock first and answer that error message (code 81) when it
  // cannot be had.
  // `workRefusal` (when not null) names the answer of an action that starts
  // new work: when a signal reaches the copy before its thread begins, it
  // is answered with the refusal after the signal and does not run. An
  // action that waited for the installation lock and finds the copy quitting
  // is answered with `lockRefusal` (code 1).
  void startZEPActionThread(const std::string& data, Procedure procedure,
                            const char* lockRefusal = nullptr,
                            const char* workRefusal = nullptr);
  void startNXActionThread(const std::string& data, Procedure procedure, Family family,
                           const char* lockRefusal = nullptr,
                           const char* workRefusal = nullptr);
  void startThirdPartyActionThread(const std::string& data, Procedure procedure,
                                   const char* lockRefusal = nullptr,
                                   const char* workRefusal = nullptr);

  // ---- Procedures (run on the family's thread; never throw) ----
  static void installZEPProc(WorkFlowHelper* helper);
  static void downloadAndInstallZEPProc(WorkFlowHelper* helper);
  static void uninstallZEPProc(WorkFlowHelper* helper);
  static void installNXProductProc(WorkFlowHelper* helper);
  static void uninstallNXProductProc(WorkFlowHelper* helper);
  static void installNXUpdateProc(WorkFlowHelper* helper);
  static void getAvailableUpdateProc(WorkFlowHelper* helper);
  static void checkConflictingProcessProc(WorkFlowHelper* helper);
  static void cancelNXProductProc(WorkFlowHelper* helper);
  static void retryNXProductProc(WorkFlowHelper* helper);
  static void launchNXProductProc(WorkFlowHelper* helper);
  static void installThirdPartyProductProc(WorkFlowHelper* helper);
  static void launchThirdPartyProductProc(WorkFlowHelper* helper);

  // ---- Steps over the product-install-manager library VelnaRUV.dylib,
  // for the desktop application (throw NXBSException; zep_operations.cc) ----
  // The library shipped with the installer (resources/ of the media).
  void loadRUVLibrary();
  // Installs the desktop application from the product's media.
  void installZEPWithRUV();
  // The applications answer of this side's configured service.
  void downloadApplicationsXml(std::string& applicationsXml);
  // Loads the installed library when it is as new as the answer names, else
  // downloads the newest package and loads the library from it.
  void prepareLatestRUVLibrary(const std::string& applicationsXml);
  void installLatestZEP();
  void loadInstalledRUVLibrary();
  void killZEPProcesses();
  void uninstallZEPWithRUV();
  void unloadRUVLibrary();
  bool isRUVLoaded() const;
  // The library's progress callback; finds the helper of this process.
  static int32_t ruvProgressCallbackProc(const RUVProgressInfo* info);

  // ---- Steps over the install-manager library (throw NXBSException) ----
  void loadNXIMLibrary();
  // "install", "update" or "uninstall"; returns when the library reported
  // the end of the operation (or the helper quits).
  void runNXProductOperation(const std::string& operation);
  void launchNXProduct();
  // Asks the library to cancel the running product operation and waits
  // for its end, at most cancelWaitMillis: false when it has not ended
  // (true when nothing runs).
  bool cancelNXOperation();
  void retryNXOperation();
  void checkForNXUpdate(bool& updateAvailable, std::string& updateData);
  void checkConflictingProcesses(bool& running, std::string& processes);
  // The library's progress callback; finds the helper of this process.
  static int32_t nxproductProgressCallbackProc(const NXIMProgressInfo* info);

  // The helper of this process (the first one constructed and not yet
  // destroyed), or null.
  static WorkFlowHelper* processHelper();

  // The data of the action whose procedure runs on the calling thread.
  static const std::string& messageData();
  // Sets it for the calling thread (the dispatcher does this for each
  // procedure).
  static void setMessageData(const std::string& data);

  // The installer's media: the folder the copy was started from (the
  // "esdSourcePath" configuration value when the helper tool ran a copy),
  // else the folder that holds the running bundle.
  std::string mediaFolder() const;
  std::string nxUserAction() const;
  // Sends on channel 2; a failure to send is only logged. A completion of
  // an operation that holds the installation lock, once sent, lets the
  // calling thread's action keep the lock when its request asks so.
  void sendReply(const char* name, const std::string& data);
  bool nxCancelled() const { return nxCancelled_.load(); }
  bool isNXIMLoaded() const;
  int mode() const { return mode_; }
  // Whether a signal has reached the copy: cancelForSignal has begun, or
  // the watch of run() has taken one. Any thread.
  bool signalArrived() const;
  // Called by a step right before its work changes the system or starts a
  // program: once a signal has reached the copy, throws
  // helper_data::RefusedAfterSignal (the action is answered with the
  // refusal after the signal) and `work` does not begin.
  void refuseWorkAfterSignal(const char* work) const;

 private:
  struct ActionEntry {
    const char* name;
    Family family;
    Procedure procedure;
    // The error reply when the installation lock cannot be had; null for an
    // action that does not need the lock.
    const char* lockRefusal;
    // The answer of the action when it arrives once a signal has made the
    // copy quit; null for an action that nothing waits for.
    const char* signalledAnswer;
    // The action starts new work (an install, update or removal, a query of
    // the library, a launch): refused from the moment a signal arrives.
    // Cancel and retry act on the running operation and are not.
    bool startsWork;
  };
  static const ActionEntry kActions[];

  HelperFamilyThread& familyThread(Family family);
  // An action that arrived once a signal made the copy quit: answered at
  // once (an error as refusal, see signalled_action.h), never run.
  void refuseAfterSignal(const ActionEntry& action);
  void startFamily(Family family, const std::string& data, Procedure procedure,
                   const char* lockRefusal, const char* workRefusal);
  // On the action's thread, before its procedure: whether the action is
  // turned away (and answered here) because a signal reached the copy after
  // its dispatch, or, for an action that waited for the installation lock
  // (`lockRefusal` not null), because the copy quits.
  bool turnAwayLateAction(const char* workRefusal, const char* lockRefusal);
  // Takes the installation lock unless this copy holds it already, waiting
  // at most installationLockWaitMillis; false when another installer keeps
  // it, or no set can be made for it, with `failureCode` the code to answer.
  // Any thread.
  bool holdInstallationLock(int* failureCode);
  // An action that held the lock has ended: the lock goes when no other
  // such action works and `keep` is false (the request's mark, honoured
  // only when the action sent its completion).
  void endLockedAction(bool keep);
  void releaseInstallationLock();
  void sendError(const char* name, int code);
  void setNXUserAction(const std::string& action);
  void finishFamilies();
  // Sends kAliveMessage every keepAliveMillis while an action works, until
  // stopAliveTicker (the ticker's thread).
  void tellAliveWhileWorking();
  void stopAliveTicker();
  void unloadNXIMLibrary();
  // Looks up an entry point of the loaded library; throws 1 when missing.
  void* nximFunction(const char* name) const;
  // Performs the asynchronous user action `action` in the open workflow and
  // waits for its end; a refused action ends the workflow and throws.
  void runNXUserAction(QvimUserActionFn userAction, NXIMRequest* request,
                       const std::string& action);
  // Waits for the library's completion report (nxInstallEvent); on quit
  // asks the library to cancel and waits at most quitCancelMillis more.
  void waitForOperationEnd();
  void endNXWorkflow(const char* failureLine);
  // One product operation: loads the library, runs `steps`, unloads it and
  // calls `reply` unless a cancel or an unanswered library error came in
  // between; anything thrown becomes the `failure` message. For an
  // operation that `changesProduct` a cancel that the library reports it
  // could no longer stop (the work done) does not hold the reply back.
  static void runOperationProcedure(WorkFlowHelper* helper, const char* failure,
                                    const std::function<void()>& steps,
                                    const std::function<void()>& reply,
                                    bool changesProduct = false);
  // Whether the install database shows what `operation` ("install",
  // "update" or "uninstall") of this thread's action did: the product of its
  // driver XML recorded and present at the asked version, or, for an
  // uninstall, no longer recorded at it.
  static bool installDatabaseShows(const std::string& operation);
  // A product operation (or query of the library) that a signal stopped
  // ends with `failure` (code kErrorCancelledBySignal) unless the user's own
  // cancel waits for it: the user's process still waits for its answer. An
  // operation that went on after the signal's cancel and failed (the
  // library reported an error that no retry cleared) is answered by that
  // error alone: it changed what the cancel could not stop.
  void answerSignalledCancel(const char* failure);
  // Waits until no product operation runs, at most until `until` (a cancel
  // waits at most cancelWaitMillis in all); false when one still runs.
  bool waitForCancelledOperation(std::chrono::steady_clock::time_point until);
  // Whether a product operation runs now.
  bool operationRunning();
  // A product operation begins: false, and nothing begins, once a signal
  // has reached the copy. Decided under operationMutex_, where the signal
  // is noted too: an operation either begins before the signal, and its
  // cancel reaches it, or it does not begin.
  bool operationStarted();
  void operationEnded();
  // After a signal: waits until the user's process has sent "quit" (or the
  // channel is lost), at most signalledQuitWaitMillis.
  void waitForUserQuit();
  // Loads the library from a verified private copy of `path` (replacing a
  // loaded one); throws `signatureError` when the copy does not verify,
  // `copyError` when the copy cannot be made and 1 when it does not load;
  // the last two log `loadFailureLine` with the path.
  void loadRUVCopy(const std::string& path, int signatureError, int copyError,
                   const char* loadFailureLine);
  // The entry point `name` of the loaded library, or null.
  void* ruvFunction(const char* name) const;
  // Runs the steps of a desktop-application install and answers
  // "zepInstallComplete" or "zepInstallError".
  static void runZEPInstallProcedure(WorkFlowHelper* helper,
                                     const std::function<void()>& steps);

  ConfigXml* config_;
  int mode_;
  WorkFlowHelperTimings timings_;
  ZIZI_Event_t quitEvent_;
  ZIZI_Event_t nxInstallEvent_;
  ZIZI_Event_t nxCancelEvent_;
  std::atomic<bool> nxCancelled_{false};
  std::atomic<bool> quitting_{false};
  // A signal reached the copy (cancelForSignal has begun; set under
  // operationMutex_): the user's process still listens after the quit.
  std::atomic<bool> signalled_{false};
  // The user's process has sent "quit" (the quit event may have been set
  // by the signal as well: an event does not count).
  std::atomic<bool> userQuit_{false};
  bool watchSignals_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<int> exitCode_{0};
  // An error the library reported during the running operation and that no
  // retry has cleared: the operation then ends without a completion reply.
  std::atomic<bool> operationError_{false};
  // The code of the latest error the library reported.
  std::atomic<int> operationErrorCode_{0};
  // The library's finished report of the running operation said it did its
  // work (kNXIMFinishedDone); false until that report came.
  std::atomic<bool> operationDone_{false};

  // The library: loaded and unloaded by the operation thread under an
  // exclusive lock; the control thread calls into it under a shared lock.
  mutable std::shared_mutex libraryMutex_;
  VORERaruz::NativeLibrary nximLibrary_;
  // The thread whose procedure loaded the library: only it unloads it.
  std::thread::id libraryOwner_;

  // Product operation and cancel meet here.
  std::mutex operationMutex_;
  bool operationRunning_ = false;
  bool cancelWaiting_ = false;
  std::condition_variable operationEndedCondition_;
  // The user's process asked to cancel the running product operation.
  std::atomic<bool> userCancelAsked_{false};

  mutable std::mutex userActionMutex_;
  std::string nxUserAction_;

  // The product-install-manager library, used by the desktop-application
  // family's thread; the mutex covers loading and look-ups.
  mutable std::mutex ruvMutex_;
  VORERaruz::NativeLibrary ruvLibrary_;
  // The verified private copy the library was loaded from.
  std::unique_ptr<helper_data::VerifiedCopy> ruvCopy_;
  // Last whole percent of the desktop application's install reported.
  std::atomic<int> lastZEPProgress_{-1};
  // The desktop application's entry of the applications answer.
  ZepApplicationsInfo zepApplication_;

  // The machine-wide installation lock (made on first use), and the number
  // of actions that hold it now.
  std::mutex installationLockMutex_;
  std::unique_ptr<VORERaruz::NativeLock> installationLock_;
  int lockedActions_ = 0;

  // The keep-alive of run(): its thread, and what stops it.
  std::mutex aliveMutex_;
  std::condition_variable aliveWake_;
  bool aliveStop_ = false;
  std::thread aliveTicker_;

  HelperFamilyThread zepThread_;
  HelperFamilyThread nxOperationThread_;
  HelperFamilyThread nxControlThread_;
  HelperFamilyThread thirdPartyThread_;
};

// The error code of a failed download of the desktop application's files
// (the applications answer, the library's package) for a package download
// manager error code.
int PDMErrorToInstallerError(int32_t code);
