// The helper workflow in this process, against the real stand-in
// install-manager library loaded from the sandbox root; its messages to the
// user's process are recorded at the gateway.
#include "workflows/helper/work_flow_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "foundation/system/process_utils.h"
#include "foundation/system/termination_signals.h"
#include "standins/install_manager/nxim_cdn_testutil.h"
#include "startup/config/config_xml.h"
#include "testing/child_process.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_code_signer.h"
#include "testing/util_log_recorder.h"
#include "workflows/frame/installation_lock.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

using helper_testing::DriverXml;
using helper_testing::MessageData;

constexpr const char* kLaunch = "#!/bin/sh\nexit 0\n";

// The document of an uninstall of the test's product as the start-up builds
// it.
constexpr const char* kUninstallData =
    "<messageData><driverXMLData><DriverInfo><ProductInfo><SapCode>VDRW</SapCode>"
    "<Platform>linux-64</Platform><CodexVersion>24.1.0</CodexVersion></ProductInfo>"
    "</DriverInfo></driverXMLData></messageData>";

class WorkFlowHelperTest : public ::testing::Test {
 protected:
  WorkFlowHelperTest() {
    media_ = sandbox_.Path("media");
    payload_ = media_ + "/products/payload";
    helper_testing::MakeProductPackage(payload_, "VDRW", kLaunch);
    config_.setValue(ConfigXml::kEsdSourcePath, media_);
    (void)gateway_.setCallback("", &helper_testing::MessageRecorder::Router);
    helper_testing::InstallNXIM(sandbox_.root(), VELNA_NXIM_LIBRARY, Signer());
    Script("");
  }

  // A fresh helper; the bounds are short so that the tests of the bounds
  // stay short, and generous where a loaded machine needs time.
  WorkFlowHelper& Helper(long long cancelWait = 60'000, long long quitCancel = 500) {
    WorkFlowHelperTimings timings;
    timings.cancelWaitMillis = cancelWait;
    timings.quitCancelMillis = quitCancel;
    timings.quitJoinMillis = 60'000;
    timings.waitSliceMillis = 20;
    helper_.reset();
    helper_ = std::make_unique<WorkFlowHelper>(&config_, 3, &gateway_, timings);
    return *helper_;
  }

  std::function<void(const std::string&)> Signer() const {
    return [this](const std::string& path) { signer_.Sign(path); };
  }

  void Script(const std::string& body, const std::string& attributes = "") {
    helper_testing::WriteNXIMScript(sandbox_.root(), "<NXIMScript journal=\"" + Journal() +
                                                         "\" " + attributes + ">" + body +
                                                         "</NXIMScript>");
  }
  std::string Journal() const { return sandbox_.Path("journal"); }
  std::vector<std::string> JournalLines() const {
    return helper_testing::JournalLines(Journal());
  }

  std::string InstallData(const std::string& version = "24.1.0") const {
    return MessageData({{"driverXMLData", DriverXml("VDRW", version, payload_)},
                        {"installLocation", sandbox_.Path("apps")},
                        {"installLanguage", "en_US"}});
  }
  std::string Installed() const { return sandbox_.Path("apps/Photo Suite"); }

  int InstallStatus(const std::string& version) const {
    NXRUVDBHelper database(0, true);
    return static_cast<int>(
        database.getProductInstallStatus("VDRW", version, "linux-64", true));
  }

  // A helper running a paced install, once the install reports progress.
  WorkFlowHelper& StartPacedInstall(const std::string& operationScript,
                                    long long cancelWait = 60'000) {
    Script(operationScript);
    WorkFlowHelper& helper = Helper(cancelWait);
    helper.handleMessage("installNXProduct", InstallData());
    EXPECT_TRUE(recorder_.waitFor("nxInstallProgress"));
    return helper;
  }

  // Waits until the library's journal holds a line with `text`.
  bool WaitForJournal(const std::string& text) const {
    for (int i = 0; i < 3000; ++i) {
      for (const std::string& line : JournalLines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the installation lock is `locked` (the helper lets it go
  // right after its answer).
  static bool WaitUntilInstallationLock(bool locked) {
    for (int i = 0; i < 3000; ++i) {
      if (VORERaruz::SystemLevelMutex::IsLocked(workflow_locks::kInstallationLockId) ==
          locked) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Installs the product and waits for its completion.
  void InstallProduct() {
    helper_->handleMessage("installNXProduct", InstallData());
    ASSERT_TRUE(recorder_.waitFor("nxInstallComplete"));
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TestCodeSigner signer_{sandbox_.root()};
  ConfigXml config_;
  helper_testing::MessageRecorder recorder_{MessageGateway::kChannelOtherProcess};
  MessageGateway gateway_;
  std::string media_;
  std::string payload_;
  std::unique_ptr<WorkFlowHelper> helper_;
};

TEST_F(WorkFlowHelperTest, InstallsTheProductThroughTheLibraryAndReportsItsProgress) {
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxInstallComplete"));
  EXPECT_EQ(std::vector<std::string>{"nxInstallComplete"}, recorder_.replies());
  EXPECT_GE(recorder_.count("nxInstallProgress"), 2);
  EXPECT_FALSE(recorder_.value("nxInstallProgress", "/messageData/progressPercentage").empty());
  EXPECT_FALSE(recorder_.value("nxInstallProgress", "/messageData/installPhase").empty());
  EXPECT_EQ("product data\n", velna::testing::ReadFile(Installed() + "/data/readme.txt"));
  EXPECT_EQ(1, InstallStatus("24.1.0"));
  // The library was loaded from a private copy, which is gone again, and
  // was unloaded after the operation.
  EXPECT_FALSE(helper.isNXIMLoaded());
  for (const std::string& name : velna::testing::FolderEntries(sandbox_.Path("tmp"))) {
    EXPECT_EQ(std::string::npos, name.find("VelnaVerified-")) << name;
  }
}

// The request records the library receives, operation by operation.
TEST_F(WorkFlowHelperTest, TheLibraryReceivesTheRequestFieldsOfEachOperation) {
  WorkFlowHelper& helper = Helper();
  const std::string driver = DriverXml("VDRW", "24.1.0", payload_);
  const std::string update = DriverXml("VDRW", "24.2.0", payload_);
  const std::string start1 =
      "qvim_startWorkflowWithMode|1|callback|(null)|(null)|(null)|(null)|zero";
  const std::string start4 =
      "qvim_startWorkflowWithMode|4|callback|(null)|(null)|(null)|(null)|zero";
  const std::string end1 = "qvim_endWorkflow|1|(no request)";
  const std::string end4 = "qvim_endWorkflow|4|(no request)";
  const std::string conflicts =
      "<ConflictingProcesses><ConflictingProcess><ProcessName>no-such-program-velna"
      "</ProcessName></ConflictingProcess></ConflictingProcesses>";
  struct Row {
    const char* name;
    const char* action;
    std::string data;
    const char* reply;
    std::vector<std::string> journal;
  } rows[] = {
      {"install",
       "installNXProduct",
       InstallData(),
       "nxInstallComplete",
       {start1,
        "qvim_UserAction|1|callback|" + driver + "|" + sandbox_.Path("apps") +
            "|install|en_US|zero",
        end1}},
      {"install without folder and language, VAD mode",
       "installNXProduct",
       MessageData({{"driverXMLData", driver}, {"vadMode", "true"}}),
       "nxInstallComplete",
       {start4, "qvim_UserAction|4|callback|" + driver + "|(null)|install|(null)|zero", end4}},
      {"update",
       "installNXUpdate",
       MessageData({{"driverXMLData", update}}),
       "nxInstallComplete",
       {start4, "qvim_UserAction|4|callback|" + update + "|(null)|update|(null)|zero", end4}},
      {"update check",
       "getAvailableUpdate",
       "<messageData><driverXMLData>" + update +
           "</driverXMLData><installLanguage>de_DE</installLanguage></messageData>",
       "noUpdateAvailable",
       {start4,
        "qvim_GetInformation|4|callback|" + update +
            "|(null)|isProductUpdateEnabled|de_DE|zero",
        "qvim_UserAction|4|callback|" + update + "|(null)|checkForUpdate|de_DE|zero",
        "qvim_GetInformation|4|callback|" + update + "|(null)|getAvailableUpdates|de_DE|zero",
        end4}},
      {"conflicting processes",
       "checkConflictingProcess",
       conflicts,
       "conflictingProcessNotRunning",
       {start1,
        "qvim_GetInformation|1|callback|" + conflicts +
            "|(null)|checkConflictingProcess|(null)|zero",
        end1}},
      {"launch",
       "launchNXProduct",
       MessageData({{"driverXMLData", update}}),
       "nxLaunchComplete",
       {"qvim_startWorkflow|0|callback|(null)|(null)|(null)|(null)|zero",
        "qvim_UserAction|0|callback|" + update + "|(null)|launchApp|(null)|zero",
        "qvim_endWorkflow|0|(no request)"}},
      {"uninstall",
       "uninstallNXProduct",
       "<messageData><driverXMLData>" + update + "</driverXMLData></messageData>",
       "nxUninstallComplete",
       {start1, "qvim_UserAction|1|callback|" + update + "|(null)|uninstall|(null)|zero",
        end1}},
  };
  size_t seen = 0;
  int replies = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = recorder_.count(row.reply);
    helper.handleMessage(row.action, row.data);
    ASSERT_TRUE(recorder_.waitFor(row.reply, before + 1))
        << recorder_.messages().back().name << " " << recorder_.messages().back().data;
    ++replies;
    ASSERT_EQ(replies, static_cast<int>(recorder_.replies().size()));
    // The operation thread ends right after its reply.
    ASSERT_TRUE(helper_testing::WaitUntil([&] { return !helper.isNXIMLoaded(); }));
    std::vector<std::string> lines = JournalLines();
    ASSERT_GE(lines.size(), seen);
    EXPECT_EQ(row.journal, std::vector<std::string>(lines.begin() + seen, lines.end()));
    seen = lines.size();
  }
  EXPECT_EQ(3, InstallStatus("24.1.0"));
  EXPECT_EQ(3, InstallStatus("24.2.0"));
}

TEST_F(WorkFlowHelperTest, ALibraryErrorReachesTheUserAndARetryFinishesTheInstall) {
  Script(
      "<operation name=\"install\" steps=\"3\" failAt=\"2\" failCode=\"8003\" "
      "failDetail=\"E42\" failLink=\"https://help.velna.test/E42\" "
      "failParams=\"&lt;p&gt;disk&lt;/p&gt;\" failResumable=\"true\"/>");
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxInstallError"));
  EXPECT_EQ("8003", recorder_.value("nxInstallError", "/messageData/errorData/errorCode"));
  EXPECT_EQ("true", recorder_.value("nxInstallError", "/messageData/errorData/isResumable"));
  EXPECT_EQ("https://help.velna.test/E42",
            recorder_.value("nxInstallError", "/messageData/errorData/moreInfoLink"));
  EXPECT_EQ("<p>disk</p>",
            recorder_.value("nxInstallError", "/messageData/errorData/errorDetail"));
  helper.handleMessage("retryNXProduct",
                       MessageData({{"driverXMLData", "<DriverInfo></DriverInfo>"}}));
  ASSERT_TRUE(recorder_.waitFor("nxInstallComplete"));
  EXPECT_EQ((std::vector<std::string>{"nxInstallError", "nxInstallComplete"}),
            recorder_.replies());
  EXPECT_EQ(1, InstallStatus("24.1.0"));
}

// The user's process may answer an error at once: its retry can reach the
// library before the library's error report has returned, and still counts.
TEST_F(WorkFlowHelperTest, ARetryThatArrivesWhileTheErrorIsBeingReportedIsNotLost) {
  Script(
      "<operation name=\"install\" steps=\"3\" failAt=\"2\" failCode=\"8003\" "
      "failResumable=\"true\"/>");
  WorkFlowHelper& helper = Helper();
  auto retried = [this] {
    for (const std::string& line : JournalLines()) {
      if (line.find("|retryv2|") != std::string::npos) return true;
    }
    return false;
  };
  // The error report, on the library's thread, returns only once the
  // library holds the retry.
  recorder_.setObserver([&](const helper_testing::Message& message) {
    if (message.name != "nxInstallError") return;
    helper.handleMessage("retryNXProduct",
                         MessageData({{"driverXMLData", "<DriverInfo></DriverInfo>"}}));
    EXPECT_TRUE(helper_testing::WaitUntil(retried));
  });
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxInstallComplete"));
  helper_.reset();
  recorder_.setObserver(nullptr);
  EXPECT_EQ((std::vector<std::string>{"nxInstallError", "nxInstallComplete"}),
            recorder_.replies());
  EXPECT_EQ(1, InstallStatus("24.1.0"));
}

TEST_F(WorkFlowHelperTest, TheCommandLineDocumentOfAnUninstallRemovesTheProduct) {
  WorkFlowHelper& helper = Helper();
  InstallProduct();
  ASSERT_EQ(1, InstallStatus("24.1.0"));
  // An uninstall started from the command line names its product in the
  // document that the start-up builds, whose code element is "SapCode".
  helper.handleMessage("uninstallNXProduct", kUninstallData);
  ASSERT_TRUE(recorder_.waitFor("nxUninstallComplete"));
  EXPECT_EQ(0, recorder_.count("nxUninstallError"));
  EXPECT_FALSE(std::filesystem::exists(Installed()));
  EXPECT_NE(1, InstallStatus("24.1.0"));
}

TEST_F(WorkFlowHelperTest, AnErrorThatIsNotRetriedIsTheOnlyAnswer) {
  // An uninstall of a product that is not installed fails in the library;
  // the user cancels: the uninstall is never reported as done.
  WorkFlowHelper& helper = Helper();
  const std::string data = "<messageData><driverXMLData>" + DriverXml("VDRW", "9.9", payload_) +
                           "</driverXMLData></messageData>";
  helper.handleMessage("uninstallNXProduct", data);
  ASSERT_TRUE(recorder_.waitFor("nxUninstallError"));
  EXPECT_EQ("8106", recorder_.value("nxUninstallError", "/messageData/errorData/errorCode"));
  helper.handleMessage("cancelNXProduct", data);
  ASSERT_TRUE(recorder_.waitFor("nxCancelComplete"));
  helper_.reset();
  EXPECT_EQ((std::vector<std::string>{"nxUninstallError", "nxCancelComplete"}),
            recorder_.replies());
}

TEST_F(WorkFlowHelperTest, FailuresOfTheLibraryCallsBecomeErrorReplies) {
  struct Row {
    const char* name;
    std::string script;
    std::string attributes;
    const char* code;
    bool workflowEnded;
  } rows[] = {
      {"start refused", "", "startResult=\"7\"", "7", false},
      {"action refused", "<operation name=\"install\" actionResult=\"-12\"/>", "", "-12", true},
      {"library error code 0", "<operation name=\"install\" failAt=\"1\" failCode=\"0\"/>", "",
       "1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(Journal());
    Script(row.script, row.attributes);
    helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
    WorkFlowHelper& helper = Helper();
    helper.handleMessage("installNXProduct", InstallData());
    ASSERT_TRUE(recorder.waitFor("nxInstallError"));
    EXPECT_EQ(row.code, recorder.value("nxInstallError", "/messageData/errorData/errorCode"));
    if (row.workflowEnded) {
      // A refused user action still ends the library's workflow.
      ASSERT_TRUE(helper_testing::WaitUntil([&] { return !helper.isNXIMLoaded(); }));
      EXPECT_EQ("qvim_endWorkflow|1|(no request)", JournalLines().back());
    }
    helper.handleMessage("cancelNXProduct", "");
    ASSERT_TRUE(recorder.waitFor("nxCancelComplete"));
    helper_.reset();
    EXPECT_EQ(0, recorder.count("nxInstallComplete"));
  }
}

TEST_F(WorkFlowHelperTest, ALibraryThatCannotBeTrustedOrLacksEntryPointsIsRefused) {
  struct Row {
    const char* name;
    const char* library;
    bool sign;
    const char* action;
    const char* reply;
    const char* code;
  } rows[] = {
      {"unsigned", VELNA_NXIM_LIBRARY, false, "installNXProduct", "nxInstallError", "501"},
      {"missing end of workflow", VELNA_NXIM_PARTIAL_LIBRARY, true, "installNXProduct",
       "nxInstallError", "1"},
      {"missing queries", VELNA_NXIM_PARTIAL_LIBRARY, true, "getAvailableUpdate",
       "nxCheckForUpdateError", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    helper_testing::InstallNXIM(
        sandbox_.root(), row.library,
        row.sign ? Signer() : std::function<void(const std::string&)>());
    std::filesystem::remove(Journal());
    helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
    WorkFlowHelper& helper = Helper();
    helper.handleMessage(row.action, InstallData());
    ASSERT_TRUE(recorder.waitFor(row.reply));
    EXPECT_EQ(row.code, recorder.value(row.reply, "/messageData/errorData/errorCode"));
    // Nothing was asked of the library.
    EXPECT_TRUE(JournalLines().empty());
    helper_.reset();
  }
}

TEST_F(WorkFlowHelperTest, CancelEndsTheRunningInstallWithoutACompletion) {
  // Paced far beyond any wait of a loaded machine; the cancel cuts it short.
  WorkFlowHelper& helper =
      StartPacedInstall("<operation name=\"install\" steps=\"4000\" stepMillis=\"25\"/>");
  helper.handleMessage("cancelNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxCancelComplete"));
  helper_.reset();
  EXPECT_EQ(std::vector<std::string>{"nxCancelComplete"}, recorder_.replies());
  EXPECT_EQ(3, InstallStatus("24.1.0"));
  EXPECT_FALSE(std::filesystem::exists(Installed()));
}

// A cancel that reaches the library once it has swapped the new tree in
// (or later) cannot stop the work: the library finishes it and says so, and
// the helper answers the completion before the cancel's answer.
TEST_F(WorkFlowHelperTest, ACancelAfterThePointOfNoReturnAnswersTheCompletionFirst) {
  int round = 0;
  for (const char* point : {"staged", "swapped"}) {
    SCOPED_TRACE(point);
    ++round;
    Script(std::string("<operation name=\"install\" pauseAt=\"") + point +
           "\" pauseMillis=\"1500\"/>");
    WorkFlowHelper& helper = Helper();
    helper.handleMessage("installNXProduct", InstallData());
    ASSERT_TRUE(WaitForJournal(std::string("pause|") + point));
    helper.handleMessage("cancelNXProduct", InstallData());
    ASSERT_TRUE(recorder_.waitFor("nxCancelComplete", round));
    helper_.reset();
    const std::vector<std::string> replies = recorder_.replies();
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"nxInstallComplete", "nxCancelComplete"}),
              std::vector<std::string>(replies.end() - 2, replies.end()));
    EXPECT_EQ(1, InstallStatus("24.1.0"));
    EXPECT_EQ("product data\n", velna::testing::ReadFile(Installed() + "/data/readme.txt"));
    // Removed again for the next round.
    Script("");
    Helper().handleMessage("uninstallNXProduct", kUninstallData);
    ASSERT_TRUE(recorder_.waitFor("nxUninstallComplete", round));
    helper_.reset();
    ASSERT_FALSE(std::filesystem::exists(Installed()));
  }
}

// A signal that reaches the copy cancels its product operation as the
// user's cancel does: work past its point of no return finishes, is
// recorded and answered with its completion; an operation it stopped is
// answered with the cancel's error (99). A cancel of the user's that comes
// after it is answered at once.
TEST_F(WorkFlowHelperTest, ASignalToTheCopyCancelsItsOperationAndAnswersIt) {
  struct Case {
    const char* name;
    const char* script;
    const char* reached;  // the journal line at which the signal comes
    const char* answer;
    bool installed;
  };
  const Case cases[] = {
      {"during the work", "<operation name=\"install\" steps=\"4000\" stepMillis=\"25\"/>",
       "|install|", "nxInstallError", false},
      {"with the tree swapped in",
       "<operation name=\"install\" pauseAt=\"swapped\" pauseMillis=\"1500\"/>",
       "pause|swapped", "nxInstallComplete", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    Script(c.script);
    WorkFlowHelper& helper = Helper();
    helper.handleMessage("installNXProduct", InstallData());
    ASSERT_TRUE(WaitForJournal(c.reached));
    // Returns once the operation has ended and is answered.
    helper.cancelForSignal(SIGTERM);
    EXPECT_EQ(1, recorder_.count(c.answer));
    if (!c.installed) {
      EXPECT_EQ("99", recorder_.value(c.answer, "/messageData/errorData/errorCode"));
    }
    helper.handleMessage("cancelNXProduct", InstallData());
    ASSERT_TRUE(recorder_.waitFor("nxCancelComplete", round));
    helper_.reset();
    EXPECT_EQ(c.installed, InstallStatus("24.1.0") == 1);
    EXPECT_EQ(c.installed, std::filesystem::exists(Installed() + "/data/readme.txt"));
    if (!c.installed) continue;
    Script("");
    Helper().handleMessage("uninstallNXProduct", kUninstallData);
    ASSERT_TRUE(recorder_.waitFor("nxUninstallComplete"));
    helper_.reset();
  }
}

// A signal to the copy while its work goes on past what the cancel can
// stop (an install's records after its swap), work that then fails (the
// install database cannot be written): the operation is answered by its
// failure (160), as without the signal, never by the signal's 99, and the
// log says what happened.
TEST_F(WorkFlowHelperTest, WorkThatWentOnAfterTheSignalAndFailedIsAnsweredByItsFailure) {
  const std::string release = sandbox_.Path("release");
  Script("<operation name=\"install\" pauseAt=\"swapped\" pauseUntil=\"" + release +
         "\" pauseMillis=\"600000\"/>");
  VORERaruz::testing::UtilLogRecorder log;
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(WaitForJournal("pause|swapped"));
  const std::string database = sandbox_.Path("var/lib/Velna/caps/nxruv.db");
  std::string why;
  if (!velna::testing::SetImmutable(database, true, why)) {
    std::ofstream(release) << "go\n";
    helper_.reset();
    GTEST_SKIP() << "the install database cannot be made read-only here: " << why;
  }
  // Returns once the operation has ended and is answered.
  std::thread signal([&] { helper.cancelForSignal(SIGTERM); });
  const bool cancelled = WaitForJournal("|cancel|");
  std::ofstream(release) << "go\n";
  signal.join();
  EXPECT_TRUE(velna::testing::SetImmutable(database, false, why)) << why;
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(1, recorder_.count("nxInstallError"));
  EXPECT_EQ("160", recorder_.value("nxInstallError", "/messageData/errorData/errorCode"));
  EXPECT_EQ(0, recorder_.count("nxInstallComplete"));
  EXPECT_EQ(1, log.Count("The operation went on after the signal's cancel and failed: its "
                         "error 160 is its answer"));
  EXPECT_EQ(0, log.Count("The signal stopped the operation before it changed anything"));
  helper_.reset();
}

// The installation lock is held for an operation and goes when it has
// ended, unless the request asked to keep it for the run's next one; the
// copy gives it back when it ends in any case.
TEST_F(WorkFlowHelperTest, TheInstallationLockGoesWithTheOperationUnlessTheRequestKeepsIt) {
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxInstallComplete"));
  EXPECT_TRUE(WaitUntilInstallationLock(false));

  const std::string kept =
      MessageData({{"driverXMLData", DriverXml("VDRW", "24.1.0", payload_)},
                   {"installLocation", sandbox_.Path("apps")},
                   {"installLanguage", "en_US"},
                   {"keepInstallationLock", "true"}});
  helper.handleMessage("installNXProduct", kept);
  ASSERT_TRUE(recorder_.waitFor("nxInstallComplete", 2));
  // The next action of the family starts once the install's action has
  // ended: then the lock is still held.
  helper.handleMessage("getAvailableUpdate", kUninstallData);
  ASSERT_TRUE(recorder_.waitForReplies(3));
  EXPECT_TRUE(VORERaruz::SystemLevelMutex::IsLocked(workflow_locks::kInstallationLockId));
  helper.handleMessage("quit", "");
  helper_.reset();
  EXPECT_FALSE(VORERaruz::SystemLevelMutex::IsLocked(workflow_locks::kInstallationLockId));
}

// A request that asks to keep the lock gets it kept only when its operation
// completed: a failed or cancelled one lets it go, for the run shows a
// screen then (or ends).
TEST_F(WorkFlowHelperTest, AKeptLockGoesWhenTheOperationDidNotComplete) {
  const std::string kept =
      MessageData({{"driverXMLData", DriverXml("VDRW", "24.1.0", payload_)},
                   {"installLocation", sandbox_.Path("apps")},
                   {"installLanguage", "en_US"},
                   {"keepInstallationLock", "true"}});
  struct Case {
    const char* what;
    const char* script;
    const char* extra;
    bool cancel;
    const char* answer;
  };
  const Case cases[] = {
      {"refused by the library", "", "startResult=\"5\"", false, "nxInstallError"},
      {"cancelled", "<operation name=\"install\" steps=\"4000\" stepMillis=\"25\"/>", "", true,
       "nxCancelComplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.script, c.extra);
    WorkFlowHelper& helper = Helper();
    helper.handleMessage("installNXProduct", kept);
    if (c.cancel) {
      ASSERT_TRUE(recorder_.waitFor("nxInstallProgress"));
      helper.handleMessage("cancelNXProduct", kept);
    }
    ASSERT_TRUE(recorder_.waitFor(c.answer));
    EXPECT_TRUE(WaitUntilInstallationLock(false));
    EXPECT_EQ(0, recorder_.count("nxInstallComplete"));
    helper_.reset();
  }
}

TEST_F(WorkFlowHelperTest, CancelAnswersAtOnceWhenNothingRunsOrTheOperationFailed) {
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("cancelNXProduct", "");
  ASSERT_TRUE(recorder_.waitFor("nxCancelComplete"));
  Script("", "startResult=\"5\"");
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxInstallError"));
  helper.handleMessage("cancelNXProduct", "");
  ASSERT_TRUE(recorder_.waitFor("nxCancelComplete", 2));
  EXPECT_EQ(
      (std::vector<std::string>{"nxCancelComplete", "nxInstallError", "nxCancelComplete"}),
      recorder_.replies());
}

// A cancel of an operation that does not end within the cancel's wait is
// answered all the same, but as unfinished, never as a completed cancel:
// the operation still runs, and may still change the product.
TEST_F(WorkFlowHelperTest, ACancelOfAnOperationThatNeverEndsIsAnsweredAsUnfinished) {
  VORERaruz::testing::UtilLogRecorder log;
  WorkFlowHelper& helper =
      StartPacedInstall("<operation name=\"install\" steps=\"2\" hang=\"true\"/>", 300);
  helper.handleMessage("cancelNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor(WorkFlowHelper::kCancelUnfinished));
  EXPECT_EQ(1,
            log.Count("The cancel did not end the product operation, which still runs: it is "
                      "answered as unfinished"));
  // Quitting ends the hanging operation too: the library is asked to cancel,
  // then its workflow is ended, and every thread is joined.
  helper_.reset();
  EXPECT_EQ(std::vector<std::string>{WorkFlowHelper::kCancelUnfinished}, recorder_.replies());
  EXPECT_EQ("qvim_endWorkflow|1|(no request)", JournalLines().back());
}

TEST_F(WorkFlowHelperTest, QuitEndsARunningInstall) {
  WorkFlowHelper& helper =
      StartPacedInstall("<operation name=\"install\" steps=\"4000\" stepMillis=\"25\"/>");
  auto started = std::chrono::steady_clock::now();
  helper.handleMessage("quit", "");
  helper_.reset();
  // Far below the 100 s the operation would take on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(0, recorder_.count("nxInstallComplete"));
  std::vector<std::string> lines = JournalLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::string::npos, lines[lines.size() - 2].find("|cancel|"));
}

TEST_F(WorkFlowHelperTest, ABusyFamilyRefusesASecondActionAndOtherFamiliesRunAlongside) {
  // The install stops at a library error and waits for its retry: it stays
  // busy, holding the library, for as long as the test needs.
  Script(
      "<operation name=\"install\" steps=\"2\" failAt=\"1\" failCode=\"8003\" "
      "failResumable=\"true\"/>");
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxInstallError"));
  EXPECT_EQ("8003", recorder_.value("nxInstallError", "/messageData/errorData/errorCode"));
  helper.handleMessage("installNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxInstallError", 2));
  EXPECT_EQ("1", recorder_.value("nxInstallError", "/messageData/errorData/errorCode"));
  // A launch meanwhile finds the library in use and fails on its own, leaving
  // the install's library alone.
  helper.handleMessage("launchNXProduct", InstallData());
  ASSERT_TRUE(recorder_.waitFor("nxLaunchError"));
  EXPECT_EQ("501", recorder_.value("nxLaunchError", "/messageData/errorData/errorCode"));
  helper.handleMessage("retryNXProduct",
                       MessageData({{"driverXMLData", "<DriverInfo></DriverInfo>"}}));
  ASSERT_TRUE(recorder_.waitFor("nxInstallComplete"));
  EXPECT_EQ(1, InstallStatus("24.1.0"));
}

TEST_F(WorkFlowHelperTest, TheUpdateQueryAnswersWhatTheLibraryKnows) {
  struct Row {
    const char* name;
    std::string body;
    const char* reply;
    std::string updateInfo;
    bool asked;
  } rows[] = {
      {"no update", "", "noUpdateAvailable", "", true},
      {"update", "<availableUpdate>&lt;DriverInfo/&gt;</availableUpdate>", "updateIsAvailable",
       "<DriverInfo/>", true},
      {"updates switched off", "<updateEnabled>false</updateEnabled>", "noUpdateAvailable", "",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(Journal());
    Script(row.body);
    helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
    WorkFlowHelper& helper = Helper();
    helper.handleMessage("getAvailableUpdate", InstallData());
    ASSERT_TRUE(recorder.waitFor(row.reply));
    helper_.reset();
    EXPECT_EQ(std::vector<std::string>{row.reply}, recorder.replies());
    EXPECT_EQ(row.updateInfo, recorder.value(row.reply, "/messageData/updateInfo"));
    if (row.updateInfo.empty()) {
      EXPECT_EQ("", recorder.messages().back().data);
    }
    bool asked = false;
    for (const std::string& line : JournalLines()) {
      asked = asked || line.find("|checkForUpdate|") != std::string::npos;
    }
    EXPECT_EQ(row.asked, asked);
  }
}

TEST_F(WorkFlowHelperTest, ConflictingProcessesThatRunAreNamed) {
  velna::testing::TempDir programs;
  std::string program = programs.Path("vlna-conflict");
  std::filesystem::copy_file("/bin/sleep", program);
  velna::testing::ChildProcess running(program, {"60"});
  const std::string data =
      "<ConflictingProcesses><ConflictingProcess><ProcessName>vlna-conflict</ProcessName>"
      "<DisplayName>Velna Conflict</DisplayName></ConflictingProcess><ConflictingProcess>"
      "<ProcessName>vlna-not-running</ProcessName></ConflictingProcess></ConflictingProcesses>";
  for (int i = 0; i < 500; ++i) {
    std::string path;
    if (VORERaruz::getProcessNameFromPID(running.pid(), path) && path == program) break;
    usleep(10'000);
  }
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("checkConflictingProcess", data);
  ASSERT_TRUE(recorder_.waitFor("conflictingProcessRunning"));
  EXPECT_EQ("Velna Conflict", recorder_.value("conflictingProcessRunning",
                                              "//errorData/conflictingProcesses/process"));
  running.Kill(SIGKILL);
  (void)running.Wait();
  helper.handleMessage("checkConflictingProcess", data);
  ASSERT_TRUE(recorder_.waitFor("conflictingProcessNotRunning"));
  EXPECT_EQ("", recorder_.messages().back().data);
}

TEST_F(WorkFlowHelperTest, ActionDataOutsideWhatAnActionMayNameIsRefused) {
  const std::string driver = DriverXml("VDRW", "24.1.0", payload_);
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {
      {"not XML", "installNXProduct please"},
      {"relative install folder",
       MessageData({{"driverXMLData", driver}, {"installLocation", "apps"}})},
      {"install folder with ..",
       MessageData(
           {{"driverXMLData", driver}, {"installLocation", sandbox_.Path("a/../../x")}})},
      {"root folder", MessageData({{"driverXMLData", driver}, {"installLocation", "//"}})},
      {"language", MessageData({{"driverXMLData", driver}, {"installLanguage", "en_US/../x"}})},
      {"package outside the media",
       MessageData({{"driverXMLData", DriverXml("VDRW", "24.1.0", "/etc")}})},
      {"driver XML that does not parse", MessageData({{"driverXMLData", "<DriverInfo>"}})},
  };
  WorkFlowHelper& helper = Helper();
  int errors = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    helper.handleMessage("installNXProduct", row.data);
    ASSERT_TRUE(recorder_.waitFor("nxInstallError", ++errors));
    EXPECT_EQ("1", recorder_.value("nxInstallError", "/messageData/errorData/errorCode"));
    ASSERT_TRUE(helper_testing::WaitUntil([&] { return !helper.isNXIMLoaded(); }));
  }
  // The library never started a workflow for any of them.
  for (const std::string& line : JournalLines()) {
    EXPECT_EQ(std::string::npos, line.find("qvim_startWorkflow")) << line;
  }
}

// A product without a package on the media comes from the product CDN, over
// the package download manager (extracted while it downloads, its signature
// checked); a failed download can be retried.
TEST_F(WorkFlowHelperTest, APackageMissingFromTheMediaIsDownloadedFromTheProductCDN) {
  velna::testing::ScopedNoProxyEnvironment noProxy;
  velna::testing::TestCertificateAuthority ca;
  velna::testing::TempDir certificates;
  velna::testing::ScopedEnv caFile("VELNA_CA_FILE",
                                   ca.WriteCertificate(certificates.Path("ca.pem")));
  velna::testing::TestHttpServer cdn(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  std::ofstream(sandbox_.Path("etc/velna/service-hosts.conf"))
      << "product-cdn.production = " << cdn.HostPort() << "\n";

  WorkFlowHelper& helper = Helper();
  const std::string data = MessageData({{"driverXMLData", DriverXml("VDRW", "24.1.0", "")},
                                        {"installLocation", sandbox_.Path("apps")}});
  helper.handleMessage("installNXProduct", data);
  ASSERT_TRUE(recorder_.waitFor("nxInstallError"));
  EXPECT_EQ("113", recorder_.value("nxInstallError", "/messageData/errorData/errorCode"));
  EXPECT_EQ("true", recorder_.value("nxInstallError", "/messageData/errorData/isResumable"));

  const std::string path =
      nxim_testing::PublishProductPackage(cdn, payload_, "VDRW", "24.1.0", Signer());
  helper.handleMessage("retryNXProduct", data);
  ASSERT_TRUE(recorder_.waitFor("nxInstallComplete"));
  EXPECT_GE(cdn.RequestCount(path), 1);
  EXPECT_EQ("product data\n", velna::testing::ReadFile(Installed() + "/data/readme.txt"));
  EXPECT_EQ(1, InstallStatus("24.1.0"));
  // Nothing of the download is left: neither beside the product nor in it.
  EXPECT_EQ(std::vector<std::string>{"Photo Suite"},
            velna::testing::FolderEntries(sandbox_.Path("apps")));
  EXPECT_EQ((std::vector<std::string>{"bin", "data"}),
            velna::testing::FolderEntries(Installed()));
}

// Once a signal has made the copy quit, each action that the user's process
// may still send is answered at once as refused (its error, with the code
// of work a signal stopped and the refusal's field), before the message is
// handled; none runs. A retry, whose answer is the operation's own, gets
// none.
TEST_F(WorkFlowHelperTest, ActionsAfterASignalAreRefusedAtOnceAndNoneRuns) {
  WorkFlowHelper& helper = Helper();
  helper.cancelForSignal(SIGTERM);
  const std::pair<const char*, const char*> cases[] = {
      {"launchNXProduct", "nxLaunchError"},
      {"launchThirdPartyProduct", "thirdPartyLaunchError"},
      {"installNXProduct", "nxInstallError"},
      {"installNXUpdate", "nxInstallError"},
      {"uninstallNXProduct", "nxUninstallError"},
      {"installZEP", "zepInstallError"},
      {"downloadAndInstallZEP", "zepInstallError"},
      {"uninstallZEP", "zepInstallError"},
      {"installThirdPartyProduct", "thirdPartyInstallError"},
      {"getAvailableUpdate", "nxCheckForUpdateError"},
      {"checkConflictingProcess", "nxInstallError"},
  };
  for (const auto& [action, answer] : cases) {
    SCOPED_TRACE(action);
    const int before = recorder_.count(answer);
    helper.handleMessage(action, InstallData());
    ASSERT_EQ(before + 1, recorder_.count(answer));
    EXPECT_EQ("99", recorder_.value(answer, "/messageData/errorData/errorCode"));
    EXPECT_EQ("true", recorder_.value(answer, "/messageData/refusedAfterSignal"));
  }
  helper.handleMessage("cancelNXProduct", InstallData());
  EXPECT_EQ(1, recorder_.count("nxCancelComplete"));
  const size_t answered = recorder_.messages().size();
  helper.handleMessage("retryNXProduct", InstallData());
  helper_.reset();
  EXPECT_EQ(answered, recorder_.messages().size());
  EXPECT_TRUE(JournalLines().empty());
}

// The signal's cancel waits for the running operation. An install past its
// swap finishes and sends its completion before its operation has ended,
// and the user's process answers that completion at once with its next
// request (the launch, the desktop application's removal, the suite's next
// product or third-party installer). From the signal on none of them
// starts: each is answered at once as refused, while the cancel still
// waits.
TEST_F(WorkFlowHelperTest, WhatAnswersACompletionWhileTheSignalsCancelWaitsIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"launchNXProduct", "nxLaunchError"},
      {"installNXProduct", "nxInstallError"},
      {"uninstallZEP", "zepInstallError"},
      {"installThirdPartyProduct", "thirdPartyInstallError"},
  };
  int round = 0;
  for (const auto& [action, answer] : cases) {
    SCOPED_TRACE(action);
    ++round;
    Script("");
    std::filesystem::remove(Journal());
    WorkFlowHelper& helper = Helper();
    // The library's report of its records (the new tree is in place) is
    // held until the signal's cancel has reached the library.
    std::atomic<bool> recording{false};
    std::atomic<bool> release{false};
    recorder_.setObserver([&](const helper_testing::Message& message) {
      if (message.name == "nxInstallProgress" &&
          message.data.find(">record<") != std::string::npos && !recording.exchange(true)) {
        EXPECT_TRUE(helper_testing::WaitUntil([&] { return release.load(); }));
      } else if (message.name == "nxInstallComplete") {
        helper.handleMessage(action, InstallData());
      }
    });
    helper.handleMessage("installNXProduct", InstallData());
    ASSERT_TRUE(helper_testing::WaitUntil([&] { return recording.load(); }));
    std::thread signal([&] { helper.cancelForSignal(SIGTERM); });
    const bool cancelReached = WaitForJournal("|cancel|");
    release.store(true);
    signal.join();
    recorder_.setObserver(nullptr);
    ASSERT_TRUE(cancelReached);
    const std::vector<std::string> replies = recorder_.replies();
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"nxInstallComplete", answer}),
              std::vector<std::string>(replies.end() - 2, replies.end()));
    EXPECT_EQ("99", recorder_.value(answer, "/messageData/errorData/errorCode"));
    EXPECT_EQ("true", recorder_.value(answer, "/messageData/refusedAfterSignal"));
    helper_.reset();
    // The library ran the install's workflow alone.
    int workflows = 0;
    for (const std::string& line : JournalLines()) {
      workflows += line.rfind("qvim_startWorkflow", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(1, workflows);
    EXPECT_EQ(1, InstallStatus("24.1.0"));
    // Removed again for the next round.
    Helper().handleMessage("uninstallNXProduct", kUninstallData);
    ASSERT_TRUE(recorder_.waitFor("nxUninstallComplete", round));
    helper_.reset();
  }
}

// An action that installs waits for the installation lock on its own
// thread. A signal, or "quit", that comes meanwhile turns it away there, and
// it is answered all the same: after a signal with the refusal (the user's
// process waits for the answer), after "quit" with its error.
TEST_F(WorkFlowHelperTest, AnActionTurnedAwayOnItsThreadIsStillAnswered) {
  struct Case {
    const char* name;
    bool signal;
    const char* code;
    const char* refused;
  };
  const Case cases[] = {{"signal", true, "99", "true"}, {"quit", false, "1", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VORERaruz::NativeLock other(workflow_locks::kInstallationLockId, 1,
                                VORERaruz::kLockTypeTemporary, nullptr, false);
    ASSERT_TRUE(other.acquireLock());
    helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
    WorkFlowHelper& helper = Helper();
    // Dispatched before the signal or the quit: its thread waits for the lock.
    helper.handleMessage("installNXProduct", InstallData());
    if (c.signal) {
      helper.cancelForSignal(SIGTERM);
    } else {
      helper.handleMessage("quit", "");
    }
    ASSERT_TRUE(other.releaseLock());
    ASSERT_TRUE(recorder.waitFor("nxInstallError"));
    EXPECT_EQ(c.code, recorder.value("nxInstallError", "/messageData/errorData/errorCode"));
    EXPECT_EQ(c.refused, recorder.value("nxInstallError", "/messageData/refusedAfterSignal"));
    helper_.reset();
    EXPECT_EQ(std::vector<std::string>{"nxInstallError"}, recorder.replies());
    EXPECT_TRUE(JournalLines().empty());
  }
}

// A query of the library that a signal stops gets its answer, as an
// install does: the user's process waits for it.
TEST_F(WorkFlowHelperTest, AQueryThatTheSignalStopsIsAnswered) {
  Script("<operation name=\"checkForUpdate\" steps=\"4000\" stepMillis=\"25\"/>");
  WorkFlowHelper& helper = Helper();
  helper.handleMessage("getAvailableUpdate", InstallData());
  ASSERT_TRUE(WaitForJournal("|checkForUpdate|"));
  // Returns once the query has ended and is answered.
  helper.cancelForSignal(SIGTERM);
  EXPECT_EQ(std::vector<std::string>{"nxCheckForUpdateError"}, recorder_.replies());
  EXPECT_EQ("99", recorder_.value("nxCheckForUpdateError", "/messageData/errorData/errorCode"));
}

// The signal counts from the moment it reaches the copy, also while the
// copy's reaction to it has not run yet (a loaded machine starts it late):
// what arrives meanwhile and would start new work is refused.
TEST_F(WorkFlowHelperTest, ASignalCountsFromItsArrivalBeforeTheCopyReacts) {
  WorkFlowHelper& helper = Helper();
  helper.watchTerminationSignals();
  std::atomic<bool> react{false};
  {
    VORERaruz::TerminationSignalWatch watch(
        [&](int signal) {
          EXPECT_TRUE(helper_testing::WaitUntil([&] { return react.load(); }));
          helper.cancelForSignal(signal);
        },
        std::chrono::milliseconds{}, nullptr,
        VORERaruz::TerminationSignalWatch::LaterSignals::kAbsorbed);
    ASSERT_EQ(0, raise(SIGTERM));
    const std::pair<const char*, const char*> cases[] = {
        {"launchNXProduct", "nxLaunchError"},
        {"installNXProduct", "nxInstallError"},
        {"installZEP", "zepInstallError"},
    };
    for (const auto& [action, answer] : cases) {
      SCOPED_TRACE(action);
      helper.handleMessage(action, InstallData());
      EXPECT_EQ(1, recorder_.count(answer));
      EXPECT_EQ("true", recorder_.value(answer, "/messageData/refusedAfterSignal"));
    }
    react.store(true);
  }
  helper_.reset();
  EXPECT_EQ(3u, recorder_.replies().size());
  EXPECT_TRUE(JournalLines().empty());
}

TEST_F(WorkFlowHelperTest, UnknownNamesAndActionsAfterQuitAreIgnored) {
  WorkFlowHelper& helper = Helper();
  for (const char* name : {"InstallNXProduct", "installNXProduct ", "installZEPNow", ""}) {
    helper.handleMessage(name, InstallData());
  }
  helper.handleMessage("quit", "");
  helper.handleMessage("installNXProduct", InstallData());
  helper_.reset();
  EXPECT_TRUE(recorder_.messages().empty());
  EXPECT_TRUE(JournalLines().empty());
}

}  // namespace
