// The run loop and the tables of every mode, walked with scripted handlers,
// a view that answers at the workflow's level and a scripted helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "startup/testsupport/product_list_testutil.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using startup_testing::FillProductList;
using startup_testing::TestProduct;
using H = HandlerId;
using W = WorkflowManager;

// The tests read back what the run sent through these two channels: waitFor, names and routed take
// one of them to tell the view's messages from the helper's.
constexpr int kView = MessageGateway::kChannelView;
constexpr int kHelper = MessageGateway::kChannelOtherProcess;

// True as soon as one of the two locks is held, so an EXPECT_FALSE shows that both are free, while
// an EXPECT_TRUE shows only that at least one is taken. The installation lock is not part of the
// answer; tests that care about it ask for kZepInstallationLockId themselves.
bool MachineLocksHeld() {
  return VORERaruz::SystemLevelMutex::IsLocked(W::kBootstrapperLockId) ||
         VORERaruz::NativeLock::IsLocked(W::kLBSLockId, 1, VORERaruz::kLockTypeTemporary,
                                         nullptr, false);
}

// Starts the run: the view's answers, the manager, "UILoaded".
void Start(WorkflowHarness& harness, ViewReceiver view) {
  // The order matters: the view and the manager have to exist before messages flow, and the run
  // blocks in waitForRunStart until "UILoaded" signals it. Whatever a test scripts has to be in
  // the harness before this call, because from here on the run reads it on its own thread.
  harness.setView(std::move(view));
  harness.makeManager();
  harness.start();
  harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
}

// A case lists only what differs from a smooth run; an empty map leaves the usual behavior of the
// scripted side in place.
struct RunCase {
  const char* what;
  int mode;
  std::map<std::string, std::string> config;
  // Results are used up in order, and after the last one the handler is back to its usual result.
  // Two repeats scripted for state 1, for example, give three runs of it: two repeated, and a
  // third that moves on.
  std::map<HandlerId, std::deque<int>> results;
  // Keyed by the request the view receives. An empty answer leaves that screen unanswered, so a
  // test can post its own answer later.
  std::map<std::string, std::string> viewAnswers;
  // Keyed by the request to the helper. An empty list of replies keeps the helper silent, which
  // holds the workflow in the state that waits for it.
  std::map<std::string, ScriptedHelper::Replies> helperReplies;
  // The expected state numbers, repeats included. A list can stop before 42 although the run does
  // send "quit": after a cancel or a failure run() calls stateQuit itself, outside the table, so
  // state 42 is not walked.
  std::vector<int> states;
};

// Runs one case to "quit" and returns the harness for more checks.
std::unique_ptr<WorkflowHarness> RunToQuit(const RunCase& c) {
  auto harness = std::make_unique<WorkflowHarness>(c.mode);
  // The suite gets an unselected product between two selected ones, so that a cursor that stops at
  // it or installs it shows up in the states and in the count of installs.
  if (c.mode == 4) {
    TestProduct skipped("QRTZ");
    skipped.isSelected = "false";
    EXPECT_TRUE(FillProductList(harness->metaData,
                                {TestProduct("VLNA"), skipped, TestProduct("KELP")}));
  } else {
    // One product is the least that works: outside mode 6 setUpProductCursor throws on an empty
    // list before the first state runs. Mode 6 does not look at the list there.
    EXPECT_TRUE(FillProductList(harness->metaData, {TestProduct("VLNA")}));
  }
  for (const auto& [key, value] : c.config) harness->config.setValue(key, value);
  harness->script.results = c.results;
  for (const auto& [request, replies] : c.helperReplies)
    harness->helper.script(request, replies);
  Start(*harness, AnsweringView(*harness, c.viewAnswers));
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not compile
  // in a function that returns one.
  EXPECT_TRUE(harness->waitFor(kView, "quit")) << c.what;
  // "quit" can reach the view while run() still has locks to release, since state 42 is walked
  // before releaseMachineLocks. Destroying the manager ends the run first, so callers see final
  // locks and records.
  harness->destroyManager();
  return harness;
}

// Walks the tables of modes 0, 1, 2, 4, 5 and 6 from state 0 and compares the whole path. A change
// to an edge in the tables has to be matched by the lists here.
TEST(WorkflowManagerRunTest, EachModeWalksItsTable) {
  // The two flags act on different edges after the install in state 22. With neither the path is
  // 22, 33, 34, 42; with skipZepLaunch alone it is 22, 34, 42; with both it is 22, 29, where the
  // user's answer decides about the launch.
  const std::map<std::string, std::string> skipBoth = {{"skipZepLaunch", "true"},
                                                       {"skipLaunch", "true"}};
  // Each scripted result picks one edge. A network check that returns 65 goes from 4 straight to
  // 37, past the sign-in (10, 13), the flags (19) and the notice (14, 15). In the update cases
  // state 1 comes right after 0 when the information is skipped, and otherwise only after the
  // answer in 39. The expired package returns 1 from state 25, which has no edge for it, so the
  // walk stops there.
  const RunCase cases[] = {
      {"install, signed in, notice shown",
       0,
       {},
       {},
       {},
       {},
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"install without launches ends on the finish screen",
       0,
       skipBoth,
       {},
       {},
       {},
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 29}},
      {"install, finish screen launches the product",
       0,
       skipBoth,
       {},
       {{"showInstallFinishScreen", "nxLaunchProduct"}},
       {},
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 29, 34, 42}},
      {"install without the desktop application's launch",
       0,
       {{"skipZepLaunch", "true"}},
       {},
       {},
       {},
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 34, 42}},
      {"install offline skips sign-in",
       0,
       {},
       {{H::kCheckNetwork, {65}}},
       {},
       {},
       {0, 1, 5, 3, 4, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"install, failed sign-in goes to the options",
       0,
       {},
       {{H::kCheckSignedInUser, {W::kEventSignInNeeded}}},
       {},
       {},
       {0, 1, 5, 3, 4, 10, 13, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"install, signed in on the sign-in screen, notice to show",
       0,
       {{"showInstallOptions", "true"}},
       {{H::kCheckSignedInUser, {W::kEventSignInNeeded}},
        {H::kCheckPIIConsent, {W::kEventShowPII}}},
       {{"showZULScreen", "signInComplete"}},
       {},
       {0, 1, 5, 3, 4, 10, 13, 19, 14, 15, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"VAD install",
       5,
       {},
       {},
       {},
       {},
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {"uninstall", 1, {}, {}, {}, {}, {0, 1, 5, 3, 10, 16, 38, 27, 28, 31}},
      {"uninstall ending through its last edges",
       1,
       {},
       {},
       {{"showUninstallFinishScreen", "keepUninstallPreferencesClicked"}},
       {},
       {0, 1, 5, 3, 10, 16, 38, 27, 28, 31, 36, 42}},
      {"update with its information: the helper first, elevated after the answer",
       2,
       {},
       {},
       {},
       {},
       {0, 2, 5, 3, 4, 10, 19, 11, 39, 1, 16, 24, 33, 30}},
      {"update without information",
       2,
       {{"skipUpdateInfo", "true"}, {"skipZepLaunch", "true"}},
       {},
       {{"showUpdateAvailableScreen", ""}},
       {},
       {0, 1, 5, 3, 4, 10, 19, 11, 39, 16, 24, 30}},
      {"update that signs in first",
       2,
       {},
       {{H::kCheckSignedInUser, {W::kEventSignInNeeded}}},
       {{"showZULScreen", "signInComplete"}},
       {},
       {0, 2, 5, 3, 4, 10, 13, 36, 18, 19, 11, 39, 1, 16, 24, 33, 30}},
      {"update finish screen launches the product",
       2,
       {},
       {},
       {{"showUpdateFinishScreen", "nxLaunchProduct"}},
       {},
       {0, 2, 5, 3, 4, 10, 19, 11, 39, 1, 16, 24, 33, 30, 34, 42}},
      {"no update available",
       2,
       {},
       {},
       {},
       {{"getAvailableUpdate", {{"noUpdateAvailable", ""}}}},
       {0, 2, 5, 3, 4, 10, 19, 11, 40}},
      {"suite: the selected products, then the finish screen",
       4,
       {},
       {},
       {},
       {},
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 21, 23, 22, 23, 22, 23, 33, 29}},
      {"suite without the desktop application's launch",
       4,
       {{"skipZepLaunch", "true"}},
       {},
       {{"showSuiteInstallFinishScreen", "nxLaunchProduct"}},
       {},
       {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 21, 23, 22, 23, 22, 23, 29, 34, 42}},
      {"package download", 6, {}, {}, {}, {}, {0, 3, 4, 18, 25, 37, 16, 41, 26, 32}},
      {"package download of an expired package",
       6,
       {},
       {{H::kCheckPackageExpiry, {1}}},
       {},
       {},
       {0, 3, 4, 18, 25}},
  };
  for (const RunCase& c : cases) {
    // Without the trace a failure would show two lists of numbers and not which of the cases they
    // belong to.
    SCOPED_TRACE(c.what);
    auto harness = RunToQuit(c);
    EXPECT_EQ(c.states, harness->statesRun());
    EXPECT_FALSE(MachineLocksHeld());
    // Every run ends by telling both sides.
    auto helperNames = harness->names(kHelper);
    // The check is an EXPECT so that the remaining cases still run, and the condition below it is
    // needed because back() on an empty vector is undefined.
    EXPECT_FALSE(helperNames.empty());
    if (!helperNames.empty()) {
      EXPECT_EQ("quit", helperNames.back());
    }
  }
}

TEST(WorkflowManagerRunTest, TheSuiteInstallsEachSelectedProductOnce) {
  // The expected states stay empty since RunToQuit does not compare them; this test looks at the
  // helper's requests and at the product list.
  RunCase c{"suite", 4, {}, {}, {}, {}, {}};
  auto harness = RunToQuit(c);
  int installs = 0;
  for (const std::string& name : harness->names(kHelper))
    installs += name == "installNXProduct";
  // Two of the three products that RunToQuit fills in for mode 4 are selected: the first and the
  // last.
  EXPECT_EQ(2, installs);
  auto product = harness->metaData.productsBegin();
  EXPECT_TRUE((*product)->completed);
  // The iterator moves before it is read, so these lines look at the second and then the third
  // product in list order.
  EXPECT_FALSE((*++product)->completed) << "not selected";
  EXPECT_TRUE((*++product)->completed);
}

TEST(WorkflowManagerRunTest, ARepeatedAnswerForAProductMovesTheCursorOnce) {
  WorkflowHarness harness(4);
  ASSERT_TRUE(FillProductList(harness.metaData,
                              {TestProduct("VLNA"), TestProduct("QRTZ"), TestProduct("KELP")}));
  // The helper says the first product is complete twice: the repeat comes
  // while the first one is still being handled, before the workflow moves.
  ViewReceiver answering = AnsweringView(harness);
  // Limits the repeat to the first product. It is set before the post, because handling the
  // repeated answer may report full progress again and come back into this receiver.
  bool repeated = false;
  Start(harness, [&](const std::string& name, const std::string& data) {
    // The report of full progress marks the moment when the first answer is being handled. Both
    // answers then name the same finished product, and finishedProduct_ holds a single pointer
    // that applyCursorAdvance takes out once, so the cursor moves by one.
    if (name == "updateProgress" &&
        data.find("<progress>100</progress>") != std::string::npos && !repeated) {
      repeated = true;
      harness.post(MessageGateway::kChannelWorkflow, "nxInstallComplete");
    }
    answering(name, data);
  });
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  harness.destroyManager();
  // Makes sure that the repeat was sent at all; without it the counts below would also hold for a
  // plain run.
  EXPECT_TRUE(repeated);
  auto helper = harness.names(kHelper);
  // A cursor that moved twice after the first product would pass over the second, leaving two
  // installs and one product not completed.
  EXPECT_EQ(3, std::count(helper.begin(), helper.end(), "installNXProduct"));
  for (auto product = harness.metaData.productsBegin();
       product != harness.metaData.productsEnd(); ++product) {
    EXPECT_TRUE((*product)->completed) << (*product)->sapCode;
  }
}

TEST(WorkflowManagerRunTest, ResultFifteenRunsTheStateAgain) {
  RunCase c{"repeat",
            0,
            {{"skipZepLaunch", "true"}, {"skipLaunch", "true"}},
            {{H::kLaunchElevated, {W::kEventRepeat, W::kEventRepeat}}},
            {},
            {},
            {}};
  auto harness = RunToQuit(c);
  std::vector<int> states = harness->statesRun();
  // The comparison below reads the first five elements, so a shorter walk has to stop the test
  // here.
  ASSERT_GE(states.size(), 5u);
  // State 1 runs three times: both scripted repeats send walkStates back to the top without an
  // event for the machine, and the third run's default result leads to 5.
  EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 5}),
            std::vector<int>(states.begin(), states.begin() + 5));
}

TEST(WorkflowManagerRunTest, AResultWithoutAnEdgeShowsTheGenericErrorAndEnds) {
  // Both answers have to end the run. They differ in the messages: a cancel also brings up the
  // quitting screen, a retry does not.
  for (const char* answer : {"cancelClicked", "retryClicked"}) {
    SCOPED_TRACE(answer);
    // State 3 has only a default edge in the table of mode 0, so a result of 5 leads nowhere and
    // the run fails in that state.
    RunCase c{"no edge", 0, {}, {{H::kReadProxyCredentials, {5}}}, {{"genericError", answer}},
              {},        {}};
    auto harness = RunToQuit(c);
    EXPECT_EQ((std::vector<int>{0, 1, 5, 3}), harness->statesRun());
    auto view = harness->routed(kView);
    ASSERT_GE(view.size(), 2u);
    // Counts back from the end of the view's messages. After a retry the last two are
    // "genericError" and "quit", so the error is at size - 2. After a cancel "showQuittingScreen"
    // stands between them; the comparison then counts as 1 and the index is size - 3.
    EXPECT_EQ("genericError",
              view[view.size() - 2 - (std::string(answer) == "cancelClicked")].name);
    EXPECT_NE(std::string::npos,
              view[view.size() - 2 - (std::string(answer) == "cancelClicked")].data.find(
                  "<errorCode>1</errorCode>"));
    EXPECT_EQ("quit", view.back().name);
    // The locks that state 5 took are given back whatever the answer.
    EXPECT_FALSE(MachineLocksHeld());
  }
}

// The generic error's screen waits as every screen of the run does: a run
// that failed between state 5 and state 36 holds the bootstrapper and LBS
// locks under it and gives them back once the user has answered; one that
// failed after state 36 holds none. The installation lock goes before the
// screen either way: the run does no more work.
TEST(WorkflowManagerRunTest, TheGenericErrorScreenKeepsTheMachineLocksUntilItIsAnswered) {
  struct Case {
    HandlerId failing;
    bool heldUnderScreen;
  };
  // The two handlers lie on either side of the release: the proxy credentials are read in state 3,
  // after the locks are taken in 5 and before 36, and the credentials are stored in state 18,
  // right after 36.
  for (const Case c :
       {Case{H::kReadProxyCredentials, true}, Case{H::kStoreCredentials, false}}) {
    SCOPED_TRACE(static_cast<int>(c.failing));
    WorkflowHarness harness(0);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
    harness.script.results[c.failing] = {5};  // no edge
    ViewReceiver answering = AnsweringView(harness, {{"genericError", "cancelClicked"}});
    int shown = 0;
    bool held = false;
    bool installationHeld = false;
    // The locks are sampled inside the receiver, before the answer goes out, because the run is
    // still waiting for the screen then. Sampled after "quit", they would be free in both cases.
    Start(harness, [&](const std::string& name, const std::string& data) {
      if (name == "genericError") {
        ++shown;
        held = MachineLocksHeld();
        installationHeld = VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId);
      }
      answering(name, data);
    });
    ASSERT_TRUE(harness.waitFor(kView, "quit"));
    harness.destroyManager();
    // Shows that the receiver did see the error; otherwise the false that the flags start with
    // could pass for a result.
    EXPECT_EQ(1, shown);
    EXPECT_EQ(c.heldUnderScreen, held);
    EXPECT_FALSE(installationHeld);
    EXPECT_FALSE(MachineLocksHeld());
  }
}

// The product list is left empty on purpose. setUpProductCursor throws before the machine gets its
// start state, so the error is shown although no state has run.
TEST(WorkflowManagerRunTest, AnEmptyProductListIsAnError) {
  WorkflowHarness harness(0);
  Start(harness, AnsweringView(harness));
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  EXPECT_EQ((std::vector<std::string>{"genericError", "showQuittingScreen", "quit"}),
            harness.names(kView));
  EXPECT_TRUE(harness.statesRun().empty());
}

TEST(WorkflowManagerRunTest, CancelDuringAHelperWaitReleasesTheLocksAndQuitsBothSides) {
  WorkflowHarness harness(0);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  // With no reply to the install the run stays in state 22, which gives the cancel a wait to
  // interrupt.
  harness.helper.script("installNXProduct", {});
  Start(harness, AnsweringView(harness));
  ASSERT_TRUE(harness.waitFor(kHelper, "installNXProduct"));
  // Checked before the cancel, so that the matching check at the end shows a release and not a
  // lock that was never taken.
  EXPECT_TRUE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));

  harness.post(MessageGateway::kChannelWorkflow, "cancelClicked");
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  harness.destroyManager();
  EXPECT_FALSE(MachineLocksHeld());
  EXPECT_FALSE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
  auto helper = harness.names(kHelper);
  ASSERT_GE(helper.size(), 2u);
  // The helper has to be told to stop its work before it is told to quit, so the order of the last
  // two requests counts.
  EXPECT_EQ("cancelNXProduct", helper[helper.size() - 2]);
  EXPECT_EQ("quit", helper.back());
  auto view = harness.names(kView);
  auto quitting = std::find(view.begin(), view.end(), "showQuittingScreen");
  EXPECT_NE(view.end(), quitting);
  EXPECT_EQ("quit", view.back());
  // Both the cancel and the end of the run lead towards quitting, yet the view may be told only
  // once.
  EXPECT_EQ(1, std::count(view.begin(), view.end(), "quit"));
  // The walk stops in the state that was cancelled: walkStates drops its result, and the quit
  // comes from run() and not through state 42.
  EXPECT_EQ(22, harness.statesRun().back());
}

TEST(WorkflowManagerRunTest, ALateAnswerNeverWakesALaterWait) {
  WorkflowHarness harness(0);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  // Both launches are skipped so that the finish screen, state 29, follows the install directly
  // and is the next wait a stale answer could disturb.
  harness.config.setValue("skipZepLaunch", "true");
  harness.config.setValue("skipLaunch", "true");
  harness.helper.script("installNXProduct", {});
  Start(harness, AnsweringView(harness, {{"showInstallFinishScreen", ""}}));
  ASSERT_TRUE(harness.waitFor(kHelper, "installNXProduct"));
  // An answer to a screen long gone, then the helper's.
  harness.post(MessageGateway::kChannelWorkflow, "installOptionsContinueClicked");
  harness.post(MessageGateway::kChannelWorkflow, "nxInstallComplete");
  ASSERT_TRUE(harness.waitFor(kView, "showInstallFinishScreen"));
  // A check that something does not happen: it gives a leftover answer time to end the finish
  // screen before the right one is posted.
  EXPECT_FALSE(harness.waitFor(kView, "quit", 2)) << "the finish screen waits for its answer";
  harness.post(MessageGateway::kChannelWorkflow, "nxLaunchProduct");
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  harness.destroyManager();
  // The last state is 42, so the one before it shows which edge the finish screen took. 34 means
  // that the posted answer was the one that counted.
  EXPECT_EQ(34, harness.statesRun()[harness.statesRun().size() - 2]);
}

// A suite is used because only its table has state 21, the check for conflicting processes.
TEST(WorkflowManagerRunTest, RetryWakesTheWaitOfTheState) {
  // The conflicting-process check waits for the helper, who does not answer.
  WorkflowHarness harness(4);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  harness.helper.script("checkConflictingProcess", {});
  Start(harness, AnsweringView(harness));
  ASSERT_TRUE(harness.waitFor(kHelper, "checkConflictingProcess"));
  harness.post(MessageGateway::kChannelWorkflow, "retryClicked");
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  harness.destroyManager();
  auto states = harness.statesRun();
  // No edge of the suite's table leads back into state 21 once it is left, so the second run can
  // come only from the repeat result.
  EXPECT_EQ(2, std::count(states.begin(), states.end(), W::kStateCheckConflictingProcesses));
}

// Here a retry does not wake the waiting state, unlike in the conflicting-process check: the
// helper is asked again with "retryNXProduct" and state 22 keeps waiting for the same answer.
TEST(WorkflowManagerRunTest, RetryOfAHelperStepAsksTheHelperAgain) {
  WorkflowHarness harness(0);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  harness.helper.script("installNXProduct", {});
  Start(harness, AnsweringView(harness));
  ASSERT_TRUE(harness.waitFor(kHelper, "installNXProduct"));
  harness.post(MessageGateway::kChannelWorkflow, "retryClicked");
  ASSERT_TRUE(harness.waitFor(kHelper, "retryNXProduct"));
  // Nobody was woken: the install still waits for its answer.
  EXPECT_EQ(W::kStateInstallProduct, harness.manager->currentState());
  harness.post(MessageGateway::kChannelWorkflow, "nxInstallComplete");
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  harness.destroyManager();
  std::vector<std::string> operations = harness.script.operations;
  // One entry means that the proxy details were added to the driver XML for the install request
  // only, and that the retry did not prepare it again.
  EXPECT_EQ((std::vector<std::string>{"addProxyDetailsToDriverXml"}), operations);
}

TEST(WorkflowManagerRunTest, ProxyCredentialsOfTheAlertRunTheNetworkCheckAgain) {
  WorkflowHarness harness(0);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  // Scripted for one run only, so the second network check gives its usual result and takes the
  // online edge to 10.
  harness.script.results[H::kCheckNetwork] = {190};
  // The alert is left unanswered because the test posts the answer itself, with the credentials as
  // its data.
  Start(harness, AnsweringView(harness, {{"showProxyAlert", ""}}));
  ASSERT_TRUE(harness.waitFor(kView, "showProxyAlert"));
  harness.post(MessageGateway::kChannelWorkflow, "proxyAlertLoginButtonClicked",
               "<messageData><userName>vela</userName><password>s3cret</password>"
               "<rememberMe>true</rememberMe></messageData>");
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  harness.destroyManager();
  auto states = harness.statesRun();
  // State 4 appears twice: once for the check that raised the alert and once for the check with
  // the new credentials.
  EXPECT_EQ((std::vector<int>{0, 1, 5, 3, 4, 4, 10}),
            std::vector<int>(states.begin(), states.begin() + 7));
  EXPECT_EQ("vela", harness.config.getValue("proxyUserName"));
  EXPECT_EQ("s3cret", harness.config.getValue("proxyPassword"));
}

TEST(WorkflowManagerRunTest, DestroyingAWaitingManagerStopsItsRun) {
  // Covers the two places where a run can be waiting. Without "UILoaded" it is still in
  // waitForRunStart and has no table yet; with it, the run sits in state 17, between the states
  // that take the machine locks (5) and release them (36).
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded);
    WorkflowHarness harness(0);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
    // The desktop application's install, under the locks, never ends.
    harness.helper.script("installZEP", {});
    harness.setView(AnsweringView(harness));
    harness.makeManager();
    harness.start();
    if (loaded) {
      harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
      ASSERT_TRUE(harness.waitFor(kHelper, "installZEP"));
      EXPECT_TRUE(MachineLocksHeld());
    }
    harness.destroyManager();
    EXPECT_FALSE(MachineLocksHeld());
    auto view = harness.names(kView);
    // A run that is being stopped returns before stateQuit, so the view must not hear "quit" from
    // it.
    EXPECT_EQ(view.end(), std::find(view.begin(), view.end(), "quit"));
  }
}

}  // namespace
}  // namespace velna::workflow_testing

namespace velna::workflow_testing {
namespace {

// The same runs with the helper behind the named pipes: its answers reach
// the workflow on the channel's listener thread.
TEST(WorkflowManagerOverPipesTest, RunsWithTheHelperAcrossTheChannel) {
  struct Case {
    int mode;
    std::vector<int> states;
  };
  const Case cases[] = {
      {0, {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 22, 33, 34, 42}},
      {4, {0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18, 20, 21, 23, 22, 23, 22, 23, 33, 29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WorkflowHarness harness(c.mode);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA"), TestProduct("KELP")}));
    // The helper has to be connected before the run starts, as the states send it requests as soon
    // as they are reached.
    ASSERT_TRUE(harness.connectHelperOverPipes());
    Start(harness, AnsweringView(harness));
    ASSERT_TRUE(harness.waitFor(kView, "quit"));
    harness.destroyManager();
    EXPECT_EQ(c.states, harness.statesRun());
    EXPECT_FALSE(MachineLocksHeld());
    // The helper's answers came back through the channel as channel 1.
    auto workflow = harness.names(MessageGateway::kChannelWorkflow);
    EXPECT_NE(workflow.end(), std::find(workflow.begin(), workflow.end(), "nxInstallComplete"));
    auto helper = harness.names(kHelper);
    EXPECT_EQ("quit", helper.back());
  }
}

TEST(WorkflowManagerOverPipesTest, CancelDuringTheHelpersWorkEndsBothSides) {
  WorkflowHarness harness(0);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  harness.helper.script("installNXProduct", {});
  ASSERT_TRUE(harness.connectHelperOverPipes());
  Start(harness, AnsweringView(harness));
  ASSERT_TRUE(harness.waitFor(kHelper, "installNXProduct"));
  harness.post(MessageGateway::kChannelWorkflow, "cancelClicked");
  ASSERT_TRUE(harness.waitFor(kView, "quit"));
  // The helper's answer to the cancel came over the channel.
  ASSERT_TRUE(harness.waitFor(MessageGateway::kChannelWorkflow, "nxCancelComplete"));
  harness.destroyManager();
  EXPECT_FALSE(MachineLocksHeld());
  EXPECT_EQ("quit", harness.names(kHelper).back());
}

}  // namespace
}  // namespace velna::workflow_testing
