// The helper-tool client against stand-in tools (shell scripts owned by
// root), and pkexec replaced by a script of the test.
#include "workflows/elevation/helper_tool_communicator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/xml/xml_parser.h"
#include "testing/temp_dir.h"

namespace {

// Tests write shell scripts named after the helper services into a temporary folder, build a
// communicator from `settings_`, send a request and check the returned status and the reply XML.
// The communicator takes its settings at construction, so a test changes `settings_` or calls
// `Pkexec` first. Scripts may be replaced between requests, because each request starts the tool
// anew. The request a script received can be read back from the file it leaves beside itself.
constexpr const char* kCurrent = "com.velna.zep.installer.v2";
constexpr const char* kOlder = "com.velna.zep.installer";
constexpr const char* kSuccess =
    "<output><result>Success</result><retCode>0</retCode></output>";

class HelperToolCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tool must be owned by root to be trusted, and the scripts belong to whoever runs the test.
    // GTEST_SKIP leaves SetUp here and the test body does not run.
    if (geteuid() != 0) GTEST_SKIP() << "the helper tool must belong to root";
    settings_.toolFolder = tools_.path();
    settings_.replyTimeoutMillis = 60'000;
    settings_.authorizationTimeoutMillis = 0;
  }

  // A tool that keeps its request in <folder>/<name>.request and runs `body`.
  void Tool(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = tools_.Path(name);
    // `cat` reads standard input to its end before `body` runs, so the request file is complete by
    // the time a reply is printed. The temporary stream closes at the end of this statement, which
    // matters because Linux refuses to execute a file still open for writing.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\ncat > \"" << path << ".request\"\n"
                                         << body << "\n";
    // A new file gets no execute bit from ofstream, and chmod ignores the umask, so 0777 really
    // leaves the script writable by others. A failed ASSERT here returns from this helper only,
    // not from the test.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  }
  std::string Request(const std::string& name) const {
    return velna::testing::ReadFile(tools_.Path(name) + ".request");
  }
  // A stand-in for pkexec: runs `body` with the tool as "$@".
  void Pkexec(const std::string& body) {
    settings_.pkexecPath = tools_.Path("pkexec");
    // The tests run as root, which would otherwise start the tool directly and bypass this script.
    settings_.alwaysElevate = true;
    std::ofstream(settings_.pkexecPath, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(0, chmod(settings_.pkexecPath.c_str(), 0755));
  }

  // Gives an empty string both for text that does not parse and for a query without a match, so
  // callers cannot tell the two apart.
  static std::string Value(const std::string& xml, const std::string& query) {
    VORERaruz::XMLParser parser;
    std::string value;
    if (parser.initWithXMLString(xml)) (void)parser.stringValueForXQuery(query, value);
    return value;
  }

  velna::testing::TempDir tools_;
  HelperToolSettings settings_;
};

// The result is compared by exact case: "success" counts as a failure. Where the tool gives no
// reply or is never started, the caller still receives XML whose result is "Fail".
TEST_F(HelperToolCommunicatorTest, TheToolsAnswerBecomesAStatus) {
  struct Row {
    const char* name;
    std::string body;
    HelperToolStatus status;
    std::string reply;  // the reply's result, or the whole raw reply
  } rows[] = {
      {"success", std::string("echo '") + kSuccess + "'", kHelperToolSuccess, "Success"},
      {"success in another case",
       "echo '<output><result>success</result><retCode>0</retCode></output>'",
       kHelperToolFailed, "success"},
      {"failure", "echo '<output><result>Fail</result><errCode>2</errCode></output>'",
       kHelperToolFailed, "Fail"},
      {"not XML", "echo 'started it'", kHelperToolFailed, "started it\n"},
      {"no reply", "exit 3", kHelperToolError, "Fail"},
      {"not installed", "", kHelperToolNoConnection, "Fail"},
      {"writable by others", "", kHelperToolNoConnection, "Fail"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the previous row's tool, so that "not installed" finds none; removing a missing file
    // is no error.
    std::filesystem::remove(tools_.Path(kCurrent));
    if (std::string(row.name) != "not installed") {
      Tool(kCurrent, row.body, std::string(row.name) == "writable by others" ? 0777 : 0755);
    }
    HelperToolCommunicator communicator(settings_);
    std::string reply;
    EXPECT_EQ(row.status,
              communicator.sendMessageToHelperTool(
                  "<action><actionType>createProcess</actionType></action>", reply, false));
    std::string result = Value(reply, "/output/result");
    // An empty result stands for the row "not XML", where the raw text must come back whole,
    // including the newline that `echo` adds.
    if (result.empty()) {
      EXPECT_EQ(row.reply, reply);  // unchanged: no usedFallback in a text that is not XML
    } else {
      EXPECT_EQ(row.reply, result);
      EXPECT_EQ("false", Value(reply, "/output/usedFallback"));
    }
  }
}

TEST_F(HelperToolCommunicatorTest, ASlowToolTimesOutWithinTheBound) {
  Tool(kCurrent, std::string("sleep 30\necho '") + kSuccess + "'");
  settings_.replyTimeoutMillis = 300;
  HelperToolCommunicator communicator(settings_);
  std::string reply;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kHelperToolTimedOut,
            communicator.launchProcessViaHelperTool("/opt/x", {}, false, reply, {}, {}));
  // The script sleeps 30 s and the bound is 300 ms; staying below 25 s shows that the call did not
  // wait for the script, with ample slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_EQ("Fail", Value(reply, "/output/result"));
  // With waitForFinish (any case) the wait is the long one.
  Tool(kCurrent, std::string("sleep 1\necho '") + kSuccess + "'");
  // The 300 ms reply bound still applies to this communicator, and the script takes 1 s, so
  // success is possible only under the default waitForFinish bound of 3600000 ms.
  EXPECT_EQ(kHelperToolSuccess,
            communicator.sendMessageToHelperTool(
                "<action><actionArgs><waitForFinish>TRUE</waitForFinish></actionArgs></action>",
                reply, false));
}

TEST_F(HelperToolCommunicatorTest, TheCreateProcessRequestCarriesTheLaunch) {
  Tool(kCurrent, std::string("echo '") + kSuccess + "'");
  HelperToolCommunicator communicator(settings_);
  std::string reply;
  ASSERT_EQ(kHelperToolSuccess,
            communicator.launchProcessViaHelperTool(
                "/media/Install.app/Contents/MacOS/Install", {"--pipename=abc", "a b"}, false,
                reply, {{"/media/resources/VelnaRUV.dylib", "resources"}}, {{"/f", "g"}}));
  std::string request = Request(kCurrent);
  VORERaruz::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(request)) << request;
  std::vector<std::string> values;
  ASSERT_TRUE(parser.stringValueListForXQuery("/action/*", values, nullptr));
  EXPECT_EQ("createProcess", values.at(0));
  int count = 0;
  void* children =
      parser.getChildrenNodeList(parser.getNodeForXQuery("/action/actionArgs"), &count);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name;
    (void)parser.getNodeTag(parser.getNodeAtIndexFromNodeList(children, i), name);
    names.push_back(name);
  }
  // Comparing whole vectors fixes the order of the elements as well as their presence.
  EXPECT_EQ(
      (std::vector<std::string>{"cmdArgs", "processPath", "waitForFinish", "dependencies"}),
      names);
  values.clear();
  ASSERT_TRUE(
      parser.stringValueListForXQuery("/action/actionArgs/cmdArgs/cmdArg", values, nullptr));
  // An argument with a space stays one `cmdArg`; it is not split into two.
  EXPECT_EQ((std::vector<std::string>{"--pipename=abc", "a b"}), values);
  EXPECT_EQ("false", Value(request, "/action/actionArgs/waitForFinish"));
  EXPECT_EQ("/media/resources/VelnaRUV.dylib",
            Value(request, "/action/actionArgs/dependencies/file/source"));
  EXPECT_EQ("resources", Value(request, "/action/actionArgs/dependencies/file/destination"));
  // XPath positions start at 1, so `folder[1]` is the first folder.
  EXPECT_EQ("/f", Value(request, "/action/actionArgs/dependencies/folder[1]/source"));

  // No arguments and no dependencies: an empty cmdArgs and no dependencies.
  ASSERT_EQ(kHelperToolSuccess,
            communicator.launchProcessViaHelperTool("/x", {}, true, reply, {}, {}));
  // The second run truncated the request file, so it must be read again and holds only the latest
  // request.
  request = Request(kCurrent);
  // Searches the raw text because `Value` returns an empty string for an empty element and a
  // missing one alike.
  EXPECT_NE(std::string::npos, request.find("<cmdArgs/>")) << request;
  EXPECT_EQ(std::string::npos, request.find("dependencies")) << request;
}

// Only the older tool is installed, so the same setup succeeds with `allowFallback` and gives no
// connection through `launchProcessViaHelperTool`.
TEST_F(HelperToolCommunicatorTest, OnlyAnExplicitRequestFallsBackToTheOlderTool) {
  Tool(kOlder, std::string("echo '") + kSuccess + "'");
  HelperToolCommunicator communicator(settings_);
  std::string reply;
  EXPECT_EQ(kHelperToolSuccess, communicator.sendMessageToHelperTool("<action/>", reply, true));
  EXPECT_EQ("true", Value(reply, "/output/usedFallback"));
  EXPECT_EQ(kHelperToolNoConnection,
            communicator.launchProcessViaHelperTool("/x", {}, false, reply, {}, {}));
}

// Both refusals give the same kHelperToolError; only `lastAuthorizationStatus` separates exit 126
// from 127. In the "authorized" row `exec "$@"` replaces the shell with the tool, which inherits
// its standard input and output, so request and reply pass straight through.
TEST_F(HelperToolCommunicatorTest, PkexecTellsACancelledFromARefusedAuthorization) {
  Tool(kCurrent, std::string("echo '") + kSuccess + "'");
  struct Row {
    const char* name;
    const char* pkexec;
    HelperToolStatus status;
    OSStatus authorization;
  } rows[] = {
      {"dismissed", "exit 126", kHelperToolError, kAuthorizationCanceled},
      {"not authorized", "exit 127", kHelperToolError, kAuthorizationDenied},
      {"authorized", "exec \"$@\"", kHelperToolSuccess, kAuthorizationSuccess},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pkexec(row.pkexec);
    HelperToolCommunicator communicator(settings_);
    AuthorizationRef authorization;
    // Succeeds even for the rows that later exit 126 or 127: it checks that pkexec is there,
    // without asking the user.
    ASSERT_EQ(kAuthorizationSuccess, communicator.getAuthorizationRef(authorization));
    EXPECT_FALSE(authorization.asRoot);
    std::string reply;
    EXPECT_EQ(row.status,
              communicator.launchProcessViaHelperTool("/x", {}, false, reply, {}, {}));
    EXPECT_EQ(row.authorization, communicator.lastAuthorizationStatus());
  }
  // `alwaysElevate` is still set from the loop, so with no file at this path neither the root
  // route nor pkexec remains.
  settings_.pkexecPath = tools_.Path("no-pkexec");
  HelperToolCommunicator communicator(settings_);
  AuthorizationRef authorization;
  EXPECT_EQ(kAuthorizationInternal, communicator.getAuthorizationRef(authorization));
}

}  // namespace
