/*
 * Drives a ViewMediatorSilent with hand-written workflow messages and checks what an unattended
 * run makes of them: the answer it sends, its exit codes, its console text and its log. Answers
 * travel through MessageGateway to Record(), which parses them into the shared g_answers, and
 * tests read a copy through Answers(). That list outlives a single test, so SetUp() empties it,
 * and so do the loops that expect an exact number of answers. The signal tests put run() on a
 * second thread, which has to receive "quit" before it is joined. The two analytics tests do
 * without the fixture and look at what reaches a test server.
 */
#include "ui/mediator/view_mediator_silent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "services/analytics/ets.h"
#include "services/testsupport/service_test_env_testutil.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/testsupport/product_list_testutil.h"
#include "testing/recording_logger.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"
#include "workflows/gateway/message_gateway.h"

namespace {

using velna::startup_testing::FillProductList;
using velna::startup_testing::TestProduct;

struct Answer {
  std::string name;
  std::string data;
};

// Guards g_answers. Both sit at namespace scope because Record() is a plain function without a
// context argument, so it cannot reach a fixture's members.
std::mutex g_mutex;
std::vector<Answer> g_answers;

// Keeps the answers sent on the workflow channel and ignores the other channels. An envelope that
// does not parse is still stored, with an empty name and data, so a malformed answer shows up in
// the counts instead of vanishing.
void Record(int channel, const std::string& envelope) {
  if (channel != MessageGateway::kChannelWorkflow) return;
  VORERaruz::XMLParser parser;
  Answer answer;
  if (parser.initWithXMLString(envelope)) {
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgName", answer.name);
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgData", answer.data);
  }
  // Taken after the parsing, so the lock covers just the append.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers.push_back(answer);
}

// Builds the data of an error message. The code goes in as given, which lets tests pass text that
// is no valid number, such as "12abc"; it must not hold characters that XML would need escaped.
std::string Error(const std::string& code) {
  return "<messageData><errorData><errorCode>" + code +
         "</errorCode><isResumable>false</isResumable></errorData></messageData>";
}

// Member order matters: list_ takes the address of config_, so config_ has to be declared first,
// and sandbox_ comes before them all so that it is destroyed last.
class ViewMediatorSilentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // Answers left by an earlier test would otherwise be counted in this one.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_answers.clear();
    }
    ASSERT_TRUE(gateway_.setCallback("", &Record));
    ASSERT_TRUE(FillProductList(list_, {TestProduct("VLNA", "1.0")}));
    console_ = std::tmpfile();
    ASSERT_NE(nullptr, console_);
  }
  // Mediators are locals of the test bodies, so they are gone by the time the console they were
  // given is closed.
  void TearDown() override { std::fclose(console_); }

  // Returns a copy made under the lock, so a caller can go through it while further answers
  // arrive.
  std::vector<Answer> Answers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_answers;
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  VORERaruz::testing::UtilLogRecorder log_;
  MessageGateway gateway_;
  ConfigXml config_;
  ESDMetaData list_{&config_};
  std::FILE* console_ = nullptr;
};

// One workflow message: the answer, the code reported and returned, and
// what the console shows between the first newline and the exit line.
TEST_F(ViewMediatorSilentTest, EachScreenGetsItsDefault) {
  // exitCode is expected from getExitCode() and in the printed exit line, processExitCode from
  // getProcessExitCode(). The two differ in three rows, for the codes 3010, 0 (reported by
  // nxLaunchError) and -5: the process code is 1 in each, so a failure reported with code 0 does
  // not end the process as a success.
  struct Case {
    std::string message;
    std::string data;
    std::string answer;  // empty: no answer
    int exitCode;
    int processExitCode;
    std::string printed;
  };
  // An error without a usable number counts as 1: no data, "abc" and also "12abc", which is not
  // read as 12. Code 130 counts as success and gives 0, but the answer depends on the message:
  // nxInstallError and nxUninstallError are skipped, while genericError is still answered with
  // cancelClicked.
  const Case cases[] = {
      {"setProxyCredentials", "", "", 0, 0, ""},
      {"showProxyAlert", "", "cancelClicked", 124, 124, ""},
      {"showPIIScreen", "", "piiContinueButtonClicked", 0, 0, ""},
      {"showMainScreen", "", "", 0, 0, ""},
      {"showInstallOptionScreen", "", "installOptionsContinueClicked", 0, 0, ""},
      {"showSuiteOptionsScreen", "", "suiteOptionsContinueClicked", 0, 0, ""},
      {"showDownloadOptionScreen", "", "downloadOptionsContinueClicked", 0, 0, ""},
      {"showPackageExpiredScreen", "", "cancelClicked", 132, 132, ""},
      {"updateProgress", "<messageData><progress>42</progress></messageData>", "", 0, 0,
       "\rProgress: 42%"},
      {"genericError", "", "cancelClicked", 1, 1, ""},
      {"genericError", Error("abc"), "cancelClicked", 1, 1, ""},
      {"launchSelfError", Error("12abc"), "cancelClicked", 1, 1, ""},
      {"zepInstallError", Error("81"), "cancelClicked", 81, 81, ""},
      {"downloadPackageError", Error("120"), "cancelClicked", 120, 120, ""},
      {"nxInstallError", Error("130"), "skipClicked", 0, 0, ""},
      {"nxUninstallError", Error("130"), "skipClicked", 0, 0, ""},
      {"genericError", Error("130"), "cancelClicked", 0, 0, ""},
      {"thirdPartyInstallError", Error("3010"), "cancelClicked", 3010, 1, ""},
      {"nxLaunchError", Error("0"), "cancelClicked", 0, 1, ""},
      {"nxCheckForUpdateError", Error("-5"), "cancelClicked", -5, 1, ""},
      {"showInstallFinishScreen", "", "cancelClicked", 0, 0, ""},
      {"showSuiteInstallFinishScreen", "", "cancelClicked", 0, 0, ""},
      {"showUpdateFinishScreen", "", "cancelClicked", 0, 0, ""},
      {"showDownloadFinishScreen", "", "cancelClicked", 0, 0, ""},
      {"showLaunchingProductScreen", "", "", 0, 0, ""},
      {"showQuittingScreen", "", "", 0, 0, ""},
      {"showUninstallFinishScreen", "", "cancelClicked", 0, 0, ""},
      {"showUninstallPreferencesScreen", "", "keepUninstallPreferencesClicked", 0, 0, ""},
      {"showCheckingUpdateScreen", "", "", 0, 0, "\rChecking for update...\n"},
      {"showNoNetworkScreen", "", "cancelClicked", 118, 118, ""},
      {"showNoUpdateAvailableScreen", "", "cancelClicked", 0, 0, "\rNo update is available\n"},
      {"showUpdateAvailableScreen", "", "updateNowClicked", 0, 0, "\rUpdate is available\n"},
      {"conflictingProcessRunning",
       "<messageData><errorData><conflictingProcesses><process>velna-studio</process>"
       "</conflictingProcesses></errorData></messageData>",
       "cancelClicked", 131, 131, ""},
      {"updateCodexVersion", "", "", 0, 0, ""},
      {"quit", "", "", 0, 0, "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.data);
    {
      // Each row expects either no answer or exactly one, so the previous row's answer has to go
      // first.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_answers.clear();
    }
    // Rows with the same message share a path; opening with "w" empties the file, so each row
    // reads its own output alone.
    const std::string path = sandbox_.Path("console-" + c.message);
    std::FILE* console = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, console);
    int exitCode = 0, processExitCode = 0;
    {
      // The inner scope ends the mediator before its console is closed and read. Both codes are
      // copied out first, since they are compared after it is gone.
      ViewMediatorSilent mediator(&gateway_, &config_, 0, nullptr, &list_, console);
      mediator.handleMessageFromGateway(c.message, c.data);
      exitCode = mediator.getExitCode();
      processExitCode = mediator.getProcessExitCode();
    }
    auto answers = Answers();
    if (c.answer.empty()) {
      EXPECT_TRUE(answers.empty());
    } else {
      // Must stop the test on a mismatch: the next line indexes the first answer.
      ASSERT_EQ(1u, answers.size());
      EXPECT_EQ(c.answer, answers[0].name);
    }
    EXPECT_EQ(c.exitCode, exitCode);
    EXPECT_EQ(c.processExitCode, processExitCode);
    // Closing flushes the buffered text; a read before this could miss some of it.
    std::fclose(console);
    // For the progress row this is a newline, "\rProgress: 42%", then "Exit Code: 0", ten spaces
    // and a newline. The line carries exitCode, so the 3010 row prints 3010 although its process
    // code is 1.
    EXPECT_EQ("\n" + c.printed + "Exit Code: " + std::to_string(c.exitCode) + "          \n",
              velna::testing::ReadFile(path));
  }
}

// A sign-in request gets the same answer with or without a URL in its data, and leaves the exit
// code at 0.
TEST_F(ViewMediatorSilentTest, EverySignInIsAnsweredAsCompletedWithoutADeviceToken) {
  ViewMediatorSilent mediator(&gateway_, &config_, 2, nullptr, &list_, console_);
  mediator.handleMessageFromGateway("showZULScreen",
                                    "<messageData><zulURL>u</zulURL></messageData>");
  mediator.handleMessageFromGateway("showZULScreen", "");
  const auto answers = Answers();
  ASSERT_EQ(2u, answers.size());
  for (const auto& answer : answers) {
    EXPECT_EQ("signInComplete", answer.name);
    VORERaruz::XMLParser data;
    ASSERT_TRUE(data.initWithXMLString(answer.data)) << answer.data;
    // The element is there, and empty.
    ASSERT_NE(nullptr, data.getNodeForXQuery("/messageData/deviceToken")) << answer.data;
    // The starting text tells an empty element apart from a query that wrote nothing: in the
    // second case the token would still be "untouched" and the check would fail.
    std::string token = "untouched";
    (void)data.stringValueForXQuery("/messageData/deviceToken", token);
    EXPECT_EQ("", token);
  }
  EXPECT_EQ(0, mediator.getExitCode());
}

// The comparison is exact and case-sensitive: "TRUE", "yes" and an empty value all keep the
// preferences, so that a loose value never deletes user data.
TEST_F(ViewMediatorSilentTest, UninstallPreferencesAreRemovedOnlyWhenAskedExactly) {
  for (const char* value : {"true", "TRUE", "yes", ""}) {
    SCOPED_TRACE(value);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_answers.clear();
    }
    // Set before the mediator is built, so the result does not depend on whether the value is read
    // at construction or when the screen message arrives.
    config_.setValue("deleteUserPreferences", value);
    ViewMediatorSilent mediator(&gateway_, &config_, 1, nullptr, &list_, console_);
    mediator.handleMessageFromGateway("showUninstallPreferencesScreen", "");
    ASSERT_EQ(1u, Answers().size());
    // Wrapped in std::string because comparing the bare pointers would not compare the text.
    EXPECT_EQ(std::string(value) == "true" ? "removeUninstallPreferencesClicked"
                                           : "keepUninstallPreferencesClicked",
              Answers()[0].name);
  }
}

// The proxy alert gives 124, then the missing network replaces it with 118. The unknown messages
// leave 118 alone, and the final 130, taken as success, brings the code back to 0: a later success
// also overrides an earlier failure.
TEST_F(ViewMediatorSilentTest, TheLastCodeWinsAndUnknownMessagesAreLogged) {
  ViewMediatorSilent mediator(&gateway_, &config_, 0, nullptr, &list_, console_);
  mediator.handleMessageFromGateway("showProxyAlert", "");
  mediator.handleMessageFromGateway("showNoNetworkScreen", "");
  EXPECT_EQ(118, mediator.getExitCode());
  mediator.handleMessageFromGateway("showSomethingElse", "<messageData/>");
  EXPECT_EQ(1, log_.Count("Unknown message received on message gateway. Message: "
                          "'showSomethingElse'"));
  // The catalog step's version is not among the silent view's messages: it
  // gets the warning of every unknown one, no answer, and the run goes on.
  const size_t answersBefore = Answers().size();
  mediator.handleMessageFromGateway(
      "updateCodexVersion",
      "<messageData><updatedCodexVersion>1.1</updatedCodexVersion>"
      "</messageData>");
  // Matches the level, the component and the whole data, so this warning is not confused with the
  // one for 'showSomethingElse' above.
  EXPECT_EQ(1, log_.Count("40|ViewMediatorSilent|Unknown message received on message "
                          "gateway. Message: 'updateCodexVersion' MessageData: '<messageData>"
                          "<updatedCodexVersion>1.1</updatedCodexVersion></messageData>'"));
  EXPECT_EQ(answersBefore, Answers().size());
  EXPECT_EQ(118, mediator.getExitCode());
  mediator.handleMessageFromGateway("nxInstallError", Error("130"));
  EXPECT_EQ(1, log_.Count("Considering Error 130 as success."));
  EXPECT_EQ(0, mediator.getExitCode());
}

// After a signal the run ends with 99 when the cancel stopped the work,
// whatever the cancel brought about (a screen of a step it broke off, the
// copy's own answer to the signal); work that went on past what the cancel
// could stop and failed (a removal, an update's records, a third-party
// installer that runs to its end) ends the run with its failure's code, as
// without the signal.
TEST_F(ViewMediatorSilentTest, AfterASignalOnlyTheWorkThatFailedChangesTheCancelledCode) {
  struct Case {
    const char* message;
    std::string data;
    // Also selects the log check below: a code other than the cancelled one means that the failure
    // was taken over and must have been logged once.
    int exitCode;
  } cases[] = {
      {"showNoNetworkScreen", "", ViewMediatorBase::kExitCodeCancelled},
      {"nxInstallError", Error("99"), ViewMediatorBase::kExitCodeCancelled},
      {"zepInstallError", Error("81"), ViewMediatorBase::kExitCodeCancelled},
      {"nxUninstallError", Error("149"), 149},
      {"nxInstallError", Error("160"), 160},
      {"thirdPartyInstallError", Error("3"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.data);
    ViewMediatorSilent mediator(&gateway_, &config_, 0, nullptr, &list_, console_);
    // Nothing waits for run() to have begun, so the signal may arrive before or after its start;
    // the result has to be the same.
    std::thread run([&] { mediator.run(); });
    mediator.cancelForSignal(SIGTERM);
    mediator.handleMessageFromGateway(c.message, c.data);
    // The copy's answer to the signal may follow the failure.
    mediator.handleMessageFromGateway("nxInstallError", Error("99"));
    // Has to precede the join, which waits for run() to return.
    mediator.handleMessageFromGateway("quit", "");
    run.join();
    EXPECT_EQ(c.exitCode, mediator.getExitCode());
    EXPECT_EQ(c.exitCode == ViewMediatorBase::kExitCodeCancelled ? 0 : 1,
              log_.Count("The work went on after the cancel and failed"));
    // The counts are per row; without this, the line logged for 149 would be counted again for
    // 160.
    log_.Clear();
  }
}

// After a signal whose cancel the elevated copy answered as unfinished
// (its operation still ran), the run ends by what the records showed of its
// work, never as cancelled unless they show the product as it was, and the
// log says why; a failure that the work reported after the cancel still
// wins.
TEST_F(ViewMediatorSilentTest, AnUnfinishedCancelEndsTheRunByTheRecords) {
  struct Case {
    const char* recorded;
    const char* failure;  // an error of the work after the cancel, or none
    // An empty record is treated like "unknown" and gives 1. In the last row the failure's 149
    // wins over the 1 that "unknown" alone would give.
    int exitCode;
  } cases[] = {{"unknown", nullptr, 1},
               {"done", nullptr, 0},
               {"asBefore", nullptr, ViewMediatorBase::kExitCodeCancelled},
               {"", nullptr, 1},
               {"unknown", "149", 149}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recorded) + (c.failure ? " then a failure" : ""));
    ViewMediatorSilent mediator(&gateway_, &config_, 0, nullptr, &list_, console_);
    std::thread run([&] { mediator.run(); });
    mediator.cancelForSignal(SIGTERM);
    // Sent between the signal and the unfinished answer, so the mediator has to remember the
    // failure when the records arrive.
    if (c.failure != nullptr)
      mediator.handleMessageFromGateway("nxUninstallError", Error(c.failure));
    mediator.handleMessageFromGateway("cancelUnfinished",
                                      std::string("<messageData><recordedWork>") + c.recorded +
                                          "</recordedWork></messageData>");
    mediator.handleMessageFromGateway("quit", "");
    run.join();
    EXPECT_EQ(c.exitCode, mediator.getExitCode());
    EXPECT_EQ(c.exitCode, mediator.getProcessExitCode());
    // The line explains a code taken from the records, so it must be absent when the failure
    // decided the code.
    EXPECT_EQ(c.failure ? 0 : 1,
              log_.Count("The cancel did not end the operation, which went on: the run ends "
                         "with exit code " +
                         std::to_string(c.exitCode) + ", as the records show its work"));
    log_.Clear();
  }
}

// The icon exists only under version 1.0 at first. The available-update message moves the current
// product to 2.0, and after the finish message the same icon must be found under the 2.0 folder.
TEST_F(ViewMediatorSilentTest, AnUpdateKeepsTheIconFolderOfTheNewVersion) {
  ViewMediatorSilent mediator(&gateway_, &config_, 2, nullptr, &list_, console_);
  std::string shared;
  ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(23, shared));
  // WriteFile gets a path relative to the sandbox, so the root and the slash after it are cut off:
  // with a root of "/tmp/s" (6 characters), "/tmp/s/opt/x" becomes "opt/x" through substr(7).
  sandbox_.dir().WriteFile(shared.substr(sandbox_.root().size() + 1) +
                               "/Installer/Icons/VLNA_1.0_linux64/appIcon.png",
                           "icon");
  mediator.handleMessageFromGateway(
      "showUpdateAvailableScreen",
      "<DriverInfo><ProductInfo><CodexVersion>2.0</CodexVersion></ProductInfo></DriverInfo>");
  EXPECT_EQ("2.0", list_.currentProduct->codexVersion);
  mediator.handleMessageFromGateway("showUpdateFinishScreen", "");
  EXPECT_EQ("icon",
            velna::testing::ReadFile(shared + "/Installer/Icons/VLNA_2.0_linux64/appIcon.png"));
}

TEST_F(ViewMediatorSilentTest, TheResourcesFolderGoesWithTheMediator) {
  std::string resources;
  {
    ViewMediatorSilent mediator(&gateway_, &config_, 6, nullptr, &list_, console_);
    resources = ViewMediatorBase::getResourcesDirectoryInTemp();
    // Without this check the last expectation would also pass if the folder had never been
    // created.
    ASSERT_TRUE(VORERaruz::FileUtils::PathExists(resources));
  }
  EXPECT_FALSE(VORERaruz::FileUtils::PathExists(resources));
}

}  // namespace

namespace {

// Nobody sees the consent screen of a silent run: no event goes out after
// it. "quit" shuts the client down.
TEST(ViewMediatorSilentAnalyticsTest, TheConsentScreenStopsEventsAndQuitSendsTheRest) {
  velna::services_testing::ServiceTestEnvironment services;
  services.AcknowledgeEvents();
  MessageGateway gateway;
  ConfigXml config;
  ESDMetaData list(&config);
  ASSERT_TRUE(FillProductList(list, {TestProduct("VLNA")}));
  AnalyticsManager analytics(0, nullptr, &config, &list, nullptr);
  velna::testing::TempDir dir;
  std::FILE* console = std::fopen(dir.Path("console").c_str(), "w");
  ASSERT_NE(nullptr, console);
  {
    ViewMediatorSilent mediator(&gateway, &config, 0, &analytics, &list, console);
    ASSERT_TRUE(analytics.sendEvent(0));
    // The first event must have reached the server before the consent screen stops events;
    // otherwise the count of one below would depend on timing.
    ASSERT_TRUE(services.server().WaitForRequests(1, std::chrono::seconds(120)));
    mediator.handleMessageFromGateway("showPIIScreen", "");
    EXPECT_FALSE(analytics.sendEvent(10));
    mediator.handleMessageFromGateway("quit", "");
  }
  std::fclose(console);
  std::vector<std::string> posted;
  for (const auto& request : services.server().Requests()) {
    if (request.path == "/hsmessaging/rest") posted.push_back(request.body);
  }
  // Just the event sent before the consent screen was posted; the refused one left no request.
  ASSERT_EQ(1u, posted.size());
  EXPECT_NE(std::string::npos, posted[0].find("DOVOZ_INSTALL_START"));
  etsShutDown();
}

// A run that ended by itself waits for its events at "quit" (the whole
// drain); a signal meanwhile, which finds the run ending, still shortens
// that wait to the stopped run's drain.
TEST(ViewMediatorSilentAnalyticsTest, ASignalWhileTheEventsArePostedShortensTheWait) {
  velna::services_testing::ServiceTestEnvironment services;
  velna::testing::HttpResponse silent;
  // With no reply, the posts stay pending and "quit" has something to wait for.
  silent.faults.neverAnswer = true;
  services.server().SetRoute("/hsmessaging/rest", silent);
  MessageGateway gateway;
  ConfigXml config;
  ESDMetaData list(&config);
  ASSERT_TRUE(FillProductList(list, {TestProduct("VLNA")}));
  velna::testing::RecordingLogger events;
  AnalyticsManager analytics(0, &events, &config, &list, nullptr);
  velna::testing::TempDir dir;
  std::FILE* console = std::fopen(dir.Path("console").c_str(), "w");
  ASSERT_NE(nullptr, console);
  {
    ViewMediatorSilent mediator(&gateway, &config, 0, &analytics, &list, console);
    ASSERT_TRUE(analytics.sendEvent(0));
    ASSERT_TRUE(analytics.sendEvent(10));
    ASSERT_TRUE(services.server().WaitForRequests(1, std::chrono::seconds(120)));
    mediator.handleMessageFromGateway("showInstallFinishScreen", "");
    // Runs on its own thread because "quit" blocks while it waits for the events, and the signal
    // has to arrive during that wait.
    std::thread quit([&] { mediator.handleMessageFromGateway("quit", ""); });
    // Polls for the log line that marks the start of the wait, for at most 12000 times 10 ms, or
    // 120 s, the same bound as for the request above.
    for (int i = 0; i < 12000 && events.Count("Waiting for the async thread") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(1, events.Count("Waiting for the async thread"));
    // Measured from the signal, so the time already spent waiting does not count; the limit is
    // half the whole drain, 5 s.
    const auto signalled = std::chrono::steady_clock::now();
    mediator.cancelForSignal(SIGTERM);
    quit.join();
    // A guard only: the whole drain would take kShutDownDrain (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - signalled,
              AnalyticsManager::kShutDownDrain / 2);
    // The finish screen had already settled the run as a success, so the late signal must not turn
    // it into a cancelled one.
    EXPECT_EQ(0, mediator.getExitCode()) << "the run ends as it is";
  }
  std::fclose(console);
  // Shortening the wait gives up the unanswered events, and the log has to say so once, though two
  // were sent.
  EXPECT_EQ(1, events.Count("events were not sent before the shutdown deadline; dropped"));
  etsShutDown();
}

}  // namespace
