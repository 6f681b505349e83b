/*
 * Checks on which thread run() executes and that destroying a workflow waits for it. One test
 * workflow holds run() on an event until the test releases it; the other sleeps, then sets a flag
 * owned by the test. Both join the worker in their own destructors, while their members still
 * exist.
 */
#include "workflows/frame/work_flow_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threading/event_utils.h"
#include "testing/util_log_recorder.h"

namespace {

// A workflow whose run() waits for a release event.
class WaitingWorkflow : public WorkFlowBase {
 public:
  WaitingWorkflow() : WorkFlowBase(nullptr), release_(VORERaruz::EventUtils::CreateEvnt()) {}
  ~WaitingWorkflow() override {
    // The worker may still be waiting on release_, so the event is destroyed only after the join.
    joinWorker();
    VORERaruz::EventUtils::DestroyEvent(release_);
  }
  void run() override {
    threadId = std::this_thread::get_id();
    started.store(true);
    VORERaruz::EventUtils::WaitforEvent(release_, 30000);
    finished.store(true);
  }
  void Release() { VORERaruz::EventUtils::SetEvnt(release_); }

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread::id threadId;

 private:
  ZIZI_Event_t release_;
};

TEST(WorkFlowBaseTest, SynchronousStartRunsOnTheCallingThread) {
  WaitingWorkflow workflow;
  // Set beforehand, because the synchronous run() blocks this very thread and nothing else could
  // release it.
  workflow.Release();
  workflow.StartWorkflow(false);
  EXPECT_TRUE(workflow.finished.load());
  EXPECT_EQ(workflow.threadId, std::this_thread::get_id());
}

TEST(WorkFlowBaseTest, SecondAsynchronousStartLogsAndThrowsWhileTheFirstRuns) {
  VORERaruz::testing::UtilLogRecorder log;
  WaitingWorkflow workflow;
  workflow.StartWorkflow(true);
  EXPECT_THROW(workflow.StartWorkflow(true), std::exception);
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    // Only the text around the parentheses is compared; what stands between them is left open.
    logged |= line.starts_with("40|WorkflowBase|StartWorkflow: thread (") &&
              line.ends_with(") is already running");
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(workflow.finished.load());
  // Must come before the scope ends, since the destructor joins a worker that waits for this
  // event.
  workflow.Release();
}

// Sets an outside flag at the end of run(), after a pause, so that only a
// destructor that joins sees it set.
class SlowWorkflow : public WorkFlowBase {
 public:
  explicit SlowWorkflow(std::atomic<bool>* done) : WorkFlowBase(nullptr), done_(done) {}
  ~SlowWorkflow() override { joinWorker(); }
  void run() override {
    // Without the pause, run() could finish before the destructor even if nothing joined.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done_->store(true);
  }

 private:
  std::atomic<bool>* done_;
};

TEST(WorkFlowBaseTest, DestructionWaitsForRun) {
  std::atomic<bool> done{false};
  {
    SlowWorkflow workflow(&done);
    workflow.StartWorkflow(true);
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
