// Runs the real executable, in a sandbox root, in each of its modes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "app/installer_sandbox_testutil.h"
#include "foundation/diskimage/disk_image_builder.h"
#include "foundation/diskimage/disk_image_tools.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/ipc/comm_bridge_impl.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "workflows/gateway/message_gateway.h"

namespace {

using velna::app::testing::InstallerSandbox;

// Whole-output checks compare against this exact text, so the padding after the digit counts as
// much as the words do.
constexpr const char* kExitCodeOne = "Exit Code: 1          \n";

// Case-sensitive, and an empty part matches any text. In the negative checks below, a wrong
// spelling of the searched text would pass unnoticed.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Pins the order in which the mode is chosen. The first two rows give two competing flags and the
// suite row gives two competing files; the log line shows which one won.
TEST(InstallerRunTest, ModeTable) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> files;
    const char* modeLine;
  };
  // Each row gives extra arguments, files placed in the media folder, and the log line expected
  // for the chosen mode. The last row gives none of them, which makes it the fallback case.
  const Case cases[] = {
      {"pipename wins over uninstall", {"--pipename=abc", "--uninstall=1"}, {},
       "ESD Helper mode set."},
      {"uninstall wins over update", {"--uninstall=1", "--update=1"}, {},
       "ESD Uninstall mode set."},
      {"update", {"--update=1"}, {}, "ESD Update mode set."},
      {"embeddedData naming a missing file", {"--embeddedData=/nonexistent/package.json"}, {},
       "VOXR Package Download mode is set via command line /nonexistent/package.json"},
      {"suite and driver both present", {}, {"products/SuiteInfo.xml", "products/Driver.xml"},
       "ESD Suite mode set."},
      {"Driver.xml", {}, {"products/Driver.xml"}, "ESD Product mode set."},
      {"driver.xml", {}, {"products/driver.xml"}, "ESD Product mode set."},
      {"nothing beside the bundle", {}, {}, "VAD Install mode set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sandbox for each row matters because LogText joins every log below the root; a shared
    // one would let a mode line from an earlier row satisfy a later one.
    InstallerSandbox media;
    for (const std::string& file : c.files) media.AddFile(file, "<x/>\n");
    std::vector<std::string> args = c.args;
    args.push_back("--silent=1");
    // Unsigned: the run stops at the first check, after choosing its mode.
    velna::testing::ChildResult result = media.Run(args);
    // Every row ends with 1, so this only confirms where the run stopped. The mode line below is
    // what tells the rows apart.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(media.LogText(), c.modeLine)) << media.LogText();
  }
}

TEST(InstallerRunTest, FailedCheckPrintsTheExitCodeAndNothingOnStandardError) {
  // Sign is left out on purpose: the product files are complete, so the missing signature is what
  // the check has to trip over.
  InstallerSandbox media;
  media.AddProductMedia();
  velna::testing::ChildResult result = media.Run({"--silent=1"});
  EXPECT_EQ(result.exitCode, 1);
  // Equality rather than a search, so one extra line on standard output, or a second exit code
  // line, fails the test.
  EXPECT_EQ(result.out,
            "The installation cannot continue as the installer file may be damaged. Download "
            "the installer file again.\n" +
                std::string(kExitCodeOne));
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = media.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(Contains(media.LogText(), "Binaries code signing failed."));
  EXPECT_TRUE(Contains(media.LogText(), "Basic sanity check failed."));
}

// Needs two runs. The first one shows where the log is written; the second one runs with that
// place blocked, and its output is what the test checks.
TEST(InstallerRunTest, ALogThatCannotBeWrittenIsReportedOnStandardError) {
  InstallerSandbox media;
  media.AddProductMedia();
  media.Sign();
  (void)media.Run({"--silent=1"});
  ASSERT_TRUE(media.ReachedTheWorkflow());
  // Where the log went; a file in place of its first folder below the
  // state folder keeps the next run from writing it.
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(media.root())) {
    if (entry.path().filename() == "NXInstaller.log") logs.push_back(entry.path().string());
  }
  // Exactly one log must exist, otherwise front() could pick a file other than the one the next
  // run writes.
  ASSERT_EQ(1u, logs.size());
  const std::string log = logs.front();
  const std::string folder = std::filesystem::path(log).parent_path().string();
  // Finds the slash before the Vorella folder. For a log at
  // S/Vorella/ZEP/VelnaDownload/NXInstaller.log, cut is the length of S, and the path blocked
  // below becomes S/Vorella.
  const size_t cut = log.rfind("/Vorella/ZEP/VelnaDownload/NXInstaller.log");
  ASSERT_NE(std::string::npos, cut) << log;
  const std::string vorella = log.substr(0, cut) + "/Vorella";
  // The whole folder has to go first, because a file cannot be opened for writing at a path where
  // a directory stands.
  std::filesystem::remove_all(vorella);
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the next run starts.
  std::ofstream(vorella) << "not a folder";

  velna::testing::ChildResult result = media.Run({"--silent=1"});
  EXPECT_TRUE(Contains(result.out, "Exit Code: ")) << result.out;
  // A signal of 0 means the process exited by itself: an unwritable log must not crash the run or
  // stop it from printing its exit code.
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ("The run log could not be written at " + folder + "/NXInstaller.log.\n", result.err);
  // With a plain file in the middle of the path, exists() reports false instead of throwing, so
  // this also holds when the blocking file is still in place.
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(InstallerRunTest, ProductInstallLoadsTheProductListThenRunsTheWorkflow) {
  // Both spellings of the file name must give the same result, also on a file system that tells
  // upper and lower case apart.
  for (const char* driverName : {"driver.xml", "Driver.xml"}) {
    SCOPED_TRACE(driverName);
    InstallerSandbox media;
    media.AddProductMedia(driverName);
    media.Sign();
    velna::testing::ChildResult result = media.Run({"--silent=1"});
    EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out;
    EXPECT_TRUE(Contains(result.out, "Exit Code: ")) << result.out;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = media.LogLines();
    // Two lines at least, so that the first and last lines checked below are different ones and
    // neither call touches an empty vector.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines.front(), "Workflow start. Version: 1.0.0.26")) << lines.front();
    EXPECT_TRUE(Contains(lines.back(), "Workflow end. Version: 1.0.0.26")) << lines.back();
    EXPECT_TRUE(Contains(media.LogText(), "Loaded product 1: QRTZ 24.1.0")) << media.LogText();
  }
}

// A silent view that cannot make its resources folder (here the temporary
// folder is a file) fails the run with 1, once, and the run still ends
// through its clean-up and its tear-down.
TEST(InstallerRunTest, AViewThatCannotPrepareItsResourcesEndsTheRunInOrder) {
  InstallerSandbox media;
  media.AddProductMedia();
  media.Sign();
  // Done after the media is built and signed, so the run starts from valid media and meets the
  // blocked temporary folder by itself.
  std::filesystem::remove_all(media.Path("tmp"));
  std::ofstream(media.Path("tmp")) << "not a folder";
  velna::testing::ChildResult result = media.Run({"--silent=1"});
  EXPECT_EQ(1, result.exitCode);
  // The offset of the first exit code line is kept because the next check searches again from one
  // character later: a second line anywhere after it means the failure was reported twice.
  const size_t line = result.out.find(kExitCodeOne);
  ASSERT_NE(std::string::npos, line) << result.out;
  EXPECT_EQ(std::string::npos, result.out.find("Exit Code:", line + 1)) << result.out;
  EXPECT_EQ(result.err, "");
  const std::string log = media.LogText();
  EXPECT_TRUE(Contains(log, "The view failed: Failed to create resources directory in temp."))
      << log;
  EXPECT_TRUE(Contains(log, "The run ended with exit code 1")) << log;
  // The spelling has to follow the searched message letter for letter, since a negative search
  // passes for any text that is not in the log.
  EXPECT_FALSE(Contains(log, "Something bad occured.")) << log;
  std::vector<std::string> lines = media.LogLines();
  ASSERT_FALSE(lines.empty());
  // The closing line must still be the last one in the log, which shows that the failed view did
  // not cut the tear-down short.
  EXPECT_TRUE(Contains(lines.back(), "Workflow end.")) << lines.back();
}

TEST(InstallerRunTest, SuiteAndVADInstallsLoadTheirProductListsThenRunTheWorkflow) {
  std::ifstream suiteFile(std::string(VELNA_STARTUP_TESTDATA) + "/suite.xml");
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named suite instead of a string.
  std::string suite((std::istreambuf_iterator<char>(suiteFile)), std::istreambuf_iterator<char>());
  std::ifstream driverFile(velna::app::testing::TestData("driver.xml"));
  std::string driver((std::istreambuf_iterator<char>(driverFile)),
                     std::istreambuf_iterator<char>());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below the media folder
    const char* modeLine;
    // The mode line alone would not show that the description was read; this second line ties the
    // run to the file it was loaded from.
    const char* readLine;
  } cases[] = {
      {"suite",
       {{"products/SuiteInfo.xml", suite},
        {"resources/VelnaRUV.dylib", "product install library\n"}},
       "ESD Suite mode set.",
       "Install configuration read from suite xml at path"},
      {"driver inside the bundle",
       {{"Install.app/Contents/Resources/Driver.xml", driver}},
       "VAD Install mode set.",
       "VAD Install configuration read from driver xml at path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerSandbox media;
    // All files go in before Sign. The second case writes Driver.xml inside the bundle, and adding
    // it afterwards would change what was signed.
    for (const auto& [path, content] : c.files) media.AddFile(path, content);
    // Sign also signs the library under resources when it exists, so the suite case gets two
    // signatures and the other case one.
    media.Sign();
    velna::testing::ChildResult result = media.Run({"--silent=1"});
    EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out;
    EXPECT_TRUE(Contains(result.out, "Exit Code: ")) << result.out;
    std::string log = media.LogText();
    EXPECT_TRUE(Contains(log, c.modeLine)) << log;
    EXPECT_TRUE(Contains(log, c.readLine)) << log;
    EXPECT_TRUE(Contains(log, "Loaded product 1: QRTZ 24.1.0")) << log;
  }
}

// Descriptions that name no product, or that the reader refuses to read,
// end the run at once with the damaged-installer alert.
TEST(InstallerRunTest, HostileOrEmptyDriverIsAnErrorTheUserSees) {
  std::string manyAttributes = "<DriverInfo><ProductInfo";
  // The names a0 to a39999 all differ, because XML forbids repeating an attribute. At 11 bytes or
  // fewer each they stay under 440000 bytes, far below the 4194304-byte limit, so the attribute
  // count is what gets this document refused.
  for (int i = 0; i < 40000; ++i) manyAttributes += " a" + std::to_string(i) + "=\"v\"";
  manyAttributes += "><SAPCode>QRTZ</SAPCode><CodexVersion>1</CodexVersion></ProductInfo>"
                    "</DriverInfo>";
  // Each "<!A[" opens a declaration whose bracket holds the next one.
  std::string nested;
  // 200000 openings of 4 bytes make 800000 bytes, which is below the size limit. The document
  // therefore reaches the parser, and the depth of the nesting is what is tested.
  for (int i = 0; i < 200000; ++i) nested += "<!A[";
  // The padding alone is 4 * 1024 * 1024 = 4194304 bytes, exactly the limit, and the tags around
  // it push the file over. Code and version are present, so nothing but the size is wrong with it.
  const std::string oversized = "<DriverInfo><ProductInfo><SAPCode>QRTZ</SAPCode><CodexVersion>1"
                                "</CodexVersion></ProductInfo><Pad>" +
                                std::string(4 * 1024 * 1024, 'x') + "</Pad></DriverInfo>";
  struct Case {
    const char* what;
    std::string driver;  // empty: a FIFO
    // The exit code and the alert are the same in every row, so this text is what proves that a
    // row failed for its own reason.
    const char* reason;  // in the run log
  } cases[] = {
      {"empty driver", "<DriverInfo/>", "names no product with its code and version"},
      {"another document", "<Foo><Bar/></Foo>", "names no product with its code and version"},
      {"no version",
       "<DriverInfo><ProductInfo><SAPCode>QRTZ</SAPCode></ProductInfo></DriverInfo>",
       "names no product with its code and version"},
      {"no code",
       "<DriverInfo><ProductInfo><CodexVersion>1</CodexVersion></ProductInfo></DriverInfo>",
       "names no product with its code and version"},
      {"fifo", "", "not a regular file"},
      {"attributes", manyAttributes, "an element has more than 1024 attributes"},
      {"oversized", oversized, "file larger than 4194304 bytes"},
      {"nested declarations", nested, "Error in initWithXMLPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerSandbox media;
    media.AddProductMedia();
    std::string driver = media.media() + "/products/driver.xml";
    if (c.driver.empty()) {
      // AddProductMedia has already written a regular file here, and mkfifo fails on a path that
      // exists.
      ASSERT_EQ(0, unlink(driver.c_str()));
      ASSERT_EQ(0, mkfifo(driver.c_str(), 0600));
    } else {
      media.AddFile("products/driver.xml", c.driver);
    }
    media.Sign();
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // limit of 60 seconds turns such a hang, or a very slow parse, into a failed test.
    velna::testing::ChildResult result = media.Run({"--silent=1"}, {}, 60'000);
    // Checked apart from the exit code to rule out a crash, such as a stack overflow from the
    // deeply nested input.
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              "The installation cannot continue as the installer file may be damaged. "
              "Download the installer file again.\n" +
                  std::string(kExitCodeOne));
    std::string log = media.LogText();
    EXPECT_TRUE(Contains(log, c.reason)) << log;
    EXPECT_FALSE(Contains(log, "Loaded product 1")) << log;
  }
}

TEST(InstallerRunTest, ProductInstallWithoutItsPackagesIsCorrupt) {
  InstallerSandbox media;
  media.AddProductMedia();
  // Removed before signing, so the bundle itself is correctly signed and the missing package
  // description is the one defect.
  std::filesystem::remove(media.media() + "/packages/ApplicationInfo.xml");
  media.Sign();
  velna::testing::ChildResult result = media.Run({"--silent=1"});
  EXPECT_EQ(result.exitCode, 1);
  // This alert differs from the one for an unsigned bundle, so comparing the whole output keeps
  // the two failures apart.
  EXPECT_EQ(result.out,
            "An error occurred during installation. Please quit the installer and start over.\n" +
                std::string(kExitCodeOne));
}

TEST(InstallerRunTest, InterfaceLocaleIsMatchedExactlyAfterNormalising) {
  struct Case {
    const char* lang;
    const char* locale;
  } cases[] = {{"fr_CA.UTF-8", "fr_CA"}, {"C", "en_US"}, {"POSIX", "en_US"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    InstallerSandbox media;
    media.AddProductMedia();
    media.Sign();
    // LC_ALL and LANGUAGE usually take precedence over LANG, so they are passed empty to leave the
    // decision to LANG.
    velna::testing::ChildResult result =
        media.Run({"--silent=1"}, {{"LANG", c.lang}, {"LC_ALL", ""}, {"LANGUAGE", ""}});
    EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out;
    // The comma closes the match: without it, a locale logged as fr_CA.UTF-8 would also pass for
    // fr_CA.
    EXPECT_TRUE(Contains(media.LogText(), std::string("interface locale ") + c.locale + ","))
        << media.LogText();
  }
}

// Unlike the row in ModeTable that names a missing file, this one names a real description, so the
// run must go beyond choosing the mode, read the configuration and reach the workflow.
TEST(InstallerRunTest, PackageDescriptionFromTheCommandLineSelectsPackageDownload) {
  InstallerSandbox media;
  media.Sign();
  velna::testing::ChildResult result =
      media.Run({"--silent=1", "--embeddedData=" + std::string(VELNA_PACKAGE_JSON)});
  EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out << media.LogText();
  std::string log = media.LogText();
  EXPECT_TRUE(Contains(log, "VOXR Package Download mode is set via command line")) << log;
  EXPECT_TRUE(Contains(log, "VOXR package download configuration read from embedded JSON"))
      << log;
}

// Detaches an image when the test ends, however it ends.
class AttachedImage {
 public:
  explicit AttachedImage(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}
  // The result is dropped because a destructor has no way to return it, and by then the checks of
  // the test are over.
  ~AttachedImage() { (void)VORERaruz::FileUtils::UnmountDmgAtPath(mountPoint_); }
  // A copy would detach the same mount point a second time when it is destroyed.
  AttachedImage(const AttachedImage&) = delete;
  AttachedImage& operator=(const AttachedImage&) = delete;

 private:
  std::string mountPoint_;
};

TEST(InstallerRunTest, PackageDataOfItsOwnDiskImageSelectsPackageDownload) {
  // Skips instead of failing, since attaching an image depends on what the machine running the
  // test allows.
  if (!velna::diskimage::CanAttach(velna::diskimage::AttachMethod::kAuto)) {
    GTEST_SKIP() << "disk images cannot be attached here (neither FUSE nor loop mounts)";
  }
  InstallerSandbox media;
  // The image is built from the media folder below, so the signature has to be in place before
  // that.
  media.Sign();
  std::ifstream in(VELNA_PACKAGE_JSON);
  std::string packageData((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string image = media.Path("Install.dmg");
  std::string error;
  // The package data is handed over separately from the folder: the run has to find it in the
  // image it was started from, as no argument names it.
  ASSERT_TRUE(velna::diskimage::BuildDiskImage(media.media(), image, &packageData, error))
      << error;
  std::string mountPoint;
  bool mountedHere = false;
  ASSERT_TRUE(VORERaruz::FileUtils::MountDmgAtPath(image, media.Path("mnt"), mountPoint, false,
                                                   mountedHere));
  // Created only after the mount succeeded, so there is something to detach. It is declared after
  // the sandbox and so destroyed before it, which detaches the image while the sandbox still
  // exists.
  AttachedImage attached(mountPoint);
  // Started directly and not through media.Run, because the executable to test is the one on the
  // mounted image.
  velna::testing::ChildResult result = velna::testing::RunProgram(
      mountPoint + "/Install.app/Contents/MacOS/Install", {"--silent=1"}, {}, 120'000);
  EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out;
  std::string log = media.LogText();
  EXPECT_TRUE(Contains(log, "VOXR Package Download mode is set.")) << log;
  EXPECT_TRUE(Contains(log, "DMG path for current app is " + image)) << log;
  EXPECT_TRUE(Contains(log, "VOXR package download configuration read from embedded JSON"))
      << log;
}

// An install database in the sandbox in which VRDR 1.0 (64-bit) is installed.
void InstallProduct(const InstallerSandbox& media) {
  // The row stores the platform as 64Bit, while the tests pass --productPlatform=osx10-64. The
  // uninstall tests rely on the program treating both as the same product.
  velna::app::testing::MakeInstallDatabase(
      media.root(),
      "INSERT INTO product_installation_info VALUES ('VRDR', '1.0', '64Bit', 1);"
      "INSERT INTO product_installation_meta_info VALUES ('VRDR', '1.0', '64Bit', 'Name', "
      "'Pro');");
}

TEST(InstallerRunTest, UninstallRelaunchesFromAPrivateTemporaryCopyAndRemovesIt) {
  InstallerSandbox media;
  media.Sign();
  InstallProduct(media);
  // The password is passed so that the log can be searched for it afterwards; the uninstall itself
  // runs silently.
  velna::testing::ChildResult result =
      media.Run({"--uninstall=1", "--sapCode=VRDR", "--codexVersion=1.0",
                 "--productPlatform=osx10-64", "--silent=1", "--proxyPassword=Secr3tPass"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  // The copy runs on after its parent ended; wait for both ends of run.
  ASSERT_TRUE(media.WaitForLogCount("Workflow end.", 2)) << media.LogText();
  std::string log = media.LogText();
  // The two lines come from the two processes: the first from the one started here, the second
  // from the copy it launched.
  EXPECT_TRUE(Contains(log, "Copied and launched self to run from temp location.")) << log;
  EXPECT_TRUE(Contains(log, "App already running from temp location")) << log;
  // Deletion succeeds quietly (its line is a debug line); a failure warns.
  EXPECT_FALSE(Contains(log, "Failed to delete self.")) << log;
  // Checked after both processes have ended their runs, so the search covers what the copy logged
  // as well as its parent.
  EXPECT_FALSE(Contains(log, "Secr3tPass"));
  // Nothing of the copy is left in the temporary folder; the media stays.
  for (const auto& entry : std::filesystem::directory_iterator(media.Path("tmp"))) {
    EXPECT_FALSE(Contains(entry.path().filename().string(), "VelnaInstaller-"))
        << entry.path();
  }
  EXPECT_TRUE(std::filesystem::exists(media.executable()));
}

// The folders of relaunched copies that ended without removing theirs
// (killed, or ended by the bound after a signal) go with the next relaunch;
// a live copy's folder and a folder that is no run folder stay.
TEST(InstallerRunTest, ARelaunchRemovesWhatCopiesThatEndedLeft) {
  // Three folders with the same name pattern, contents and mode are set up. They differ in two
  // things alone: whether the marker file is there and whether a living process uses the folder.
  InstallerSandbox media;
  media.Sign();
  InstallProduct(media);
  const std::string tmp = media.Path("tmp");
  const std::string dead = tmp + "/VelnaInstaller-dead01";
  const std::string live = tmp + "/VelnaInstaller-live01";
  const std::string foreign = tmp + "/VelnaInstaller-other1";
  for (const std::string& folder : {dead, live, foreign}) {
    velna::testing::MakeDirs(folder + "/Install.app");
    ASSERT_EQ(0, chmod(folder.c_str(), 0700));
  }
  // The marker makes this a run folder, and no process holds it, which is how a killed copy leaves
  // things. The foreign folder gets no marker and so must be left alone.
  std::ofstream(dead + "/" + VORERaruz::kRunFolderMarker).close();
  std::unique_ptr<velna::testing::ChildProcess> copy =
      velna::testing::StartChild("UseRunFolders", {live});
  // The relaunch must not start before the child reports that it holds its folder; until then the
  // live folder could look abandoned.
  ASSERT_TRUE(copy->WaitForOutput("in use", 30'000)) << copy->Wait(1000).err;
  velna::testing::ChildResult result =
      media.Run({"--uninstall=1", "--sapCode=VRDR", "--codexVersion=1.0",
                 "--productPlatform=osx10-64", "--silent=1"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  // Both processes must have ended before the folder is listed, or the folder of the new copy
  // could still be there.
  ASSERT_TRUE(media.WaitForLogCount("Workflow end.", 2)) << media.LogText();
  std::vector<std::string> left;
  for (const std::string& name : velna::testing::FolderEntries(tmp)) {
    if (name.rfind("VelnaInstaller-", 0) == 0) left.push_back(name);
  }
  // The comparison depends on order and expects the names sorted. It also fails if the relaunch
  // left a folder of its own behind.
  EXPECT_EQ(left, (std::vector<std::string>{"VelnaInstaller-live01", "VelnaInstaller-other1"}))
      << media.LogText();
  // Ended only after the listing, because the live folder counts as in use for as long as this
  // child runs.
  copy->Kill(SIGKILL);
  (void)copy->Wait(30'000);
}

TEST(InstallerRunTest, ABundleAlreadyUnderTheTemporaryFolderIsNeitherCopiedNorDeleted) {
  InstallerSandbox media;
  media.Sign();
  InstallProduct(media);
  // The user unpacked the installer under /tmp/work.
  std::string work = media.Path("tmp/work");
  velna::testing::MakeDirs(work);
  // Copied after signing, so the unpacked bundle carries its signature with it.
  std::filesystem::copy(media.media(), work, std::filesystem::copy_options::recursive);
  std::string executable = work + "/Install.app/Contents/MacOS/Install";
  velna::testing::ChildOptions options;
  velna::testing::ChildResult result = velna::testing::RunProgram(
      executable, {"--uninstall=1", "--sapCode=VRDR", "--codexVersion=1.0",
                   "--productPlatform=osx10-64", "--silent=1"},
      options, 120'000);
  EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out;
  std::string log = media.LogText();
  EXPECT_TRUE(Contains(log, "App already running from temp location")) << log;
  // Together with the line above, this shows the run recognised its place and went on in the same
  // process.
  EXPECT_FALSE(Contains(log, "Copied and launched self")) << log;
  EXPECT_TRUE(std::filesystem::exists(executable));
}

TEST(InstallerRunTest, UninstallOfAProductThatIsNotInstalledStops) {
  InstallerSandbox media;
  media.Sign();
  InstallProduct(media);
  // Version and platform match the installed VRDR row, so the product code is the one value that
  // can make the lookup fail.
  velna::testing::ChildResult result = media.Run(
      {"--uninstall=1", "--sapCode=NOPE", "--codexVersion=1.0", "--productPlatform=osx10-64",
       "--silent=1"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Contains(result.out, "Specified product is not installed on this machine."));
}

// The user's side of the helper channel, as the test runs it.
MessageGateway* g_userSide = nullptr;
// Carries what the gateway posts for the other process to the channel; envelopes for other
// channels are dropped.
void TestRouter(int channel, const std::string& envelope) {
  if (channel == MessageGateway::kChannelOtherProcess) (void)g_userSide->writePacket(envelope);
}

TEST(InstallerRunTest, HelperCopyAnswersQuitOverTheChannel) {
  InstallerSandbox media;
  media.Sign();
  MessageGateway user;
  // Set before the callback is registered, since the router uses the pointer without checking it.
  g_userSide = &user;
  ASSERT_TRUE(user.setCallback("", &TestRouter));
  user.setPeerTimeoutMillis(60'000);
  // The channel comes before the helper process, because the helper gets the pipe name on its
  // command line.
  ASSERT_TRUE(user.prepareChannel());
  velna::testing::ChildProcess helper(media.executable(),
                                      {"--pipename=" + user.getPipeName(), "--silent=1"});
  ASSERT_TRUE(user.init(true));
  user.postMessage(MessageGateway::kChannelOtherProcess, "quit", "");
  velna::testing::ChildResult result = helper.Wait(60'000);
  // The pointer is cleared after close, so a message routed up to that moment still finds its
  // gateway.
  user.close();
  g_userSide = nullptr;
  EXPECT_EQ(result.exitCode, 0) << result.out;
  std::string log = media.LogText();
  EXPECT_TRUE(Contains(log, "ESD Helper mode set.")) << log;
  EXPECT_TRUE(Contains(log, "Helper received quit.")) << log;
}

// The elevated copy waits for its peer for an hour; ended by a signal in
// that time it removes its channel folder and FIFOs.
TEST(InstallerRunTest, HelperEndedBySignalWhileWaitingRemovesItsPipes) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    InstallerSandbox media;
    media.Sign();
    const std::string name = "5F0C2A7E-31B4-4C8D-9E60-0A1B2C3D4E5F";
    const std::string folder = CommBridgeImpl::ChannelFolder(media.Path("tmp"), name);
    // The user's side prepared the channel, then went silent.
    CommBridgeImpl starter;
    ASSERT_EQ(0, starter.prepareChannel(name));
    velna::testing::ChildProcess helper(media.executable(),
                                        {"--pipename=" + name, "--silent=1"});
    // The copy has taken the key: it holds the folder now.
    bool taken = false;
    // Polls until the key file is gone, for at most 1200 waits of 50 ms, about 60 seconds. A
    // signal sent earlier could hit the helper before it holds the folder it has to remove.
    for (int i = 0; i < 1200 && !taken; ++i) {
      taken = access((folder + "/" + name + "_KEY").c_str(), F_OK) != 0;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(taken) << folder;
    helper.Kill(signal);
    velna::testing::ChildResult result = helper.Wait(60'000);
    // The helper must be reported as ended by the signal itself and not with an ordinary exit
    // code, even though it cleans up first.
    EXPECT_EQ(signal, result.signal);
    // Checked while starter is still in scope, so the removal cannot be the work of its
    // destructor.
    EXPECT_NE(0, access(folder.c_str(), F_OK)) << folder;
  }
}

TEST(InstallerRunTest, HelperRefusesAPipeNameThatIsNotAGuid) {
  InstallerSandbox media;
  media.Sign();
  // A path that climbs out of its folder, a name that is too short, and 36 hexadecimal digits: the
  // last has the length of a GUID but lacks its hyphens, so checking length and characters alone
  // would let it pass.
  for (const char* name : {"../../etc/x", "abc", "0123456789ABCDEF0123456789ABCDEF0123"}) {
    SCOPED_TRACE(name);
    velna::testing::ChildResult result =
        media.Run({std::string("--pipename=") + name, "--silent=1"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(Contains(result.out, kExitCodeOne));
  }
}

}  // namespace
