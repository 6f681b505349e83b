// Whole runs of the user's workflow, headless: the silent mediator answers
// on channel 0, a scripted helper on channel 2, scripted state handlers.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/ipc/system_level_mutex.h"
#include "startup/testsupport/product_list_testutil.h"
#include "testing/temp_dir.h"
#include "ui/mediator/view_mediator_silent.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace {

using velna::startup_testing::FillProductList;
using velna::startup_testing::TestProduct;
using velna::workflow_testing::ScriptedHelper;
using velna::workflow_testing::WorkflowHarness;
using H = HandlerId;
using W = WorkflowManager;

constexpr int kView = MessageGateway::kChannelView;
constexpr int kHelper = MessageGateway::kChannelOtherProcess;

// Puts the code where setExitCodeFromError looks for it, at /messageData/errorData/errorCode. With
// 113 the run ends with exit code 113, while 130 is turned into 0.
std::string ErrorReply(int code) {
  return "<messageData><errorData><errorCode>" + std::to_string(code) +
         "</errorCode><isResumable>true</isResumable></errorData></messageData>";
}

// One row of the table. Prepare consumes the mode, configuration, results and replies; the exit
// code and states are expectations that only the table test compares. Rows are filled by position,
// so the order of the fields matters.
struct SilentCase {
  const char* what;
  int mode;
  std::map<std::string, std::string> config;
  std::map<HandlerId, std::deque<int>> results;
  // Keyed by the request sent to the helper. Each reply pairs a message name with its body, as
  // "installNXProduct" is answered by "nxInstallError" with ErrorReply(113).
  std::map<std::string, ScriptedHelper::Replies> helperReplies;
  int exitCode;
  std::vector<int> states;
};

// The codes start at -1, which no row expects, so a run that stops before the mediator exists
// cannot pass for a success.
struct Outcome {
  int exitCode = -1;
  int processExitCode = -1;
  std::string console;
  std::vector<int> states;
  std::vector<std::string> helper;
};

// Runs the workflow with the silent mediator as the start-up does: the
// workflow on its thread, the mediator's run on this one until "quit".
Outcome RunSilently(WorkflowHarness& harness, int mode) {
  Outcome outcome;
  const std::string path = harness.sandbox.Path("console.txt");
  std::FILE* console = std::fopen(path.c_str(), "w");
  if (console == nullptr) {
    ADD_FAILURE() << "no console file";
    return outcome;
  }
  {
    // The inner scope matters: the mediator's destructor prints the exit line, so it must run
    // before the console is closed and read back. The analytics manager may be null because the
    // handlers test it before use.
    auto mediator = std::make_unique<ViewMediatorSilent>(
        &harness.gateway, &harness.config, mode, nullptr, &harness.metaData, console);
    mediator->setApplicationFolders(harness.sandbox.Path("media/Install.app"),
                                    harness.sandbox.Path("media"));
    // Set before the workflow starts, so that its first messages find a view. The lambda holds the
    // mediator by reference and must not be called once the mediator is gone.
    harness.setView([&](const std::string& name, const std::string& data) {
      mediator->handleMessageFromGateway(name, data);
    });
    harness.makeManager();
    harness.start();
    std::thread view([&] { mediator->run(); });
    if (!harness.waitFor(kView, "quit", 120)) {
      ADD_FAILURE() << "the run did not end";
      // run() waits for the quit event without a limit. Sending "quit" by hand sets that event, so
      // the join below returns and the test fails instead of hanging.
      mediator->handleMessageFromGateway("quit", "");
    }
    view.join();
    // The manager goes while the mediator still lives, because its messages reach the mediator
    // through the view lambda. The exit codes are read after that, when run() has returned.
    harness.destroyManager();
    outcome.exitCode = mediator->getExitCode();
    outcome.processExitCode = mediator->getProcessExitCode();
  }
  std::fclose(console);
  outcome.console = velna::testing::ReadFile(path);
  outcome.states = harness.statesRun();
  outcome.helper = harness.names(kHelper);
  return outcome;
}

// Must be called before RunSilently, which starts the workflow on this data. Mode 4, the suite,
// gets two products and the other modes one.
void Prepare(WorkflowHarness& harness, const SilentCase& c) {
  if (c.mode == 4) {
    EXPECT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA"), TestProduct("KELP")}));
  } else {
    EXPECT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  }
  for (const auto& [key, value] : c.config) harness.config.setValue(key, value);
  harness.script.results = c.results;
  for (const auto& [request, replies] : c.helperReplies)
    harness.helper.script(request, replies);
}

// The state lists are compared whole, in order and with repeats, so a state added to a workflow
// changes the rows that pass through it. For example, skipUpdateInfo makes the update go from 39
// straight to 16, where the plain update passes through 1 in between.
TEST(SilentRunTest, EveryModeRunsToItsExitCode) {
  // The codes can be traced through handleMessageFromGateway: a network result of 190 ends with
  // 124, the code set for showProxyAlert, and 65 ends with 118, set for showNoNetworkScreen.
  // Product error 113 is answered with "cancelClicked" and the states stop at 22, while 130 is
  // answered with "skipClicked" and they go on to 29.
  const SilentCase cases[] = {
      {"install",
       0,
       {{"showInstallOptions", "true"}},
       {},
       {},
       0,
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"install without a signed-in user goes on without one",
       0,
       {},
       {{H::kCheckSignedInUser, {W::kEventSignInNeeded}}},
       {},
       0,
       {0, 1, 5, 3, 4, 10, 13, 19, 14, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"install with the notice to show",
       0,
       {},
       {{H::kCheckPIIConsent, {W::kEventShowPII}}},
       {},
       0,
       {0, 1, 5, 3, 4, 10, 19, 14, 15, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"install error",
       0,
       {},
       {},
       {{"installNXProduct", {{"nxInstallError", ErrorReply(113)}}}},
       113,
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22}},
      {"a product error 130 skips the product",
       0,
       {{"skipZepLaunch", "true"}, {"skipLaunch", "true"}},
       {},
       {{"installNXProduct", {{"nxInstallError", ErrorReply(130)}}}},
       0,
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 29}},
      {"proxy credentials needed",
       0,
       {},
       {{H::kCheckNetwork, {190}}},
       {},
       124,
       {0, 1, 5, 3, 4}},
      {"VAD install without network",
       5,
       {},
       {{H::kCheckNetwork, {65}}},
       {},
       118,
       {0, 1, 5, 3, 4}},
      {"VAD install",
       5,
       {},
       {},
       {},
       0,
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"uninstall",
       1,
       {{"deleteUserPreferences", "true"}},
       {},
       {},
       0,
       {0, 1, 5, 3, 10, 16, 38, 27, 28, 31}},
      {"update", 2, {}, {}, {}, 0, {0, 2, 5, 3, 4, 10, 19, 11, 39, 1, 16, 24, 33, 30}},
      {"update without its information",
       2,
       {{"skipUpdateInfo", "true"}},
       {},
       {},
       0,
       {0, 1, 5, 3, 4, 10, 19, 11, 39, 16, 24, 33, 30}},
      {"update when there is none",
       2,
       {},
       {},
       {{"getAvailableUpdate", {{"noUpdateAvailable", ""}}}},
       0,
       {0, 2, 5, 3, 4, 10, 19, 11, 40}},
      {"update without a signed-in user: the sign-in completes without a token",
       2,
       {},
       {{H::kCheckSignedInUser, {W::kEventSignInNeeded}}},
       {},
       0,
       {0, 2, 5, 3, 4, 10, 13, 36, 18, 19, 11, 39, 1, 16, 24, 33, 30}},
      {"suite", 4, {{"showInstallOptions", "true"}}, {}, {}, 0, {0,  1,  5,  3,  4,  10, 19, 14,
                                                                 37, 16, 17, 36, 18, 20, 21, 23,
                                                                 22, 23, 22, 23, 33, 29}},
      {"suite while a conflicting program runs",
       4,
       {},
       {},
       {{"checkConflictingProcess",
         {{"conflictingProcessRunning",
           "<messageData><errorData><conflictingProcesses><process>kelp</process>"
           "</conflictingProcesses></errorData></messageData>"}}}},
       131,
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 21}},
      {"package download", 6, {}, {}, {}, 0, {0, 3, 4, 18, 25, 37, 16, 41, 26, 32}},
      {"expired package", 6, {}, {{H::kCheckPackageExpiry, {1}}}, {}, 132, {0, 3, 4, 18, 25}},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness for each row keeps configuration, scripted results and recorded messages from
    // leaking into the next.
    WorkflowHarness harness(c.mode);
    Prepare(harness, c);
    Outcome outcome = RunSilently(harness, c.mode);
    EXPECT_EQ(c.exitCode, outcome.exitCode);
    EXPECT_EQ(c.exitCode, outcome.processExitCode);
    EXPECT_EQ(c.states, outcome.states);
    // Stops the test before back() is called on an empty list, and before front() on an empty
    // console if the console file could not be opened.
    ASSERT_FALSE(outcome.helper.empty());
    // Cancelled and failed runs must also dismiss the helper, with "quit" as the last message it
    // gets.
    EXPECT_EQ("quit", outcome.helper.back());
    // The console starts with a newline and ends with the exit line, which
    // overwrites the last progress line.
    const std::string exitLine = "\rExit Code: " + std::to_string(c.exitCode) + "          \n";
    EXPECT_EQ('\n', outcome.console.front());
    // The carriage return comes from the "quit" handler and the rest from the destructor.
    // "Progress: 100%" takes 14 columns and "Exit Code: 0" only 12, so the ten trailing spaces
    // blank out what would remain.
    EXPECT_TRUE(outcome.console.ends_with(exitLine)) << outcome.console;
  }
}

TEST(SilentRunTest, ProgressAndUpdateLinesReachTheConsole) {
  WorkflowHarness harness(2);
  // The expected code and states are placeholders here, since Prepare does not read them.
  SilentCase c{"update", 2, {}, {}, {}, 0, {}};
  Prepare(harness, c);
  Outcome outcome = RunSilently(harness, 2);
  EXPECT_NE(std::string::npos, outcome.console.find("\rChecking for update...\n"));
  EXPECT_NE(std::string::npos, outcome.console.find("\rUpdate is available\n"));
  // The version check below depends on showUpdateAvailableScreen having been handled, as that is
  // where takeUpdateCodexVersion is called.
  EXPECT_NE(std::string::npos, outcome.console.find("\rProgress: 100%")) << outcome.console;
  // The update's version is the product's from now on.
  EXPECT_EQ("2.0", harness.metaData.currentProduct->codexVersion);
}

TEST(SilentRunTest, AnotherRunningInstallerEndsWithItsCode) {
  WorkflowHarness harness(0);
  SilentCase c{"locked", 0, {}, {}, {}, 0, {}};
  Prepare(harness, c);
  // Takes the workflow's own lock id and stays in scope for the whole run, so the workflow finds
  // the lock held.
  VORERaruz::SystemLevelMutex other(W::kBootstrapperLockId);
  ASSERT_TRUE(other.acquireLock());
  Outcome outcome = RunSilently(harness, 0);
  EXPECT_EQ(81, outcome.exitCode);
  // The run turns from state 5 to 9 and ends there, where an ordinary install goes on to 3.
  EXPECT_EQ((std::vector<int>{0, 1, 5, 9}), outcome.states);
}

TEST(SilentRunTest, AnUninstallRemovesTheProductIconFolder) {
  WorkflowHarness harness(1);
  SilentCase c{"uninstall", 1, {}, {}, {}, 0, {}};
  Prepare(harness, c);
  std::string shared;
  ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(23, shared));
  // The name is product code, version and platform joined by "_", and must match the product that
  // Prepare fills in, or the run would leave this folder alone.
  const std::string icons = shared + "/Installer/Icons/VLNA_1.0_linux64";
  // WriteFile is given a path relative to the sandbox, so the root and the slash after it are cut
  // off. This relies on the shared folder lying below the sandbox root.
  harness.sandbox.dir().WriteFile(
      icons.substr(harness.sandbox.root().size() + 1) + "/appIcon.png", "icon");
  Outcome outcome = RunSilently(harness, 1);
  EXPECT_EQ(0, outcome.exitCode);
  // Checked only after RunSilently has returned, when the manager and the mediator are both gone
  // and no cleanup of theirs is still to come.
  EXPECT_FALSE(VORERaruz::FileUtils::PathExists(icons));
}

}  // namespace
