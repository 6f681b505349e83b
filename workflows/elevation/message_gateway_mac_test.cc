// The elevated relaunch: its two routes, with stand-in tools and a program
// of the test in place of the installer.
#include "workflows/elevation/message_gateway_mac.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/xml/xml_parser.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"
#include "workflows/gateway/message_gateway.h"

namespace {

constexpr const char* kTool = "com.velna.zep.installer.v2";

class MessageGatewayMacTest : public ::testing::Test {
 protected:
  // Points both routes at files in tools_. A skip or a failed assertion here keeps the test body
  // from running, so no test works with half a setup.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper tool must belong to root";
    // settings_ is the base that Pkexec() and the tests copy and then adjust for their own case.
    settings_.toolFolder = tools_.path();
    settings_.authorizationTimeoutMillis = 0;
    HelperToolCommunicator::getInstance().setSettings(settings_);
    // The "installer": writes its arguments, one per line.
    program_ = tools_.Path("installer");
    // The script writes under a second name and renames it at the end, so Started(), which polls
    // for the report's existence, cannot read a half-written one. The temporary stream is
    // destroyed at the end of the statement, which closes the script before it is run. For the
    // single argument --pipename=X the report is that text and a newline.
    std::ofstream(program_) << "#!/bin/sh\nfor a; do echo \"$a\"; done > \"" << Report()
                            << ".new\"\nmv \"" << Report() << ".new\" \"" << Report() << "\"\n";
    ASSERT_EQ(0, chmod(program_.c_str(), 0755));
    ElevatedLaunchSettings launch;
    launch.executable = program_;
    launch.authorizationWaitMillis = 60'000;
    MessageGatewayMac::setLaunchSettings(launch);
  }
  // Both settings outlive the fixture, so the defaults go back in; otherwise a later test would be
  // pointed at a temporary folder that is gone.
  void TearDown() override {
    HelperToolCommunicator::getInstance().setSettings(HelperToolSettings{});
    MessageGatewayMac::setLaunchSettings(ElevatedLaunchSettings{});
  }

  std::string Report() const { return tools_.Path("report"); }

  // Installs a helper tool that first saves its standard input beside itself as ".request" and
  // then runs `body`, whose output is the reply. cat returns only at the end of the input, so the
  // saved request is complete before any answer is given. A second call replaces the script.
  void Tool(const std::string& body) {
    std::string path = tools_.Path(kTool);
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\ncat > \"" << path << ".request\"\n"
                                         << body << "\n";
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
  }
  void Pkexec(const std::string& body) {
    HelperToolSettings settings = settings_;
    settings.pkexecPath = tools_.Path("pkexec");
    settings.alwaysElevate = true;
    std::ofstream(settings.pkexecPath, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(0, chmod(settings.pkexecPath.c_str(), 0755));
    HelperToolCommunicator::getInstance().setSettings(settings);
  }

  // The installer's arguments once it ran; empty when it did not.
  std::string Started(int millis = 10'000) const {
    // Polls every 10 ms and stops as soon as the report exists: the default allows 1000 rounds,
    // 500 allows 50. A test that expects no start has to sit through its whole wait, hence the
    // shorter bound there.
    for (int waited = 0; waited < millis && !std::filesystem::exists(Report()); waited += 10) {
      usleep(10'000);
    }
    return velna::testing::ReadFile(Report());
  }

  // Members are built in this order and destroyed in reverse, so the sandbox and the folder of
  // scripts are there before gateway_ and outlast it.
  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TempDir tools_;
  HelperToolSettings settings_;
  std::string program_;
  MessageGateway gateway_;
};

// The launch succeeds in each row; what differs is the route. Only a reply with the exact word
// Success and a retCode ends at the tool, the other answers lead to the fallback, and the log line
// tells the reasons apart.
TEST_F(MessageGatewayMacTest, TheHelperToolRouteOrItsFallbackStartsTheCopy) {
  // The report expected from the fallback: one argument, with the newline that echo adds.
  const std::string pipe = "--pipename=" + gateway_.getPipeName() + "\n";
  struct Row {
    const char* name;
    std::string tool;  // empty: no tool installed
    bool fallback;     // the second route started the copy
    const char* line;
  } rows[] = {
      {"tool started it",
       "echo '<output><result>Success</result><retCode>0</retCode></output>'", false,
       "Launch process was successful with retCode 0"},
      {"success in capitals",
       "echo '<output><result>SUCCESS</result><retCode>0</retCode></output>'", true,
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"success without retCode", "echo '<output><result>Success</result></output>'", true,
       "Invalid XML returned from QVHelperTool."},
      {"tool failed", "echo '<output><result>Fail</result><errCode>4</errCode></output>'", true,
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"tool not XML", "echo 'ok'", true,
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"no tool", "", true, "Failed to bless helper tool."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(tools_.Path(kTool));
    // A report left by the row before would satisfy Started() at once and break the check that
    // nothing was started.
    std::filesystem::remove(Report());
    if (!row.tool.empty()) Tool(row.tool);
    // A new recorder for each row, because several rows expect the same line exactly once.
    VORERaruz::testing::UtilLogRecorder log;
    EXPECT_TRUE(MessageGatewayMac::launchElevated(&gateway_, ""));
    EXPECT_EQ(1, log.Count(row.line)) << log.Text();
    if (row.fallback) {
      EXPECT_EQ(pipe, Started());
      EXPECT_EQ(1, log.Count("AuthorizationExecuteWithPrivileges succeeded.")) << log.Text();
    } else {
      EXPECT_EQ(0, log.Count("In elevateAndLaunchProcessFallback now"));
      EXPECT_FALSE(std::filesystem::exists(Report()));
    }
  }
}

TEST_F(MessageGatewayMacTest, TheToolGetsTheProductLibraryAsDependency) {
  Tool("echo '<output><result>Success</result><retCode>0</retCode></output>'");
  ASSERT_TRUE(MessageGatewayMac::launchElevated(&gateway_, "/media/folder"));
  // The channel and its key were prepared before the start; the key travels
  // in no request and no argument.
  const std::string key = velna::testing::ReadFile(
      CommBridgeImpl::ChannelFolder(sandbox_.Path("tmp"), gateway_.getPipeName()) + "/" +
      gateway_.getPipeName() + "_KEY");
  // Checked before the search: an empty key would be found at position 0, and a missing key file
  // would look like a key that leaked into the request.
  ASSERT_EQ(64u, key.size());
  EXPECT_EQ(std::string::npos,
            velna::testing::ReadFile(tools_.Path(kTool) + ".request").find(key));
  VORERaruz::XMLParser request;
  ASSERT_TRUE(request.initWithXMLPath(tools_.Path(kTool) + ".request"));
  std::string value;
  // `value` is reused for each query, so each one is asserted; a failed query could otherwise
  // compare the text of the one before.
  ASSERT_TRUE(request.stringValueForXQuery("/action/actionArgs/processPath", value));
  EXPECT_EQ(program_, value);
  ASSERT_TRUE(request.stringValueForXQuery("/action/actionArgs/cmdArgs", value));
  EXPECT_EQ("--pipename=" + gateway_.getPipeName(), value);
  ASSERT_TRUE(
      request.stringValueForXQuery("/action/actionArgs/dependencies/file/source", value));
  // The folder passed to launchElevated is the start of the source path, while the destination
  // below is a relative folder name.
  EXPECT_EQ("/media/folder/resources/VelnaRUV.dylib", value);
  ASSERT_TRUE(
      request.stringValueForXQuery("/action/actionArgs/dependencies/file/destination", value));
  EXPECT_EQ("resources", value);
}

// Outcomes after which the launch must return false without entering the fallback. Exit codes 126
// and 127 are pkexec's own answers for a dismissed dialog and for a missing authorization.
TEST_F(MessageGatewayMacTest, ALateToolAndARefusedAuthorizationStartNoSecondCopy) {
  struct Row {
    const char* name;
    std::string tool;
    std::string pkexec;  // empty: no pkexec (this process is root)
    const char* line;
  } rows[] = {
      {"tool too slow", "sleep 30", "",
       "The helper tool did not answer in time; no other route is tried."},
      {"dialog dismissed", "true", "exit 126", "Authorization cancelled by user"},
      {"not authorized", "true", "exit 127", "Unable to create authorization (-60005)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HelperToolSettings settings = settings_;
    // In force for the slow tool only: in the other rows Pkexec() starts again from settings_ and
    // replaces these settings. The tool sleeps 30 s, far beyond the 300 ms.
    settings.replyTimeoutMillis = 300;
    HelperToolCommunicator::getInstance().setSettings(settings);
    if (!row.pkexec.empty()) Pkexec(row.pkexec);
    Tool(row.tool);
    VORERaruz::testing::UtilLogRecorder log;
    EXPECT_FALSE(MessageGatewayMac::launchElevated(&gateway_, ""));
    EXPECT_EQ(1, log.Count(row.line)) << log.Text();
    EXPECT_EQ(0, log.Count("In elevateAndLaunchProcessFallback now"));
    EXPECT_EQ("", Started(500));
  }
}

// A user who is not root: pkexec runs the tool, and after every answer of
// the tool that certainly started nothing it runs the installer itself,
// asking the user once more. A cancelled or refused authorisation, a tool
// that did not answer in time and a tool that refused the installer's
// signature end the launch there.
TEST_F(MessageGatewayMacTest, AUsersRelaunchGoesOnThroughPkexecAfterTheToolsAnswer) {
  // pkexec asks the user each time it starts a program: the stand-in
  // writes down each program it was asked to run, then runs it (or answers
  // as the user did at that dialog).
  const std::string asked = tools_.Path("pkexec-asked");
  const std::string tool = tools_.Path(kTool);
  // Appends the first argument, the program to run, so two requests in one launch leave two lines
  // in the order they were made.
  const std::string record = "echo \"$1\" >> '" + asked + "'\n";
  // exec puts the program in the shell's place, so it gets the same standard input and output and
  // its exit status is the one the launch sees.
  const std::string runIt = record + "exec \"$@\"";
  struct Row {
    const char* name;
    std::string tool;    // empty: no tool installed
    std::string pkexec;  // the stand-in's body
    bool launched;       // what the launch answers
    bool fallback;       // the second route ran
    // The exact content expected in the `asked` file: one path per line, thus one line for each
    // time the user would be asked.
    std::string programs;
    const char* line;  // logged once
  } rows[] = {
      {"tool started it",
       "echo '<output><result>Success</result><retCode>0</retCode></output>'", runIt, true,
       false, tool + "\n", "Launch process was successful with retCode 0"},
      {"tool failed", "echo '<output><result>Fail</result><errCode>4</errCode></output>'",
       runIt, true, true, tool + "\n" + program_ + "\n",
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"tool could not copy",
       "echo '<output><result>Fail</result><errCode>3</errCode></output>'", runIt, true, true,
       tool + "\n" + program_ + "\n",
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"tool not XML", "echo 'ok'", runIt, true, true, tool + "\n" + program_ + "\n",
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
      {"success without retCode", "echo '<output><result>Success</result></output>'", runIt,
       true, true, tool + "\n" + program_ + "\n", "Invalid XML returned from QVHelperTool."},
      {"tool ended without a reply", "exit 1", runIt, true, true, tool + "\n" + program_ + "\n",
       "Failure returned by launchElevatedProcessViaHelperTool. Status: 1"},
      {"no tool", "", runIt, true, true, program_ + "\n", "Failed to bless helper tool."},
      {"second dialog dismissed", "exit 1",
       record + "[ \"$1\" = '" + program_ + "' ] && exit 126\nexec \"$@\"", false, true,
       tool + "\n" + program_ + "\n", "Authorization cancelled by user"},
      {"signature refused", "echo '<output><result>Fail</result><errCode>2</errCode></output>'",
       runIt, false, false, tool + "\n",
       "The helper tool refused the installer: its signature does not verify (errCode 2); it "
       "is not started as root by another route."},
      {"dialog dismissed", "true", record + "exit 126", false, false, tool + "\n",
       "Authorization cancelled by user"},
      {"not authorized", "true", record + "exit 127", false, false, tool + "\n",
       "Unable to create authorization (-60005)"},
      {"tool too slow", "sleep 30", runIt, false, false, tool + "\n",
       "The helper tool did not answer in time; no other route is tried."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(tool);
    std::filesystem::remove(Report());
    std::filesystem::remove(asked);
    // Only the slow tool meets the bound.
    settings_.replyTimeoutMillis = std::string(row.tool).rfind("sleep", 0) == 0 ? 300 : 60'000;
    // Copies settings_, so it has to come after the reply bound is set.
    Pkexec(row.pkexec);
    if (!row.tool.empty()) Tool(row.tool);
    VORERaruz::testing::UtilLogRecorder log;
    EXPECT_EQ(row.launched, MessageGatewayMac::launchElevated(&gateway_, ""));
    EXPECT_EQ(row.programs, velna::testing::ReadFile(asked)) << log.Text();
    EXPECT_EQ(1, log.Count(row.line)) << log.Text();
    EXPECT_EQ(row.fallback ? 1 : 0, log.Count("In elevateAndLaunchProcessFallback now"));
    const bool started = row.launched && row.fallback;
    EXPECT_EQ(started ? "--pipename=" + gateway_.getPipeName() + "\n" : "",
              Started(started ? 10'000 : 500));
  }
}

// Without a tool the only pkexec dialog is the fallback's, so its answer alone decides the result
// of the launch.
TEST_F(MessageGatewayMacTest, TheFallbackThroughPkexecReportsWhatTheUserDid) {
  struct Row {
    const char* name;
    const char* pkexec;
    bool started;
  } rows[] = {
      {"authorized", "exec \"$@\"", true},
      {"dismissed", "exit 126", false},
      {"not authorized", "exit 127", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(tools_.Path(kTool));  // no tool: straight to the fallback
    std::filesystem::remove(Report());
    Pkexec(row.pkexec);
    VORERaruz::testing::UtilLogRecorder log;
    EXPECT_EQ(row.started, MessageGatewayMac::launchElevated(&gateway_, ""));
    // Expected in the refused rows too: the fallback is entered before pkexec gives its answer.
    EXPECT_EQ(1, log.Count("In elevateAndLaunchProcessFallback now")) << log.Text();
    EXPECT_EQ(row.started ? "--pipename=" + gateway_.getPipeName() + "\n" : "",
              Started(row.started ? 10'000 : 500));
  }
}

}  // namespace
