// The machine-wide locks of the workflow against real semaphores that
// another process holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "testing/child_process.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using W = WorkflowManager;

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

bool OwnLocksHeld() {
  return VORERaruz::SystemLevelMutex::IsLocked(W::kBootstrapperLockId) ||
         VORERaruz::NativeLock::IsLocked(W::kLBSLockId, 1, VORERaruz::kLockTypeTemporary,
                                         nullptr, false);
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

TEST(WorkflowManagerLocksTest, ASecondRunOnTheMachineIsTurnedAway) {
  WorkflowHarness harness(0);
  WorkflowManager& first = harness.makeManager();
  ASSERT_EQ(W::kEventDefault, first.stateAcquireLocks());
  WorkflowManager second(&harness.config, 0, &harness.gateway, nullptr, &harness.metaData);
  EXPECT_EQ(W::kEventLockError, second.stateAcquireLocks());
  EXPECT_EQ(81, second.errorCode());
  (void)first.stateReleaseLocks();
  EXPECT_EQ(W::kEventDefault, second.stateAcquireLocks());
}

}  // namespace
}  // namespace velna::workflow_testing
