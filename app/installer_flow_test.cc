// Whole silent runs of the real executable in a sandbox root: the user's
// workflow, the elevated copy it starts, the stand-in install-manager and
// identity libraries and loopback HTTPS services; each run to its exit code
// and its effect on disk and in the install database.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "app/installer_sandbox_testutil.h"
#include "app/testsupport/installer_flow_testutil.h"
#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "services/identity/zul_user_profile.h"
#include "standins/identity_library/user_store.h"
#include "startup/products/esd_meta_data.h"
#include "testing/child_process.h"
#include "testing/download_progress.h"
#include "testing/http/closed_port.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/test_proxy_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"
#include "ui/mediator/view_mediator_base.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/package_download/download_slot_testutil.h"
#include "workflows/package_download/package_download_states.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::ElevatedCopies;
using velna::app::testing::InstallerFlowTest;
using velna::app::testing::InstallerSandbox;
using velna::testing::ReadFile;

const std::vector<std::string>& kUpdate = velna::app::testing::UpdateArguments();

class UpdateRunTest : public InstallerFlowTest {
 protected:
  // The run ended well, with the second version where the first one was.
  void ExpectTheSecondVersion(const velna::testing::ChildResult& result) {
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
    EXPECT_EQ("#!/bin/sh\necho two\n", Launcher());
    EXPECT_EQ(1, Status("2.0"));
  }
};

TEST_F(UpdateRunTest, UpdateInstallsTheNewVersionWhereTheOldOneWas) {
  InstallFirstVersion();
  EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
  SignIn();
  velna::testing::ChildResult result = RunFromTemp(kUpdate);
  ExpectTheSecondVersion(result);
  // The feature flags were asked for, with the signed-in user's token.
  EXPECT_EQ(1, server_.RequestCount("/velna-ffc-external/core/v3/features"));
  // The update's analytics events went to the event service.
  std::string events;
  for (const auto& request : server_.Requests()) events += request.body;
  EXPECT_TRUE(Contains(events, "DOVOZ_UPDATE_START")) << events;
  EXPECT_TRUE(Contains(events, "DOVOZ_UPDATE_PRODUCT_UPDATE_END")) << events;
}

// The default update, with its information: the update check runs in a
// copy that is not elevated (state 2); once the update is offered (state 39
// waits for the answer), the run quits and closes that copy (state 1) and
// starts the elevated one, which installs the update.
TEST_F(UpdateRunTest, UpdateWithItsInformationChecksInAPlainCopyThenUpdatesElevated) {
  InstallFirstVersion();
  SignIn();
  velna::testing::ChildResult result = RunFromTemp(
      {"--update=1", "--sapCode=VLNA", "--codexVersion=1.0", "--productPlatform=linux-64"});
  ExpectTheSecondVersion(result);
  EXPECT_TRUE(Contains(result.out, "Checking for update...")) << result.out;
  EXPECT_TRUE(Contains(result.out, "Update is available")) << result.out;
  EXPECT_LT(result.out.find("Checking for update..."), result.out.find("Update is available"));
  // Two copies with the run's pipe name: the plain one for the check, then
  // the elevated one; each ended on the run's "quit".
  const std::vector<std::string> lines = media_.LogLines();
  auto pid = [](const std::string& line) {
    const size_t first = line.find(" | ");
    const size_t second = line.find(" | ", first + 3);
    const size_t third = line.find(" | ", second + 3);
    return third == std::string::npos ? std::string()
                                      : line.substr(second + 3, third - second - 3);
  };
  auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return Contains(line, "ESD Update mode set.");
  });
  ASSERT_NE(lines.end(), start) << media_.LogText();
  std::vector<std::string> copies;
  for (auto line = start; line != lines.end(); ++line) {
    if (Contains(*line, "ESD Helper mode set.")) copies.push_back(pid(*line));
  }
  ASSERT_EQ(2u, copies.size()) << media_.LogText();
  EXPECT_NE(copies[0], copies[1]);
  for (const std::string& copy : copies) {
    EXPECT_EQ(1, std::count_if(start, lines.end(),
                               [&](const std::string& line) {
                                 return pid(line) == copy &&
                                        Contains(line, "Helper received quit.");
                               }))
        << copy << "\n"
        << media_.LogText();
  }
}

// Nobody can sign in during a silent run: its sign-in completes without a
// device token and the update goes on without a signed-in user.
TEST_F(UpdateRunTest, UpdateWithoutASignedInUserGoesOnWithoutOne) {
  InstallFirstVersion();
  velna::testing::ChildResult result = RunFromTemp(kUpdate);
  ExpectTheSecondVersion(result);
  // Nothing was exchanged for the empty token.
  EXPECT_EQ(0, server_.RequestCount("/zul/token/v1"));
}

TEST_F(InstallerFlowTest, ErrorRunsEndWithTheirCodeAndTheLogsPath) {
  InstallFirstVersion();
  struct Case {
    const char* what;
    std::function<void()> before;
    int exitCode;
    std::map<std::string, std::string> env = {};
  };
  std::unique_ptr<VORERaruz::SystemLevelMutex> heldMutex;
  std::unique_ptr<VORERaruz::NativeLock> heldLock;
  velna::testing::TestProxyServer proxy("proxy-user", "proxy-secret");
  const Case cases[] = {
      {"network down",
       [this] {
         SignIn();
         media_.SetServiceHost(media_.ClosedHost());
       },
       118},
      {"a proxy that wants credentials nobody gave",
       [this] { media_.SetServiceHost(server_.HostPort()); },
       124,
       {{"https_proxy", proxy.Url()}}},
      {"another installer runs",
       [&] {
         heldMutex = std::make_unique<VORERaruz::SystemLevelMutex>(
             WorkflowManager::kBootstrapperLockId);
         ASSERT_TRUE(heldMutex->acquireLock());
       },
       81},
      {"another installer holds the desktop application's lock",
       [&] {
         heldMutex = std::make_unique<VORERaruz::SystemLevelMutex>(
             WorkflowManager::kZepInstallationLockId);
         ASSERT_TRUE(heldMutex->acquireLock());
       },
       81},
      {"the older application manager runs",
       [&] {
         heldMutex.reset();
         heldLock = std::make_unique<VORERaruz::NativeLock>(WorkflowManager::kRQMWorkflowLockId,
                                                            255, VORERaruz::kLockTypeTemporary,
                                                            nullptr, false);
         ASSERT_TRUE(heldLock->acquireLock());
       },
       82},
      {"the library fails the update",
       [&] {
         heldLock.reset();
         Script(
             "<operation name=\"update\" steps=\"3\" failAt=\"2\" failCode=\"113\" "
             "failResumable=\"true\"/>");
       },
       113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    velna::testing::ChildResult result = RunFromTemp(kUpdate, c.env);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: " + std::to_string(c.exitCode))) << result.out;
    // Whoever scripts the run finds the reason in the log it names.
    EXPECT_TRUE(Contains(result.out, "The installer's log: " + media_.root())) << result.out;
    // Nothing changed: the first version stays.
    EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
  }
}

TEST_F(InstallerFlowTest, ACopyThatDiesDuringTheUpdateEndsTheRunWithoutAWait) {
  InstallFirstVersion();
  SignIn();
  Script("<operation name=\"update\" steps=\"2000\" stepMillis=\"50\"/>");
  std::vector<std::string> args = kUpdate;
  args.push_back("--silent=1");
  const std::string executable = work_ + "/Install.app/Contents/MacOS/Install";
  velna::testing::ChildProcess run(executable, args);
  // Wait until the library works on the update, then end its process.
  bool updating = false;
  for (int i = 0; i < 6000 && !updating; ++i) {
    for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
      updating = updating || Contains(line, "|update|");
    }
    if (!updating) usleep(20'000);
  }
  ASSERT_TRUE(updating);
  std::vector<pid_t> copies = ElevatedCopies(executable);
  ASSERT_FALSE(copies.empty());
  for (pid_t pid : copies) ASSERT_EQ(0, kill(pid, SIGKILL));
  velna::testing::ChildResult result = run.Wait(120'000);
  EXPECT_EQ(1, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 1")) << result.out;
  EXPECT_EQ(0, result.signal);
}

TEST_F(InstallerFlowTest, ProductInstallInstallsTheDesktopApplicationThenTheProduct) {
  std::string library;
  velna::testing::ChildResult result = InstallFromMedia(library);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  const std::string program =
      media_.Path("opt/Velna/Utilities/Velna Vorella/ZEP/Vorella.app/Contents/MacOS/Vorella");
  EXPECT_TRUE(std::filesystem::exists(program));
  EXPECT_TRUE(std::filesystem::exists(media_.Path("var/lib/Velna/KWR/Core/VelnaRUV.dylib")));
  EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
  EXPECT_EQ(1, Status("1.0"));
  EXPECT_TRUE(Contains(media_.LogText(), "Loaded RUV successfully from path: " + library))
      << media_.LogText();
}

// An install folder is carried byte for byte or refused, never changed into
// another folder: a name with a Latin-1 byte (Linux names are bytes), which
// the installer's messages cannot carry, is refused with the invalid install
// location's code before anything is installed, and no folder with U+FFFD
// in its place is made; a UTF-8 name that is not ASCII is installed into as
// it is.
TEST_F(InstallerFlowTest, AnInstallFolderIsCarriedByteForByteOrRefused) {
  struct Case {
    const char* what;
    std::string folder;
    int exitCode;
  } cases[] = {
      {"a Latin-1 byte", "caf\xE9", 179},
      {"UTF-8", "caf\xC3\xA9", 0},
  };
  AddProductToMedia();
  SignIn();
  const std::string shown = media_.Path("caf\xEF\xBF\xBD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = media_.Path(c.folder);
    velna::testing::ChildResult result =
        media_.Run({"--silent=1", "--installDir=" + folder, "--skipLaunch=true"}, {}, 300'000);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: " + std::to_string(c.exitCode))) << result.out;
    EXPECT_FALSE(std::filesystem::exists(shown));
    if (c.exitCode == 0) {
      EXPECT_EQ("#!/bin/sh\necho one\n",
                velna::testing::ReadFile(folder + "/Velna Lab/bin/launch"));
      EXPECT_EQ(1, Status("1.0"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder + "/Velna Lab"));
      EXPECT_NE(1, Status("1.0"));
      EXPECT_TRUE(Contains(media_.LogText(), "The install location " + media_.Path("caf\\xE9") +
                                                 " is not valid UTF-8: it is refused"))
          << media_.LogText();
    }
  }
}

// The uninstall from the command line removes what the product install from
// the media put in place: the product's folder and its install record.
TEST_F(InstallerFlowTest, UninstallRemovesTheProductTheMediaInstalled) {
  std::string library;
  velna::testing::ChildResult install = InstallFromMedia(library);
  ASSERT_EQ(0, install.exitCode) << install.out << media_.LogText();
  ASSERT_EQ("#!/bin/sh\necho one\n", Launcher());
  ASSERT_EQ(1, Rows("VLNA"));
  ASSERT_EQ(1, Status("1.0"));
  velna::testing::ChildResult result = RunFromTemp(
      {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0", "--productPlatform=linux-64"});
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Velna Lab")));
  EXPECT_EQ(0, Rows("VLNA"));
  EXPECT_EQ(static_cast<int>(kNXInstallStatusNotInstalled), Status("1.0"));
}

// The suite (mode 4) from the media: the desktop application, then two
// products of ours and a third-party product with its own installer. The
// first run's third-party installer fails: the run ends with its exit code
// after the products before it; the second run installs the whole suite.
TEST_F(InstallerFlowTest, SuiteInstallsItsProductsAndTheThirdPartyProduct) {
  const std::string failure = media_.Path("fonts-installer-fails");
  AddSuiteToMedia("#!/bin/sh\necho quartz\n",
                  "#!/bin/sh\n[ -e \"" + failure +
                      "\" ] && exit 7\nmkdir -p \"$1/Velna Fonts\" "
                      "&& echo fonts > \"$1/Velna Fonts/fonts.txt\"\n");
  SignIn();

  for (const int exitCode : {7, 0}) {
    SCOPED_TRACE("the third-party installer ends with " + std::to_string(exitCode));
    if (exitCode == 0) std::filesystem::remove(failure);
    if (exitCode != 0) std::ofstream(failure) << "fail\n";
    velna::testing::ChildResult result =
        media_.Run({"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"},
                   {}, 300'000);
    EXPECT_EQ(exitCode, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: " + std::to_string(exitCode))) << result.out;
    EXPECT_TRUE(std::filesystem::exists(media_.Path(
        "opt/Velna/Utilities/Velna Vorella/ZEP/Vorella.app/Contents/MacOS/Vorella")));
    EXPECT_EQ("#!/bin/sh\necho quartz\n", ReadFile(media_.Path("apps/QRTZ/bin/launch")));
    EXPECT_EQ("#!/bin/sh\necho one\n", ReadFile(media_.Path("apps/VLNA/bin/launch")));
    NXRUVDBHelper database(0, true);
    EXPECT_EQ(
        1, static_cast<int>(database.getProductInstallStatus("QRTZ", "3.0", "linux-64", true)));
    EXPECT_EQ(1, Status("1.0"));
    EXPECT_EQ(1, Rows("QRTZ"));
    EXPECT_EQ(1, Rows("VLNA"));
    // The third-party installer ran, as root, with the chosen install folder.
    EXPECT_EQ(exitCode == 0,
              std::filesystem::exists(media_.Path("apps/Velna Fonts/fonts.txt")));
  }
  EXPECT_TRUE(Contains(media_.LogText(), "ESD Suite mode set.")) << media_.LogText();
  EXPECT_EQ("fonts\n", ReadFile(media_.Path("apps/Velna Fonts/fonts.txt")));
}

// A suite's third-party installer is judged by its list of success codes:
// a list without codes accepts whatever it returns, and a listed code is
// read as a number (" 0" is 0). Either way the whole run ends 0.
TEST_F(InstallerFlowTest, ASuiteThirdPartyInstallerIsJudgedByItsListedCodes) {
  struct Row {
    const char* name;
    int exit;
    const char* codes;
  } rows[] = {
      {"no codes, exit 3", 3, ""},
      {"the code \" 0\", exit 0", 0, "<ExitCode> 0</ExitCode>"},
  };
  const std::string exitFile = media_.Path("fonts-exit");
  AddSuiteToMedia("#!/bin/sh\necho quartz\n",
                  "#!/bin/sh\nmkdir -p \"$1/Velna Fonts\" && echo fonts > \"$1/Velna "
                  "Fonts/fonts.txt\"\nexit $(cat \"" +
                      exitFile + "\")\n");
  SignIn();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(exitFile, std::ios::trunc) << row.exit << "\n";
    media_.AddFile("products/SuiteInfo.xml", SuiteInfoXml(row.codes));
    std::filesystem::remove_all(media_.Path("apps/Velna Fonts"));
    velna::testing::ChildResult result =
        media_.Run({"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"},
                   {}, 300'000);
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
    EXPECT_EQ("fonts\n", ReadFile(media_.Path("apps/Velna Fonts/fonts.txt")));
    EXPECT_FALSE(Contains(media_.LogText(), "Third party installer")) << media_.LogText();
  }
}

// The customised-package download (mode 6): the package description in a
// file named by --embeddedData, the package on the loopback CDN.
class PackageDownloadRunTest : public InstallerFlowTest {
 protected:
  void SetUp() override {
    InstallerFlowTest::SetUp();
    if (IsSkipped()) return;
    media_.SetServiceHost(server_.HostPort(),
                          secrets_ + "package-download = " + server_.HostPort() + "\n");
    body_ = velna::testing::MakeBody(400000);
    server_.SetRoute("/voxr/VelnaKit.zip", PackageAnswer(body_));
    downloads_ = media_.Path("downloads");
    velna::testing::MakeDirs(downloads_);
  }

  // The arguments of a mode-6 run with a package description whose size and
  // expiry are given.
  std::vector<std::string> DownloadArguments(const std::string& size, long long expiryMillis) {
    const std::string url = server_.Url("/voxr/VelnaKit.zip");
    const std::string json = media_.Path("package.json");
    std::ofstream(json) << "{\"packageName\": \"Velna Studio Kit\", \"packageId\": \"kit-1\", "
                        << "\"downloadUrl\": \"" << url << "\", \"headUrl\": \"" << url
                        << "\", "
                        << "\"downloadFileSize\": " << size << ", "
                        << "\"downloadFileName\": \"VelnaKit.zip\", "
                        << "\"expiryTimestamp\": " << expiryMillis << "}";
    return {"--silent=1", "--embeddedData=" + json, "--downloadDir=" + downloads_};
  }

  // The arguments of a mode-6 run for the package `body`, good for a day.
  std::vector<std::string> DownloadArguments(const std::string& body) {
    return DownloadArguments(std::to_string(body.size()), NowMillis() + 86'400'000);
  }

  velna::testing::ChildResult RunDownload(const std::string& size, long long expiryMillis) {
    return media_.Run(DownloadArguments(size, expiryMillis), {}, 300'000);
  }

  // Starts a run with `args` in English.
  std::unique_ptr<velna::testing::ChildProcess> StartRun(const std::vector<std::string>& args) {
    velna::testing::ChildOptions options;
    options.env["LANG"] = "en_US.UTF-8";
    return std::make_unique<velna::testing::ChildProcess>(media_.executable(), args, options);
  }

  // The server's answer with the package `body`.
  static velna::testing::HttpResponse PackageAnswer(const std::string& body) {
    velna::testing::HttpResponse answer;
    answer.body = body;
    answer.etag = "\"v1\"";
    return answer;
  }

  // The first byte a request asks for with a range of "bytes=first-last",
  // when that is more than the two bytes of the engine's probe.
  static std::optional<unsigned long long> SegmentStart(
      const velna::testing::HttpRequestRecord& r) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2 ||
        last - first + 1 == 2) {
      return std::nullopt;
    }
    return first;
  }

  static constexpr uint64_t kSegment = 2 * 1024 * 1024;  // the engine's

  // Serves the package `body`; while `holdTail` is set, the segments after
  // the first two stall.
  void ServeWithTheTailHeld(const std::string& body, const std::atomic<bool>& holdTail) {
    server_.SetRouteHandler(
        "/voxr/VelnaKit.zip", [body, &holdTail](const velna::testing::HttpRequestRecord& r) {
          velna::testing::HttpResponse answer = PackageAnswer(body);
          const std::optional<unsigned long long> start = SegmentStart(r);
          if (holdTail && start && *start >= 2 * kSegment) {
            answer.faults.stallAfterBytes = 0;
            answer.faults.stallFor = std::chrono::seconds(60);
          }
          return answer;
        });
  }

  // Starts a run with `args` and kills it (SIGKILL) once the resume record
  // in the download folder has two segments on record.
  void KillOnceTwoSegmentsAreOnRecord(const std::vector<std::string>& args) {
    std::unique_ptr<velna::testing::ChildProcess> run = StartRun(args);
    bool recorded = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!recorded && std::chrono::steady_clock::now() < end) {
      recorded = velna::testing::RecordedSegments(velna::testing::ResumeRecordIn(downloads_), 5,
                                                  kSegment) >= 2;
      if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(recorded) << media_.LogText();
    run->Kill(SIGKILL);
    EXPECT_EQ(run->Wait().signal, SIGKILL);
  }

  // Runs `args` again, with the package `body` served whole: the run leaves
  // the package, without fetching the two segments on record again.
  void ExpectTheNextRunGoesOnFromTwoSegments(const std::vector<std::string>& args,
                                             const std::string& body) {
    server_.ClearLog();
    const velna::testing::ChildResult next = media_.Run(args, {}, 300'000);
    EXPECT_EQ(0, next.exitCode) << next.out << media_.LogText();
    EXPECT_TRUE(ReadFile(downloads_ + "/VelnaKit.zip") == body);
    EXPECT_LE(
        velna::testing::BytesAskedFor(server_.Requests(), "/voxr/VelnaKit.zip", body.size()),
        body.size() - 2 * kSegment);
  }

  static long long NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::string body_;
  std::string downloads_;
};

TEST_F(PackageDownloadRunTest, DownloadsThePackageIntoTheChosenFolder) {
  velna::testing::ChildResult result =
      RunDownload(std::to_string(body_.size()), NowMillis() + 86'400'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_EQ(velna::testing::FolderEntries(downloads_),
            std::vector<std::string>{"VelnaKit.zip"});
  EXPECT_EQ(body_, ReadFile(downloads_ + "/VelnaKit.zip"));
}

TEST_F(PackageDownloadRunTest, AnExpiredPackageOrAFullDiskEndsWithItsCode) {
  struct Case {
    const char* what;
    std::string size;
    long long expiry;
    int exitCode;
  };
  const Case cases[] = {
      {"expired a second ago", std::to_string(body_.size()), NowMillis() - 1000, 132},
      // More than any volume here holds.
      {"no room for the package", "4000000000000000000", NowMillis() + 86'400'000, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velna::testing::ChildResult result = RunDownload(c.size, c.expiry);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: " + std::to_string(c.exitCode))) << result.out;
    EXPECT_TRUE(Contains(result.out, "The installer's log: ")) << result.out;
    EXPECT_TRUE(velna::testing::FolderEntries(downloads_).empty());
    EXPECT_EQ(0, server_.RequestCount("/voxr/VelnaKit.zip"));
  }
}

TEST_F(PackageDownloadRunTest, AKilledDownloadIsResumedByTheNextRun) {
  const std::string body = velna::testing::MakeBody(4 * kSegment + 1000, 31);
  // The first run gets the first two segments; the others wait.
  std::atomic<bool> holdTail{true};
  ServeWithTheTailHeld(body, holdTail);
  const std::vector<std::string> args = DownloadArguments(body);
  ASSERT_NO_FATAL_FAILURE(KillOnceTwoSegmentsAreOnRecord(args));
  holdTail = false;
  ExpectTheNextRunGoesOnFromTwoSegments(args, body);
  EXPECT_EQ(velna::testing::FolderEntries(downloads_),
            std::vector<std::string>{"VelnaKit.zip"});
}

// A root run into a folder every user may write (sticky, as /tmp is), where
// another user holds a lock file at every working name of the package with
// a live process: their files are passed over and left as they are, and
// the package lands. A run killed in the middle leaves a lock file that the
// other user cannot open, let alone hold; the next run goes on with the
// killed run's download.
TEST_F(PackageDownloadRunTest, AnotherUsersHeldLockFilesStopNeitherTheDownloadNorItsResume) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (geteuid() != 0 || stranger.empty()) {
    GTEST_SKIP() << "needs root and the second test user velnatest2";
  }
  ASSERT_EQ(0, chmod(media_.root().c_str(), 0755));
  ASSERT_EQ(0, chmod(downloads_.c_str(), 01777));
  const std::string body = velna::testing::MakeBody(4 * kSegment + 1000, 41);
  std::atomic<bool> holdTail{true};
  ServeWithTheTailHeld(body, holdTail);
  const std::vector<std::string> args = DownloadArguments(body);
  VOXRPackageInfo package;
  package.packageId = "kit-1";
  package.downloadUrl = server_.Url("/voxr/VelnaKit.zip");
  package.downloadFileSize = std::to_string(body.size());
  const std::string base = PackageDownloadName(package);
  std::vector<std::string> theirs = velna::workflow_testing::LockPaths(downloads_, base, 16);
  std::vector<std::string> refused;
  auto holder = velna::workflow_testing::HoldAsAnotherUser(
      stranger, theirs, velna::workflow_testing::OthersHold::kSharedFlock, &refused);
  ASSERT_TRUE(refused.empty());
  ASSERT_NO_FATAL_FAILURE(KillOnceTwoSegmentsAreOnRecord(args));
  EXPECT_TRUE(Contains(media_.LogText(),
                       "Another user's files take 16 of this package's working names"))
      << media_.LogText();
  const std::string left = downloads_ + "/" + base + "-17.lock";
  ASSERT_TRUE(std::filesystem::exists(left));
  auto late = velna::workflow_testing::HoldAsAnotherUser(
      stranger, {left}, velna::workflow_testing::OthersHold::kSharedFlock, &refused);
  EXPECT_EQ(refused, std::vector<std::string>{left});

  holdTail = false;
  ExpectTheNextRunGoesOnFromTwoSegments(args, body);
  std::vector<std::string> expected = {"VelnaKit.zip"};
  for (const std::string& path : theirs) expected.push_back(path.substr(downloads_.size() + 1));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(velna::testing::FolderEntries(downloads_), expected);
}

// A download folder named on the command line is carried byte for byte: the
// run works in its own process, through the folder's descriptor, and never
// passes the folder on in a message. A name with a Latin-1 byte gets the
// package, and no folder with U+FFFD in its place is made.
TEST_F(PackageDownloadRunTest, ADownloadFolderWhoseNameIsNotUtf8IsCarriedByteForByte) {
  downloads_ = media_.Path("caf\xE9");
  velna::testing::ChildResult result = media_.Run(DownloadArguments(body_), {}, 300'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_EQ(body_, ReadFile(downloads_ + "/VelnaKit.zip"));
  EXPECT_FALSE(std::filesystem::exists(media_.Path("caf\xEF\xBF\xBD")));
}

// Another user's empty files at every working name a root run looks at, in
// a folder every user may write (the names follow from the package's
// description, and show in the folder as soon as any run starts): the run
// works on a name drawn at random and ends as usual, their files left as
// they are.
TEST_F(PackageDownloadRunTest, AnotherUsersFilesAtEveryWorkingNameStopNoDownload) {
  const std::string stranger = velna::testing::SecondTestUserName();
  const struct passwd* account = stranger.empty() ? nullptr : getpwnam(stranger.c_str());
  if (geteuid() != 0 || account == nullptr) {
    GTEST_SKIP() << "needs root and the second test user velnatest2";
  }
  ASSERT_EQ(0, chmod(media_.root().c_str(), 0755));
  ASSERT_EQ(0, chmod(downloads_.c_str(), 01777));
  VOXRPackageInfo package;
  package.packageId = "kit-1";
  package.downloadUrl = server_.Url("/voxr/VelnaKit.zip");
  package.downloadFileSize = std::to_string(body_.size());
  const std::string base = PackageDownloadName(package);
  std::vector<std::string> expected = {"VelnaKit.zip"};
  for (const std::string& path : velna::workflow_testing::LockPaths(downloads_, base, 1024)) {
    std::ofstream{path};
    ASSERT_EQ(0, lchown(path.c_str(), account->pw_uid, account->pw_gid)) << path;
    expected.push_back(path.substr(downloads_.size() + 1));
  }
  std::sort(expected.begin(), expected.end());

  velna::testing::ChildResult result = media_.Run(DownloadArguments(body_), {}, 300'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_EQ(body_, ReadFile(downloads_ + "/VelnaKit.zip"));
  EXPECT_EQ(velna::testing::FolderEntries(downloads_), expected);
  EXPECT_TRUE(Contains(media_.LogText(),
                       "Another user's files take 1024 of this package's "
                       "working names"))
      << media_.LogText();
  EXPECT_TRUE(Contains(media_.LogText(), "a name drawn at random")) << media_.LogText();
}

// Two runs of one package into one folder at once: each works on a name of
// its own, neither removes what the other holds, and both leave the whole
// package (the second under the next free name). The server holds every
// segment until both runs have asked for the file's size, so that the two
// downloads overlap.
TEST_F(PackageDownloadRunTest, TwoRunsOfOnePackageIntoOneFolderBothLeaveThePackage) {
  const std::string body = velna::testing::MakeBody(2 * kSegment + 777, 37);
  std::atomic<int> heads{0};
  server_.SetRouteHandler(
      "/voxr/VelnaKit.zip", [&](const velna::testing::HttpRequestRecord& r) {
        if (r.method == "HEAD") {
          ++heads;
        } else if (SegmentStart(r)) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (heads.load() < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        return PackageAnswer(body);
      });
  const std::vector<std::string> args = DownloadArguments(body);
  std::unique_ptr<velna::testing::ChildProcess> one = StartRun(args);
  std::unique_ptr<velna::testing::ChildProcess> two = StartRun(args);
  const velna::testing::ChildResult first = one->Wait(300'000);
  const velna::testing::ChildResult second = two->Wait(300'000);
  EXPECT_GE(heads.load(), 2);
  EXPECT_EQ(0, first.exitCode) << first.out << media_.LogText();
  EXPECT_EQ(0, second.exitCode) << second.out << media_.LogText();
  const std::vector<std::string> entries = velna::testing::FolderEntries(downloads_);
  EXPECT_EQ(entries, (std::vector<std::string>{"VelnaKit(1).zip", "VelnaKit.zip"}))
      << media_.LogText();
  for (const std::string& name : entries) {
    EXPECT_TRUE(ReadFile(downloads_ + "/" + name) == body) << name;
  }
  EXPECT_TRUE(Contains(media_.LogText(), "Another run is downloading this package into "))
      << media_.LogText();
}

// SIGTERM of a silent run is the user's cancel: the transfer in flight stops
// at once, however long the server would take, and nothing of the download
// stays in the chosen folder (the user asked for nothing to be kept).
TEST_F(PackageDownloadRunTest, ACancelStopsTheDownloadAtOnceAndLeavesNothing) {
  const std::string body = velna::testing::MakeBody(4 * kSegment + 1000, 33);
  struct Case {
    const char* what;
    // The server: every answer after a minute, or the last segments never.
    bool answersLate;
  };
  for (const Case& c : {Case{"before the server's first answer (a minute late)", true},
                        Case{"while segments are written and others stall", false}}) {
    SCOPED_TRACE(c.what);
    server_.ClearLog();
    server_.SetRouteHandler(
        "/voxr/VelnaKit.zip", [&body, c](const velna::testing::HttpRequestRecord& r) {
          velna::testing::HttpResponse answer = PackageAnswer(body);
          const std::optional<unsigned long long> start = SegmentStart(r);
          if (c.answersLate) {
            answer.faults.delay = std::chrono::seconds(60);
          } else if (start && *start >= 2 * kSegment) {
            answer.faults.stallAfterBytes = 0;
            answer.faults.stallFor = std::chrono::seconds(60);
          }
          return answer;
        });
    std::unique_ptr<velna::testing::ChildProcess> run = StartRun(DownloadArguments(body));
    bool underWay = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!underWay && std::chrono::steady_clock::now() < end) {
      underWay = c.answersLate ? server_.RequestCount("/voxr/VelnaKit.zip") > 0
                               : velna::testing::RecordedSegments(
                                     velna::testing::ResumeRecordIn(downloads_), 5, kSegment) >=
                                     2;
      if (!underWay) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(underWay) << media_.LogText();
    const auto cancelled = std::chrono::steady_clock::now();
    run->Kill(SIGTERM);
    const velna::testing::ChildResult result = run->Wait(120'000);
    const auto took = std::chrono::steady_clock::now() - cancelled;
    EXPECT_EQ(99, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 99")) << result.out;
    // The run did not wait for the server: it ended before the server's
    // answer (or the stalled segments' rest) would have come.
    EXPECT_LT(took, std::chrono::seconds(60)) << media_.LogText();
    EXPECT_EQ(velna::testing::FolderEntries(downloads_), std::vector<std::string>{})
        << media_.LogText();
    const std::string log = media_.LogText();
    EXPECT_TRUE(Contains(log, "Cancelled: the download of " + server_.Url("/voxr/VelnaKit.zip")))
        << log;
    EXPECT_FALSE(Contains(log, "PDM is already complete so no need to cancel.")) << log;
  }
}

// A signal while the network check waits on a server that takes the
// connection and never answers stops the check's request at once, as it
// stops a download: the run ends in order within seconds (not after the
// check's 60 s), cancelled, with its exit code line; SIGHUP (a closed
// terminal) does the same as SIGTERM.
TEST_F(PackageDownloadRunTest, ASignalDuringAStalledNetworkCheckEndsTheRunInOrder) {
  const velna::testing::ClosedLoopbackPort stalled(true);
  media_.SetServiceHost(server_.HostPort(), secrets_ + "package-download = " +
                                                server_.HostPort() + "\nnetwork-check = " +
                                                stalled.HostPort() + "\n");
  // The check's request of this run, not of the one before: its first
  // line carries the run's process id, the address follows it.
  const auto sentItsCheck = [&](pid_t pid) {
    const std::string own = " | " + std::to_string(pid) + " | ";
    const std::vector<std::string> lines = media_.LogLines();
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
      if (Contains(lines[i], own) && Contains(lines[i], "Sending HTTP request message:") &&
          Contains(lines[i + 2], "URL = https://" + stalled.HostPort() + "/")) {
        return true;
      }
    }
    return false;
  };
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::unique_ptr<velna::testing::ChildProcess> run = StartRun(DownloadArguments(body_));
    ASSERT_TRUE(helper_testing::WaitUntil([&] { return sentItsCheck(run->pid()); }))
        << media_.LogText();
    // The request is out and waits for its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    run->Kill(signal);
    const velna::testing::ChildResult result = run->Wait(120'000);
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string log = media_.LogText();
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, result.exitCode) << result.out << log;
    EXPECT_TRUE(Contains(result.out, "Exit Code: 99")) << result.out;
    // The check's request stopped: the run ended before the check's own
    // time-out (60 s) would have ended it.
    EXPECT_LT(took, std::chrono::seconds(60)) << log;
    EXPECT_TRUE(Contains(log, "Signal " + std::to_string(signal) + ": the run is cancelled"))
        << log;
    // In order: not ended by the bound on the orderly end.
    EXPECT_FALSE(Contains(log, "ends now with exit code")) << log;
    EXPECT_EQ(velna::testing::FolderEntries(downloads_), std::vector<std::string>{});
  }
}

// In a private mount namespace, a 16 MiB volume on args[0] as the chosen
// folder: runs the installer (args[1]) with args[2..] and reports its exit
// code and what the folder holds.
VELNA_TEST_CHILD(PackageDownloadOntoASmallVolume) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(0))) {
    return velna::testing::kCannotMountExitCode;
  }
  velna::testing::ChildOptions options;
  options.env["LANG"] = "en_US.UTF-8";
  const velna::testing::ChildResult result = velna::testing::RunProgram(
      args.at(1), std::vector<std::string>(args.begin() + 2, args.end()), options, 50'000);
  std::string entries;
  for (const std::string& name : velna::testing::FolderEntries(args.at(0))) entries += name + " ";
  std::printf("exit=%d\nentries=%s\n", result.exitCode, entries.c_str());
  return 0;
}

// A download that fills the volume ends with the disk-full code and takes
// its partial file and record with it: nothing could resume it until room
// is made, and it would hold the rest of the volume. (The package states 4
// MiB, so the free-space check lets it start; the server's file is larger
// than the volume.)
TEST_F(PackageDownloadRunTest, ADownloadThatFillsTheVolumeLeavesNoPartialFile) {
  server_.SetRoute("/voxr/VelnaKit.zip",
                   PackageAnswer(velna::testing::MakeBody(24 * 1024 * 1024, 35)));
  std::vector<std::string> args = {downloads_, media_.executable()};
  for (const std::string& argument :
       DownloadArguments(std::to_string(4 * 1024 * 1024), NowMillis() + 86'400'000)) {
    args.push_back(argument);
  }
  auto result = velna::testing::RunMountChild("PackageDownloadOntoASmallVolume", args);
  if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  EXPECT_EQ("120", result.values["exit"]) << result.raw.out << media_.LogText();
  EXPECT_EQ("", result.values["entries"]) << result.raw.out << media_.LogText();
}

TEST_F(PackageDownloadRunTest, AServerAnsweringErrorPagesEndsWithTheDownloadError) {
  // The HEAD describes the package; every GET gets the farm's error page.
  server_.SetRouteHandler(
      "/voxr/VelnaKit.zip", [&](const velna::testing::HttpRequestRecord& r) {
        velna::testing::HttpResponse answer = PackageAnswer(body_);
        answer.Header("Content-Type", "application/zip");
        if (r.method != "GET") return answer;
        velna::testing::HttpResponse page = velna::testing::HttpResponse::Text(
            200, "<html>Service temporarily unavailable</html>");
        page.ranges = false;
        page.Header("Content-Type", "text/html");
        return page;
      });
  const velna::testing::ChildResult result =
      RunDownload(std::to_string(body_.size()), NowMillis() + 86'400'000);
  EXPECT_EQ(113, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 113")) << result.out;
  for (const std::string& name : velna::testing::FolderEntries(downloads_))
    EXPECT_NE(name, "VelnaKit.zip");
}

}  // namespace
