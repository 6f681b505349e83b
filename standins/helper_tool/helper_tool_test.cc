// The privileged helper tool, run as the real program on requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/test_code_signer.h"
#include "workflows/elevation/helper_tool_communicator.h"

namespace {

using velna::testing::ReadFile;

// Needs the GUID form because the tool refuses any other pipe name with code 1. No pipe has to
// exist, as the test program only prints the argument.
constexpr const char* kPipeName = "0B7C1A2E-3F4D-4E5A-8B6C-7D8E9F0A1B2C";

// A sandbox with the installer's media: a signed bundle whose program writes
// its path, its arguments, its user id and its working folder into
// <root>/report, and a signed product-install library in resources/.
class HelperToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HandleRequest answers every request of another user with code 1, so the refusal cases could
    // not tell their reasons apart. The skip leaves SetUp at once and the test body does not run.
    if (geteuid() != 0) GTEST_SKIP() << "the helper tool runs as root";
    media_ = sandbox_.Path("media");
    bundle_ = media_ + "/Install.app";
    velna::testing::MakeDirs(bundle_ + "/Contents/MacOS");
    program_ = bundle_ + "/Contents/MacOS/Install";
    // The report path is written into the script's text, so the copy finds it from whatever folder
    // it is started in. The first line of the report is the path the script was started by, which
    // tells the copy from the original.
    Write(program_,
          "#!/bin/sh\n{ echo \"$0\"; for a; do echo \"$a\"; done; id -u; pwd; } > \"" +
              Report() + "\"\n",
          0755);
    Write(media_ + "/resources/VelnaRUV.dylib", "library\n", 0644);
    // Signing comes after the files are written: a later change to the program makes the
    // verification fail, which ABundleChangedAfterSigningIsNotStarted relies on.
    signer_.Sign(bundle_);
    signer_.Sign(media_ + "/resources/VelnaRUV.dylib");
  }

  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before chmod and before anything signs or runs the file.
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  }

  std::string Report() const { return sandbox_.Path("report"); }

  // An empty `path` stands for the signed program. Each request built here carries the valid
  // library dependency, so a refusal comes from the arguments or the path that the test chose.
  std::string Request(const std::vector<std::string>& arguments,
                      const std::string& path = "") const {
    return HelperToolCommunicator::BuildCreateProcessRequest(
        path.empty() ? program_ : path, arguments, true,
        {{media_ + "/resources/VelnaRUV.dylib", "resources"}}, {});
  }

  // The request goes in on standard input and the answer comes back in `out`. The exit code is 0
  // for a "Fail" answer too, since it only says that an answer was written; tests must look into
  // the XML.
  velna::testing::ChildResult Run(const std::string& request) const {
    velna::testing::ChildOptions options;
    options.input = request;
    return velna::testing::RunProgram(VELNA_HELPER_TOOL, {}, options, 60'000);
  }

  // The private folders the tool left in the temporary folder.
  std::vector<std::string> CopyFolders() const {
    std::vector<std::string> found;
    for (const std::string& name : velna::testing::FolderEntries(sandbox_.Path("tmp"))) {
      // The prefix must stay equal to kFolderPrefix in helper_tool.cc; otherwise the checks for no
      // leftover folders would pass without checking anything.
      if (name.rfind("VelnaElevated-", 0) == 0) found.push_back(sandbox_.Path("tmp/" + name));
    }
    return found;
  }

  // Declared before signer_, whose initializer uses the sandbox root; members are initialized in
  // the order of declaration.
  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TestCodeSigner signer_{sandbox_.root()};
  std::string media_;
  std::string bundle_;
  std::string program_;
};

TEST_F(HelperToolTest, StartsTheVerifiedCopyFromAPrivateRootFolder) {
  velna::testing::ChildResult result = Run(Request({std::string("--pipename=") + kPipeName}));
  ASSERT_EQ(0, result.exitCode) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("<result>Success</result>")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("<retCode>0</retCode>")) << result.out;

  std::vector<std::string> folders = CopyFolders();
  // The tool keeps the folder after a successful start and leaves its removal to the copy. This
  // script does not remove it, so exactly one remains to be examined.
  ASSERT_EQ(1u, folders.size());
  const std::string& folder = folders[0];
  struct stat info {};
  // lstat does not follow links, so a symbolic link in the folder's place would show its own mode
  // and fail the check below.
  ASSERT_EQ(0, lstat(folder.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(0700u, info.st_mode & 07777);
  std::ostringstream expected;
  // The lines follow the script: its path, the three arguments, user id 0 and the working folder,
  // which the copy inherits from this test through the tool.
  expected << folder << "/Install.app/Contents/MacOS/Install\n"
           << "--pipename=" << kPipeName << "\n--sourcePath=" << media_
           << "\n--tempCopyFolder=" << folder << "\n0\n"
           << std::filesystem::current_path().string() << "\n";
  EXPECT_EQ(expected.str(), ReadFile(Report()));
  // The dependency travelled with the copy, with its signature.
  EXPECT_EQ("library\n", ReadFile(folder + "/resources/VelnaRUV.dylib"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/resources/VelnaRUV.dylib.p7s"));
}

TEST_F(HelperToolTest, RefusesWhatIsNotTheInstallersHelperStart) {
  const std::string pipe = std::string("--pipename=") + kPipeName;
  // The path has the full bundle layout and the program could run, so only the missing signature
  // is left as a reason to refuse it. If it did run, it would create the report.
  const std::string elsewhere = sandbox_.Path("elsewhere/Install.app/Contents/MacOS/Install");
  Write(elsewhere, "#!/bin/sh\ntouch \"" + Report() + "\"\n", 0755);
  // Code 1 is given before the program's path is looked at, code 2 for the bundle's layout or
  // signature, and code 3 once copying has begun.
  struct Case {
    const char* name;
    std::string request;
    const char* errCode;
  } cases[] = {
      {"not XML", "createProcess " + program_, "1"},
      {"another action", "<action><actionType>deleteFile</actionType><actionArgs/></action>",
       "1"},
      {"no argument", Request({}), "1"},
      {"two arguments", Request({pipe, "--silent=1"}), "1"},
      {"not a pipe name", Request({"--uninstall=1"}), "1"},
      {"pipe name not a GUID", Request({"--pipename=../../etc"}), "1"},
      {"not in a bundle", Request({pipe}, "/bin/sh"), "2"},
      {"unsigned bundle", Request({pipe}, elsewhere), "2"},
      {"dependency outside the media",
       HelperToolCommunicator::BuildCreateProcessRequest(program_, {pipe}, true,
                                                         {{"/etc/hostname", "resources"}}, {}),
       "3"},
      {"dependency leaving its folder",
       HelperToolCommunicator::BuildCreateProcessRequest(
           program_, {pipe}, true, {{media_ + "/resources/VelnaRUV.dylib", "../x"}}, {}),
       "3"},
      {"folder dependency",
       HelperToolCommunicator::BuildCreateProcessRequest(program_, {pipe}, true, {},
                                                         {{media_ + "/resources", "r"}}),
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velna::testing::ChildResult result = Run(c.request);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.out.find("<result>Fail</result>")) << result.out;
    EXPECT_NE(std::string::npos,
              result.out.find(std::string("<errCode>") + c.errCode + "</errCode>"))
        << result.out;
    // The cases share one sandbox, so a report left by one case would make the later ones fail as
    // well.
    EXPECT_FALSE(std::filesystem::exists(Report()));
    // Matters most for the code 3 cases: there the folder was made and the bundle copied before
    // the dependency was refused, and PrivateFolder's destructor has to remove it all.
    EXPECT_TRUE(CopyFolders().empty());
  }
}

TEST_F(HelperToolTest, ABundleChangedAfterSigningIsNotStarted) {
  // The script stays runnable and would still write the report first, so a missing report shows
  // that no part of it ran.
  std::ofstream(program_, std::ios::app) << "touch \"" << Report() << ".changed\"\n";
  velna::testing::ChildResult result = Run(Request({std::string("--pipename=") + kPipeName}));
  EXPECT_NE(std::string::npos, result.out.find("<errCode>2</errCode>")) << result.out;
  EXPECT_FALSE(std::filesystem::exists(Report()));
  EXPECT_TRUE(CopyFolders().empty());
}

TEST_F(HelperToolTest, NothingStartsForARequesterThatStoppedListening) {
  // The requester gave up: the tool's output leads nowhere.
  velna::testing::ChildOptions options;
  // The request is valid, so only the closed output can stop the start.
  options.input = Request({std::string("--pipename=") + kPipeName});
  velna::testing::ChildResult result = velna::testing::RunProgram(
      "/bin/sh", {"-c", std::string("exec \"") + VELNA_HELPER_TOOL + "\" >&-"}, options,
      60'000);
  // With descriptor 1 closed, main gets no reply descriptor: ClientListening returns false and
  // main ends with 1.
  EXPECT_NE(0, result.exitCode);
  EXPECT_FALSE(std::filesystem::exists(Report()));
  // The listener is asked only after the copy is made and verified, so this checks that a finished
  // copy is removed again.
  EXPECT_TRUE(CopyFolders().empty());
}

}  // namespace
