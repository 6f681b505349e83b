// The machine-wide locks of the workflow against real semaphores that
// another process holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "foundation/system/sandbox_root.h"
#include "startup/testsupport/product_list_testutil.h"
#include "startup/utils/nxbs_utils.h"
#include "testing/child_process.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using W = WorkflowManager;
constexpr int kView = MessageGateway::kChannelView;

// Holds the locks named by its arguments ("mutex:<id>" or
// "lock:<id>:<count>") until it is killed (at most two minutes).
VELNA_TEST_CHILD(HoldLocks) {
  std::vector<std::unique_ptr<VORERaruz::SystemLevelMutex>> mutexes;
  std::vector<std::unique_ptr<VORERaruz::NativeLock>> locks;
  for (const std::string& arg : args) {
    int id = 0, count = 0;
    if (std::sscanf(arg.c_str(), "mutex:%d", &id) == 1) {
      mutexes.push_back(std::make_unique<VORERaruz::SystemLevelMutex>(id));
      if (!mutexes.back()->acquireLock()) return 2;
    } else if (std::sscanf(arg.c_str(), "lock:%d:%d", &id, &count) == 2) {
      locks.push_back(std::make_unique<VORERaruz::NativeLock>(
          id, count, VORERaruz::kLockTypeTemporary, nullptr, false));
      if (!locks.back()->acquireLock()) return 3;
    }
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

// Waits (at most a minute) for the installation lock given by its argument,
// then holds it until it is killed.
VELNA_TEST_CHILD(WaitForLock) {
  VORERaruz::NativeLock lock(std::stoi(args.at(0)), 1, VORERaruz::kLockTypeTemporary, nullptr,
                             false);
  std::printf("waiting\n");
  std::fflush(stdout);
  if (!lock.acquireLock(std::chrono::minutes(1))) return 2;
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

bool OwnLocksHeld() {
  return VORERaruz::SystemLevelMutex::IsLocked(W::kBootstrapperLockId) ||
         VORERaruz::NativeLock::IsLocked(W::kLBSLockId, 1, VORERaruz::kLockTypeTemporary,
                                         nullptr, false);
}

// Starts a process that waits for the installation lock (as the elevated
// copy does with an installing request) and keeps it in `waiter` once it
// waits.
void StartLockWaiter(std::unique_ptr<velna::testing::ChildProcess>& waiter) {
  waiter =
      velna::testing::StartChild("WaitForLock", {std::to_string(W::kZepInstallationLockId)});
  ASSERT_TRUE(waiter->WaitForOutput("waiting", 30000)) << waiter->Wait(1000).err;
}

// The copy lets go once the run waits for the lock: the run has it.
void LetGoWhileTheRunWaits(velna::testing::ChildProcess& copy, WorkflowManager& manager) {
  std::thread letGo([&] {
    const key_t key = ftok(VORERaruz::ReRootPath("/tmp").c_str(), W::kZepInstallationLockId);
    for (int i = 0; i < 3000 && semctl(semget(key, 0, 0), 0, GETNCNT) <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    copy.Kill(SIGKILL);
  });
  EXPECT_TRUE(manager.holdInstallationLock());
  letGo.join();
  (void)copy.Wait(30000);
}

std::string Mutex(int id) { return "mutex:" + std::to_string(id); }
std::string Lock(int id, int count) {
  return "lock:" + std::to_string(id) + ":" + std::to_string(count);
}

TEST(WorkflowManagerLocksTest, AnotherInstallerStopsTheRunWithTheRightCode) {
  struct Case {
    std::vector<std::string> held;
    int errorCode;
    const char* logged;
  };
  const Case cases[] = {
      {{}, 0, "LBS Lock acquired"},
      {{Mutex(W::kBootstrapperLockId)}, 81, "Failed to acquire Bootstrapper Lock"},
      {{Lock(W::kLBSLockId, 1)}, 81, "Failed to acquire LBS Lock"},
      {{Mutex(W::kZepInstallationLockId)}, 81, "ZEP installation is going on"},
      {{Mutex(W::kYOLQWorkflowLockId)}, 81, "YOLQ workflow is going on"},
      {{Mutex(W::kNXWorkflowLockId)}, 81, "NX workflow is going on"},
      {{Lock(W::kRQMWorkflowLockId, 255)}, 82, "RQM workflow is going on"},
      // The first that applies, and the installers before the manager.
      {{Mutex(W::kNXWorkflowLockId), Mutex(W::kZepInstallationLockId)},
       81,
       "ZEP installation is going on"},
      {{Lock(W::kRQMWorkflowLockId, 255), Mutex(W::kYOLQWorkflowLockId)},
       81,
       "YOLQ workflow is going on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    WorkflowHarness harness(0);
    std::unique_ptr<velna::testing::ChildProcess> holder;
    if (!c.held.empty()) {
      holder = velna::testing::StartChild("HoldLocks", c.held);
      ASSERT_TRUE(holder->WaitForOutput("held", 30000)) << holder->Wait(1000).err;
    }
    WorkflowManager& manager = harness.makeManager();
    const int event = manager.stateAcquireLocks();
    EXPECT_EQ(c.errorCode == 0 ? W::kEventDefault : W::kEventLockError, event);
    EXPECT_EQ(c.errorCode, manager.errorCode());
    EXPECT_EQ(1, harness.log.Count(c.logged));
    for (const char* other : {"ZEP installation is going on", "YOLQ workflow is going on",
                              "NX workflow is going on", "RQM workflow is going on"}) {
      if (std::string(other) != c.logged) {
        EXPECT_EQ(0, harness.log.Count(other)) << other;
      }
    }
    if (holder) {
      holder->Kill(SIGKILL);
      (void)holder->Wait(30000);
    }
    // Both own locks are held only when the run may go on.
    EXPECT_EQ(c.errorCode == 0, OwnLocksHeld());
    EXPECT_EQ(W::kEventDefault, manager.stateReleaseLocks());
    EXPECT_FALSE(OwnLocksHeld());
  }
}

TEST(WorkflowManagerLocksTest, ASecondRunIsTurnedAwayUntilTheFirstHasEnded) {
  WorkflowHarness harness(0);
  auto first = std::make_unique<WorkflowManager>(&harness.config, 0, &harness.gateway, nullptr,
                                                 &harness.metaData);
  ASSERT_EQ(W::kEventDefault, first->stateAcquireLocks());
  WorkflowManager second(&harness.config, 0, &harness.gateway, nullptr, &harness.metaData);
  EXPECT_EQ(W::kEventLockError, second.stateAcquireLocks());
  EXPECT_EQ(81, second.errorCode());
  // Once the first run lets its locks go it holds the installation lock:
  // there is no moment at which a second run finds the machine free.
  EXPECT_EQ(W::kEventDefault, first->stateReleaseLocks());
  EXPECT_FALSE(OwnLocksHeld());
  EXPECT_EQ(W::kEventLockError, second.stateAcquireLocks());
  EXPECT_EQ(1, harness.log.Count("ZEP installation is going on"));
  first.reset();
  EXPECT_EQ(W::kEventDefault, second.stateAcquireLocks());
  EXPECT_EQ(W::kEventDefault, second.stateReleaseLocks());
}

TEST(WorkflowManagerLocksTest, AnInstallationLockHeldElsewhereEndsTheRunWithEightyOne) {
  WorkflowHarness harness(0);
  WorkflowManager& manager = harness.makeManager();
  ASSERT_EQ(W::kEventDefault, manager.stateAcquireLocks());
  // Another installer took the installation lock after this run's probe.
  std::unique_ptr<velna::testing::ChildProcess> holder =
      velna::testing::StartChild("HoldLocks", {Lock(W::kZepInstallationLockId, 1)});
  ASSERT_TRUE(holder->WaitForOutput("held", 30000)) << holder->Wait(1000).err;
  EXPECT_EQ(W::kEventLockError, manager.stateReleaseLocks());
  EXPECT_EQ(81, manager.errorCode());
  EXPECT_EQ(1, harness.log.Count("Failed to Acquire zep installation lock."));
  // The other locks are given back all the same.
  EXPECT_FALSE(OwnLocksHeld());
  EXPECT_FALSE(manager.holdInstallationLock());
  holder->Kill(SIGKILL);
  (void)holder->Wait(30000);
  EXPECT_TRUE(manager.holdInstallationLock());
}

TEST(WorkflowManagerLocksTest, TheLockGoesToTheElevatedCopyWithItsFirstInstallingRequest) {
  WorkflowHarness harness(0);
  WorkflowManager& manager = harness.makeManager();
  ASSERT_EQ(W::kEventDefault, manager.stateAcquireLocks());
  ASSERT_EQ(W::kEventDefault, manager.stateReleaseLocks());
  EXPECT_TRUE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
  EXPECT_FALSE(manager.installationLockHandedOver());
  // The copy (here a process of the test) waits for the lock as it gets the
  // request, and holds it from then on.
  std::unique_ptr<velna::testing::ChildProcess> copy;
  ASSERT_NO_FATAL_FAILURE(StartLockWaiter(copy));
  manager.sendInstallingRequest("installNXProduct", "<messageData/>");
  EXPECT_TRUE(copy->WaitForOutput("held", 30000)) << copy->Wait(1000).err;
  EXPECT_TRUE(manager.installationLockHandedOver());
  // Once the operation has completed, the run counts the copy's hold as its
  // own and never takes a second one.
  manager.handleMessage("nxInstallComplete", "");
  EXPECT_TRUE(manager.holdInstallationLock());
  EXPECT_TRUE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
  copy->Kill(SIGKILL);
  (void)copy->Wait(30000);
  EXPECT_FALSE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
}

// A request whose operation is the run's last lets the lock go with it:
// the run no longer counts the copy's hold as its own, and its next hold
// waits for the copy to let go (the copy does so right after its answer).
TEST(WorkflowManagerLocksTest, ARequestThatIsTheRunsLastLeavesTheLockWithTheCopyOnlyForIt) {
  WorkflowHarness harness(0);
  WorkflowManager& manager = harness.makeManager();
  ASSERT_EQ(W::kEventDefault, manager.stateAcquireLocks());
  ASSERT_EQ(W::kEventDefault, manager.stateReleaseLocks());
  std::unique_ptr<velna::testing::ChildProcess> copy;
  ASSERT_NO_FATAL_FAILURE(StartLockWaiter(copy));
  manager.sendInstallingRequest("installNXProduct", "<messageData/>",
                                W::LockAfterOperation::kLetGo);
  EXPECT_TRUE(copy->WaitForOutput("held", 30000)) << copy->Wait(1000).err;
  EXPECT_FALSE(manager.installationLockHandedOver());
  LetGoWhileTheRunWaits(*copy, manager);
  EXPECT_TRUE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
}

// Runs the harness's uninstall of VLNA, with `view` as its view, until its
// "quit", and removes the manager.
void RunUninstallToQuit(WorkflowHarness& harness, ViewReceiver view) {
  ASSERT_TRUE(startup_testing::FillProductList(harness.metaData,
                                               {startup_testing::TestProduct("VLNA")}));
  harness.setView(std::move(view));
  harness.makeManager();
  harness.start();
  harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  harness.destroyManager();
}

// Once the product and the desktop application are removed, nothing of the
// uninstall needs the installation lock: another install that waits for it
// (or holds it) when the finish screen is answered changes nothing; the run
// neither takes nor waits for the lock at its end, nor turns the finished
// removal into an error, and the other install gets the lock.
TEST(WorkflowManagerLocksTest, AFinishedUninstallTakesNoLockAtItsEnd) {
  WorkflowHarness harness(1);
  std::unique_ptr<velna::testing::ChildProcess> other;
  // An answer of the finish screen that goes on through the table.
  ViewReceiver answering = AnsweringView(
      harness, {{"showUninstallFinishScreen", "keepUninstallPreferencesClicked"}});
  ASSERT_NO_FATAL_FAILURE(RunUninstallToQuit(harness, [&](const std::string& name,
                                                          const std::string& data) {
    if (name == "showUninstallFinishScreen") {
      StartLockWaiter(other);
      // Whoever holds the lock now, it is held before the screen is answered.
      for (int i = 0;
           i < 1500 && !VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    answering(name, data);
  }));
  EXPECT_EQ((std::vector<int>{0, 1, 5, 3, 10, 16, 38, 27, 28, 31, 36, 42}),
            harness.statesRun());
  const std::vector<std::string> view = harness.names(kView);
  EXPECT_EQ(view.end(), std::find(view.begin(), view.end(), "zepInstallError"));
  EXPECT_EQ(0, harness.log.Count("Failed to Acquire zep installation lock."));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->WaitForOutput("held", 30000));
  other->Kill(SIGKILL);
  (void)other->Wait(30000);
}

// Another installer that starts while a screen waits is kept out: the run
// holds the bootstrapper and LBS locks from state 5 on, under the uninstall's
// question ("Uninstall Velna Lab": Cancel / Remove / Keep) and under the
// screen that offers an update to a signed-in user, and takes them once.
TEST(WorkflowManagerLocksTest, AnotherInstallerIsKeptOutWhileAScreenWaits) {
  struct Case {
    const char* what;
    int mode;
    const char* screen;
    const char* work;  // the request that follows the screen's answer
  } cases[] = {
      {"uninstall question", 1, "showUninstallPreferencesScreen", "uninstallNXProduct"},
      {"update offered to a signed-in user", 2, "showUpdateAvailableScreen", "installNXUpdate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkflowHarness harness(c.mode);
    ASSERT_TRUE(startup_testing::FillProductList(harness.metaData,
                                                 {startup_testing::TestProduct("VLNA")}));
    ViewReceiver answering = AnsweringView(harness);
    bool heldAtScreen = false;
    std::vector<int> othersCodes;
    harness.setView([&](const std::string& name, const std::string& data) {
      if (name == c.screen) {
        heldAtScreen = OwnLocksHeld();
        // Another installer's process tries each lock in turn.
        for (const std::string& lock :
             {Mutex(W::kBootstrapperLockId), Lock(W::kLBSLockId, 1)}) {
          std::unique_ptr<velna::testing::ChildProcess> other =
              velna::testing::StartChild("HoldLocks", {lock});
          if (other->WaitForOutput("held", 30000)) other->Kill(SIGKILL);
          othersCodes.push_back(other->Wait(30000).exitCode);
        }
      }
      answering(name, data);
    });
    harness.makeManager();
    harness.start();
    harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
    ASSERT_TRUE(harness.waitFor(kView, "quit"));
    harness.destroyManager();
    EXPECT_TRUE(heldAtScreen);
    // The child fails to take the bootstrapper lock (2) and the LBS lock (3).
    EXPECT_EQ((std::vector<int>{2, 3}), othersCodes);
    const std::vector<std::string> helper = harness.names(MessageGateway::kChannelOtherProcess);
    EXPECT_NE(helper.end(), std::find(helper.begin(), helper.end(), c.work));
    EXPECT_EQ(1, harness.log.Count("Bootstrapper Lock acquired"));
    EXPECT_EQ(1, harness.log.Count("LBS Lock acquired"));
    EXPECT_EQ(0, harness.log.Count("given back"));
    EXPECT_FALSE(OwnLocksHeld());
  }
}

// The bootstrapper and LBS locks are held from state 5 to state 36, or to
// the run's end where the table has no state 36 after state 5: under every
// screen that waits (the sign-in, the privacy notice, the options, the
// uninstall question, an error page of the work and its retry, the
// uninstall's finish screen, the update's screens) and during the work
// before state 36 (the desktop application's install, the removal). After
// state 36 (the product's install, the update after a fresh sign-in) the
// run holds neither.
TEST(WorkflowManagerLocksTest, TheLocksAreHeldFromStateFiveToStateThirtySix) {
  std::string resumable;
  NXBSUtils::createErrorMessageData(resumable, 201, true, "", "");
  struct Run {
    const char* what;
    int mode;
    int signedIn;  // the result of state 10
    std::map<std::string, std::string> answers;
    std::map<std::string, ScriptedHelper::Replies> replies;
    // What was seen, in order: "<name>:held" or "<name>:free".
    std::vector<std::string> seen;
  } runs[] = {
      {"install with every screen, an error of the desktop application's install retried",
       0,
       W::kEventSignInNeeded,
       {{"showZULScreen", "signInComplete"}, {"zepInstallError", "retryClicked"}},
       {{"installZEP", {{"zepInstallError", resumable}}}},
       {"showZULScreen:held", "showPIIScreen:held", "showInstallOptionScreen:held",
        "installZEP:held", "zepInstallError:held", "installZEP:held", "installNXProduct:free",
        "showInstallFinishScreen:free"}},
      {"uninstall, an error of the product's removal retried",
       1,
       W::kEventSignInNeeded,
       {{"nxUninstallError", "retryClicked"}},
       {{"uninstallNXProduct", {{"nxUninstallError", resumable}}},
        {"retryNXProduct", {{"nxUninstallComplete", ""}}}},
       {"showUninstallPreferencesScreen:held", "uninstallNXProduct:held",
        "nxUninstallError:held", "retryNXProduct:held", "uninstallZEP:held",
        "showUninstallFinishScreen:held"}},
      {"update of a signed-in user: no state 36",
       2,
       W::kEventSignedIn,
       {{"showUpdateFinishScreen", "nxLaunchProduct"}},
       {},
       {"showUpdateAvailableScreen:held", "installNXUpdate:held",
        "showUpdateFinishScreen:held"}},
      {"update after a fresh sign-in: state 36 before the update check",
       2,
       W::kEventSignInNeeded,
       {{"showZULScreen", "signInComplete"}, {"showUpdateFinishScreen", "nxLaunchProduct"}},
       {},
       {"showZULScreen:held", "showUpdateAvailableScreen:free", "installNXUpdate:free",
        "showUpdateFinishScreen:free"}},
  };
  const std::set<std::string> watched = {"showZULScreen",
                                         "showPIIScreen",
                                         "showInstallOptionScreen",
                                         "installZEP",
                                         "zepInstallError",
                                         "installNXProduct",
                                         "showInstallFinishScreen",
                                         "showUninstallPreferencesScreen",
                                         "uninstallNXProduct",
                                         "nxUninstallError",
                                         "retryNXProduct",
                                         "uninstallZEP",
                                         "showUninstallFinishScreen",
                                         "showUpdateAvailableScreen",
                                         "installNXUpdate",
                                         "showUpdateFinishScreen"};
  for (Run& run : runs) {
    SCOPED_TRACE(run.what);
    WorkflowHarness harness(run.mode);
    ASSERT_TRUE(startup_testing::FillProductList(harness.metaData,
                                                 {startup_testing::TestProduct("VLNA")}));
    harness.config.setValue("showInstallOptions", "true");
    harness.config.setValue("skipLaunch", "true");
    harness.config.setValue("skipZepLaunch", "true");
    harness.script.results[HandlerId::kCheckSignedInUser] = {run.signedIn};
    harness.script.results[HandlerId::kCheckPIIConsent] = {W::kEventShowPII};
    for (const auto& [request, replies] : run.replies) harness.helper.script(request, replies);
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](const std::string& name) {
      if (!watched.contains(name)) return;
      const std::string entry = name + (OwnLocksHeld() ? ":held" : ":free");
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(entry);
    };
    harness.setRequestObserver(
        [&](const std::string& name, const std::string&) { note(name); });
    ViewReceiver answering = AnsweringView(harness, run.answers);
    harness.setView([&](const std::string& name, const std::string& data) {
      note(name);
      answering(name, data);
    });
    harness.makeManager();
    harness.start();
    harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
    ASSERT_TRUE(harness.waitFor(kView, "quit"));
    harness.destroyManager();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(run.seen, seen);
    EXPECT_EQ(0, harness.log.Count("given back"));
    EXPECT_FALSE(OwnLocksHeld());
  }
}

// The copy keeps the lock for the run's next operation only when the
// operation completed. After any other answer (an error, a cancel's, the
// copy's refusal) the copy lets it go while the run shows its screen: the
// run no longer counts the copy's hold as its own, and its next hold waits
// for the copy to let go and takes the lock.
TEST(WorkflowManagerLocksTest, AKeptLockStaysTheRunsOnlyAfterTheOperationCompleted) {
  struct Case {
    const char* answer;
    bool completed;
  };
  const Case cases[] = {
      {"zepInstallComplete", true},        {"nxInstallComplete", true},
      {"thirdPartyInstallComplete", true}, {"nxUninstallComplete", true},
      {"zepInstallError", false},          {"nxInstallError", false},
      {"thirdPartyInstallError", false},   {"nxUninstallError", false},
      {"nxCancelComplete", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    WorkflowHarness harness(4);
    // The answer is the test's own.
    harness.helper.script("installZEP", {});
    WorkflowManager& manager = harness.makeManager();
    ASSERT_EQ(W::kEventDefault, manager.stateAcquireLocks());
    ASSERT_EQ(W::kEventDefault, manager.stateReleaseLocks());
    std::unique_ptr<velna::testing::ChildProcess> copy;
    ASSERT_NO_FATAL_FAILURE(StartLockWaiter(copy));
    manager.sendInstallingRequest("installZEP", "<messageData/>",
                                  W::LockAfterOperation::kKeepForNextOperation);
    ASSERT_TRUE(copy->WaitForOutput("held", 30000)) << copy->Wait(1000).err;
    std::string error;
    NXBSUtils::createErrorMessageData(error, 7, false, "", "");
    manager.handleMessage(c.answer, c.completed ? "" : error);
    if (c.completed) {
      EXPECT_TRUE(manager.holdInstallationLock());
      EXPECT_TRUE(manager.installationLockHandedOver());
      copy->Kill(SIGKILL);
      (void)copy->Wait(30000);
      continue;
    }
    LetGoWhileTheRunWaits(*copy, manager);
    EXPECT_FALSE(manager.installationLockHandedOver());
    EXPECT_TRUE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
    EXPECT_EQ(1, harness.log.Count("The last operation did not complete"));
  }
}

// State 36 takes the installation lock where an install follows at once
// (install, suite, VAD install); the uninstall comes there after its work,
// and the update run checks for an update and may wait on its screens
// first, so neither takes it there. A finish screen gives back what the run
// holds itself.
TEST(WorkflowManagerLocksTest, StateThirtySixTakesTheLockOnlyWhereTheOperationFollows) {
  for (int mode : {0, 1, 2, 4, 5}) {
    SCOPED_TRACE(mode);
    WorkflowHarness harness(mode);
    WorkflowManager& manager = harness.makeManager();
    ASSERT_EQ(W::kEventDefault, manager.stateAcquireLocks());
    ASSERT_EQ(W::kEventDefault, manager.stateReleaseLocks());
    EXPECT_FALSE(OwnLocksHeld());
    EXPECT_EQ(mode != 1 && mode != 2,
              VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
    // The operation's state takes it (again).
    EXPECT_TRUE(manager.holdInstallationLock());
    EXPECT_TRUE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
    manager.letInstallationLockGo();
    EXPECT_FALSE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
  }
}

}  // namespace
}  // namespace velna::workflow_testing
