// A machine whose table of System V semaphore sets is full: no set can be
// made for the run's locks. The run stops in state 5 with a code of its own
// and a log that names the full table, not another installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "startup/testsupport/product_list_testutil.h"
#include "testing/child_process.h"
#include "testing/semaphore_set.h"
#include "testing/test_bytes.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using velna::testing::Occurrences;

constexpr int kView = MessageGateway::kChannelView;

// In an IPC namespace of its own whose table of sets is full: runs the
// harness's run of mode args[0] for VLNA until its "quit", and prints the
// states it ran, the data of its "zepInstallError" and its log.
VELNA_TEST_CHILD(RunWithAFullTable) {
  std::vector<int> fillers;
  std::string why;
  if (!velna::testing::EnterIpcNamespaceWithFullTable(8, fillers, why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kNoIpcNamespaceExitCode;
  }
  WorkflowHarness harness(std::stoi(args.at(0)));
  if (!startup_testing::FillProductList(harness.metaData,
                                        {startup_testing::TestProduct("VLNA")})) {
    return 2;
  }
  harness.setView(AnsweringView(harness));
  harness.makeManager();
  harness.start();
  harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
  if (!harness.waitFor(kView, "quit")) return 3;
  harness.destroyManager();
  std::printf("states=");
  for (int state : harness.statesRun()) std::printf("%d,", state);
  std::printf("\n");
  for (const Routed& message : harness.routed(kView)) {
    if (message.name == "zepInstallError") std::printf("error=%s\n", message.data.c_str());
  }
  for (const std::string& line : harness.log.Lines()) std::printf("log=%s\n", line.c_str());
  return 0;
}

// An install and an uninstall on a machine whose table of sets is full (a
// table of the test's own, in an IPC namespace nothing else shares): the
// bootstrapper lock cannot be made, the run goes from state 5 to the lock
// error (9) and shows it with 89, and its log names the full table and
// nothing held by another run.
TEST(WorkflowManagerLockTableTest, AFullTableOfSetsEndsTheRunWithItsOwnCode) {
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    const velna::testing::ChildResult result =
        velna::testing::RunChild("RunWithAFullTable", {mode});
    if (result.exitCode == velna::testing::kNoIpcNamespaceExitCode) GTEST_SKIP() << result.out;
    ASSERT_EQ(0, result.exitCode) << result.out << result.err;
    const std::string& out = result.out;
    EXPECT_NE(std::string::npos, out.find("states=0,1,5,9,\n")) << out;
    EXPECT_EQ(1, Occurrences(out, "error=")) << out;
    EXPECT_EQ(1, Occurrences(out, "<errorCode>89</errorCode>")) << out;
    EXPECT_EQ(1, Occurrences(out, "the machine's table of semaphore sets is full")) << out;
    EXPECT_EQ(1, Occurrences(out, "Failed to acquire Bootstrapper Lock")) << out;
    EXPECT_EQ(0, Occurrences(out, "is held by")) << out;
    EXPECT_EQ(0, Occurrences(out, "is going on")) << out;
  }
}

}  // namespace
}  // namespace velna::workflow_testing
