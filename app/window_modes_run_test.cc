// Whole runs of the other modes with the window (see
// app/testsupport/window_flow_testutil.h): an update, an uninstall, a suite
// and a customised-package download, each with the facts its screens show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/testsupport/window_flow_testutil.h"
#include "foundation/ipc/native_lock.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"
#include "ui/mediator/view_mediator_base.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

using velna::app::testing::WindowFlowTest;
using velna::testing::ReadFile;

const std::vector<std::string> kProduct = {"--sapCode=VLNA", "--productPlatform=linux-64"};

class WindowModesRunTest : public WindowFlowTest {
 protected:
  // "agree" when the percentage beside the bar and the bar as drawn tell the
  // same, else what they tell.
  std::string BarAgrees() {
    return RunScript(
        "main",
        "(() => { const bar = document.getElementById('progress-bar');"
        "const now = Number(bar.getAttribute('aria-valuenow'));"
        "const drawn = Math.round(100 * document.getElementById('progress-bar-fill')"
        ".getBoundingClientRect().width / bar.getBoundingClientRect().width);"
        "const text = document.getElementById('progress-percent').textContent;"
        "return Math.abs(drawn - now) <= 1 && text === now + '%' ? 'agree' : "
        "text + ' beside a bar at ' + drawn + '%'; })()");
  }

  // Waits for the progress screen once its bar shows `percent` or more.
  bool WaitForProgress(int percent) {
    return WaitUntil([&] {
      return RunScript("main",
                       "document.body.dataset.screen === 'progress' && "
                       "Number(document.getElementById('progress-bar')"
                       ".getAttribute('aria-valuenow')) >= " +
                           std::to_string(percent) + " ? 'yes' : ''") == "yes";
    });
  }
};

// An update names the version it installs, on the card beside its progress.
TEST_F(WindowModesRunTest, AnUpdateShowsTheVersionItInstalls) {
  InstallFirstVersion();
  SignIn();
  Script("<operation name=\"update\" steps=\"150\" stepMillis=\"100\"/>");
  std::vector<std::string> args = {"--update=1", "--codexVersion=1.0", "--skipUpdateInfo=true"};
  args.insert(args.end(), kProduct.begin(), kProduct.end());
  StartCopy(args);
  ASSERT_TRUE(WaitForProgress(1)) << Describe();
  EXPECT_EQ(WindowState("title"), "Velna Lab Updater");
  // The page knows the new version, which its card shows (the picture).
  EXPECT_EQ(RunScript("main", "Velna.state.updatedVersion"), "2.0");
  EXPECT_EQ(BarAgrees(), "agree");
  ASSERT_TRUE(WaitForProgress(5)) << Describe();
  Snapshot("main", "1-update-progress");
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  Snapshot("main", "2-update-finish");
  Click("install-finish-close");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  EXPECT_EQ(Status("2.0"), 1);
}

// An update whose web services do not answer stops on the "No internet
// connection" screen. Closing the window there and answering Yes ends the
// run with the no-network code, as the silent run does (a cancel on a
// failure's screen keeps the failure's code); the question says that the
// update, which has not begun, does not take place, and the installed
// version stays.
TEST_F(WindowModesRunTest, QuittingAnUpdateWithoutNetworkEndsWithTheNoNetworkCode) {
  InstallFirstVersion();
  SignIn();
  media_.SetServiceHost(media_.ClosedHost(), secrets_);
  std::vector<std::string> args = {"--update=1", "--codexVersion=1.0", "--skipUpdateInfo=true"};
  args.insert(args.end(), kProduct.begin(), kProduct.end());
  StartCopy(args);
  ASSERT_TRUE(WaitForScreen("no-network")) << Describe();
  EXPECT_EQ(WindowState("deletable"), "1");
  Snapshot("main", "1-no-network");
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  EXPECT_EQ(Text("quit-text"), "The update does not take place: Velna Lab stays as it is.");
  Snapshot("main", "2-quit-question");
  Click("quit-yes");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 118) << result.out << result.err << media_.LogText();
  EXPECT_EQ(Status("1.0"), 1);
  EXPECT_NE(Status("2.0"), 1);
}

// An update whose user is signed in holds the bootstrapper and LBS locks
// from its start to its end: a second install started while it waits on the
// screen that offers the update, or on its finish screen, is kept out at its
// own start (81). Once the update has ended, the same install goes through.
TEST_F(WindowModesRunTest, ASignedInUpdateKeepsASecondInstallOutUntilItEnds) {
  InstallFirstVersion();
  // The second install's product.
  AddProductToMedia();
  SignIn();
  Script("");
  std::vector<std::string> args = {"--update=1", "--codexVersion=1.0"};
  args.insert(args.end(), kProduct.begin(), kProduct.end());
  StartCopy(args);
  ASSERT_TRUE(WaitForScreen("update-available")) << Describe();
  velna::testing::ChildResult other = InstallSilently("second");
  EXPECT_EQ(other.exitCode, 81) << other.out << media_.LogText();
  EXPECT_EQ(Screen(), "update-available");

  Click("update-now");
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  EXPECT_EQ(Status("2.0"), 1);
  other = InstallSilently("second");
  EXPECT_EQ(other.exitCode, 81) << other.out << media_.LogText();
  EXPECT_EQ(Screen(), "install-finish");
  Click("install-finish-close");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  const std::string log = media_.LogText();
  EXPECT_NE(log.find("Failed to acquire Bootstrapper Lock"), std::string::npos) << log;
  EXPECT_EQ(log.find("given back"), std::string::npos) << log;

  other = InstallSilently("second");
  EXPECT_EQ(other.exitCode, 0) << other.out << media_.LogText();
}

// An uninstall holds the bootstrapper and LBS locks from its start until
// its finish screen is answered: a second install started while its
// question ("Uninstall Velna Lab": Cancel, Remove, Keep) or its finish
// screen waits is kept out at its own start (81), and the removal goes on
// as answered. When another install holds the installation lock as the user
// closes the finish screen, the finished uninstall still ends at once with
// 0 (it takes no installation lock where nothing follows).
TEST_F(WindowModesRunTest, AnUninstallKeepsASecondInstallOutUntilItEnds) {
  InstallFirstVersion();
  // The second install's product.
  AddProductToMedia();
  Script("");
  std::vector<std::string> args = {"--uninstall=1", "--codexVersion=1.0"};
  args.insert(args.end(), kProduct.begin(), kProduct.end());
  StartCopy(args);
  ASSERT_TRUE(WaitForScreen("uninstall-preferences")) << Describe();
  velna::testing::ChildResult other = InstallSilently("second");
  EXPECT_EQ(other.exitCode, 81) << other.out << media_.LogText();
  EXPECT_EQ(Screen(), "uninstall-preferences");
  Click("uninstall-keep");
  ASSERT_TRUE(WaitForScreen("uninstall-finish")) << Describe();
  EXPECT_EQ(Rows("VLNA"), 0);
  other = InstallSilently("second");
  EXPECT_EQ(other.exitCode, 81) << other.out << media_.LogText();
  EXPECT_EQ(Screen(), "uninstall-finish");

  VORERaruz::NativeLock installing(WorkflowManager::kZepInstallationLockId, 1,
                                   VORERaruz::kLockTypeTemporary, nullptr, false);
  ASSERT_TRUE(installing.acquireLock());
  Click("uninstall-finish-close");
  velna::testing::ChildResult result = installer_->Wait(60'000);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  const std::string log = media_.LogText();
  // It never waited for the lock (a wait would have ended in this line).
  EXPECT_EQ(log.find("Failed to Acquire zep installation lock."), std::string::npos);
  EXPECT_NE(log.find("Failed to acquire Bootstrapper Lock"), std::string::npos) << log;
  EXPECT_EQ(log.find("given back"), std::string::npos) << log;
}

// An uninstall says what it does; once it runs it cannot stop, so nothing
// offers to cancel it (no Cancel, no close button), and closing the window
// anyway says that it closes when the removal has finished, and it does:
// the run ends with the removal, nobody clicks Close. Its question, declined
// with the mouse, leaves the focus where the next Tab shows it.
TEST_F(WindowModesRunTest, AnUninstallSaysWhatItDoesAndOffersNoCancelOnceItRuns) {
  InstallFirstVersion();
  Script("<operation name=\"uninstall\" steps=\"150\" stepMillis=\"100\"/>");
  std::vector<std::string> args = {"--uninstall=1", "--codexVersion=1.0"};
  args.insert(args.end(), kProduct.begin(), kProduct.end());
  StartCopy(args);
  ASSERT_TRUE(WaitForScreen("uninstall-preferences")) << Describe();
  EXPECT_EQ(WindowState("title"), "Velna Lab Uninstaller");
  EXPECT_EQ(WindowState("deletable"), "1");
  // Cancel, then No, with the mouse; the first Tab goes round from Keep
  // (the last button) to Cancel, which shows that it has the focus.
  EXPECT_EQ(RunScript("main",
                      "document.querySelector('#screen-uninstall-preferences "
                      "[data-action=\"quit\"]').click(); 'pressed'"),
            "pressed");
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  Click("quit-no");
  ASSERT_TRUE(WaitUntil([&] { return Dialog().empty(); })) << Describe();
  PressKey("Tab");
  const std::string focus =
      "(() => { const a = document.activeElement; return (a.dataset.action || a.id) + ' ' + "
      "(getComputedStyle(a).outlineStyle !== 'none' ? 'ring' : 'no ring'); })()";
  ASSERT_TRUE(WaitUntil([&] { return RunScript("main", focus) == "quit ring"; }))
      << RunScript("main", focus);
  Snapshot("main", "0-uninstall-tab-after-question");
  // Shift+Tab from the first button goes round to the last, shown.
  PressKey("Shift+Tab");
  ASSERT_TRUE(WaitUntil([&] { return RunScript("main", focus) == "uninstall-keep ring"; }))
      << RunScript("main", focus);
  Click("uninstall-keep");
  ASSERT_TRUE(WaitForProgress(1)) << Describe();
  EXPECT_FALSE(Shown("progress-cancel"));
  EXPECT_EQ(WindowState("deletable"), "0");
  Snapshot("main", "1-uninstall-progress");
  WindowPicture("1-uninstall-progress-window");
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-warning"; })) << Describe();
  EXPECT_EQ(Text("warning-title"), "The uninstall is running");
  EXPECT_EQ(Text("warning-text"),
            "The removal is under way and cannot stop. The window closes when the removal has "
            "finished.");
  Snapshot("main", "1-uninstall-close-warning");
  Click("warning-ok");
  EXPECT_EQ(WindowState("deletable"), "0");
  velna::testing::ChildResult result = Finish();
  EXPECT_NE(
      media_.LogText().find("The removal has finished: the window closes as the user asked"),
      std::string::npos);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  EXPECT_EQ(Rows("VLNA"), 0);
}

// SIGTERM, SIGINT and SIGHUP end a window run as the user's cancel does,
// without a question and within seconds: on the update-available screen the
// update is cancelled (99, the installed version stays, the locks go with
// the run: the uninstall after it runs); on the uninstall's finish screen
// the signal is the screen's Close (0, the product removed).
TEST_F(WindowModesRunTest, ASignalEndsTheWindowRunAsTheUsersCancel) {
  InstallFirstVersion();
  SignIn();
  struct Step {
    std::vector<std::string> args;
    std::string screen;
    int signal;
    int exitCode;
  } steps[] = {
      {{"--update=1", "--codexVersion=1.0"}, "update-available", SIGTERM, 99},
      {{"--uninstall=1", "--codexVersion=1.0"}, "uninstall-finish", SIGHUP, 0},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.screen);
    step.args.insert(step.args.end(), kProduct.begin(), kProduct.end());
    const size_t logBefore = media_.LogText().size();
    StartCopy(step.args);
    if (step.screen == "uninstall-finish") {
      ASSERT_TRUE(WaitForScreen("uninstall-preferences")) << Describe();
      Click("uninstall-keep");
    }
    ASSERT_TRUE(WaitForScreen(step.screen)) << Describe();
    installer_->Kill(step.signal);
    velna::testing::ChildResult result = Finish();
    const std::string log = media_.LogText().substr(logBefore);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.out << result.err << log;
    EXPECT_NE(log.find("Signal " + std::to_string(step.signal) + ": the run is cancelled"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The run ended with exit code " + std::to_string(step.exitCode)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ends now with exit code"), std::string::npos) << log;
  }
  EXPECT_NE(Status("2.0"), 1);
  EXPECT_EQ(Rows("VLNA"), 0);
}

// A catalog install (the product's description inside the bundle) whose
// product catalog holds the query without answering: closing the window and
// answering Yes ("Nothing has been downloaded or installed yet") stops the
// query, and the run ends as cancelled (99), not as a catalog that could not
// be downloaded.
TEST_F(WindowModesRunTest, QuittingACatalogInstallWhileTheCatalogDoesNotAnswerEndsAsCancelled) {
  SignIn();
  media_.AddFile("Install.app/Contents/Resources/Driver.xml",
                 "<DriverInfo><ProductInfo><SAPCode>VLNA</SAPCode><Name>Velna Lab</Name>"
                 "<BaseVersion>1.0</BaseVersion><Platform>linux-64</Platform><EsdDirectory>" +
                     media_.media() + "/payload1</EsdDirectory></ProductInfo></DriverInfo>");
  media_.Sign();
  SilenceTheCatalog();
  const size_t logBefore = media_.LogText().size();
  StartInstaller();
  ASSERT_TRUE(WaitForCatalogQuery()) << Describe();
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  EXPECT_EQ(Text("quit-text"),
            "Nothing has been downloaded or installed yet. You can run the installer again at "
            "any time.");
  Click("quit-yes");
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText().substr(logBefore);
  EXPECT_EQ(result.exitCode, ViewMediatorBase::kExitCodeCancelled)
      << result.out << result.err << log;
  EXPECT_EQ(log.find("The product catalog could not be downloaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("The work went on after the cancel and failed"), std::string::npos) << log;
  EXPECT_NE(log.find("The run ended with exit code 99"), std::string::npos) << log;
  EXPECT_LE(Rows("VLNA"), 0);
}

// The install database made read-only (immutable) for as long as it lives,
// and writable again at its end, whatever happened meanwhile.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    made_ = velna::testing::SetImmutable(path_, true, why_);
  }
  ~ReadOnlyFile() {
    std::string why;
    if (made_) {
      EXPECT_TRUE(velna::testing::SetImmutable(path_, false, why)) << why;
    }
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool made() const { return made_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
  bool made_ = false;
};

// A signal to the window's process while an update goes on past what its
// cancel can stop (the new version swapped in, its records to follow), and
// the records then cannot be written (the install database is read-only):
// the run ends with that failure's code (160), as it does without the
// signal, never with 99, which says that nothing changed while 2.0 is on
// disk under the record of 1.0; the log says what happened.
TEST_F(WindowModesRunTest, AnUpdateThatFailsPastItsSwapAfterASignalEndsWithItsFailure) {
  InstallFirstVersion();
  SignIn();
  HoldAt("update", "swapped");
  std::vector<std::string> args = {"--update=1", "--codexVersion=1.0", "--skipUpdateInfo=true"};
  args.insert(args.end(), kProduct.begin(), kProduct.end());
  const size_t logBefore = media_.LogText().size();
  StartCopy(args);
  ASSERT_TRUE(WaitForJournal("pause|swapped")) << Describe();
  std::optional<ReadOnlyFile> database;
  database.emplace(media_.Path("var/lib/Velna/caps/nxruv.db"));
  if (!database->made()) {
    const std::string why = database->why();
    Release();
    (void)Finish();
    GTEST_SKIP() << "the install database cannot be made read-only here: " << why;
  }
  installer_->Kill(SIGTERM);
  // The cancel has reached the library, which goes on with the records.
  const bool cancelled = WaitForJournal("|cancel|");
  Release();
  velna::testing::ChildResult result = Finish();
  database.reset();
  ASSERT_TRUE(cancelled) << Describe();
  const std::string log = media_.LogText().substr(logBefore);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 160) << result.out << result.err << log;
  EXPECT_NE(log.find("Signal 15: the run is cancelled"), std::string::npos) << log;
  EXPECT_NE(log.find("The work went on after the cancel and failed: the run ends with its "
                     "code 160"),
            std::string::npos)
      << log;
  EXPECT_EQ(Status("1.0"), 1);
  EXPECT_EQ(Launcher(), "#!/bin/sh\necho two\n");
}

// A suite's page names the suite; its progress line and bar agree; its
// finish screen offers Launch only for products that can start, and Launch
// starts the product.
TEST_F(WindowModesRunTest, ASuiteNamesItselfAndLaunchesWhatCanStart) {
  // The console user is the test user, who may write the launched product's
  // note (and reach it through the sandbox).
  const std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "no test user (scripts/setup-test-env makes it)";
  ASSERT_EQ(0, chmod(media_.root().c_str(), 0755));
  const std::string notes = media_.Path("notes");
  velna::testing::MakeDirs(notes);
  ASSERT_EQ(0, chmod(notes.c_str(), 01777));
  const std::string launched = notes + "/launched";
  // The third-party installer holds (at most a minute) until the test has
  // seen its line.
  const std::string fontsGo = media_.Path("fonts-go");
  AddSuiteToMedia("#!/bin/sh\nid -un > \"" + launched + ".part\" && mv \"" + launched +
                      ".part\" \"" + launched + "\"\n",
                  "#!/bin/sh\ni=0\nwhile [ ! -e \"" + fontsGo +
                      "\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "mkdir -p \"$1/Velna Fonts\" && echo fonts > \"$1/Velna "
                      "Fonts/fonts.txt\"\n");
  media_.AddFile("resources/config.xml",
                 "<Config><UIConfig><SkipLaunch>true</SkipLaunch><SkipZepLaunch>true"
                 "</SkipZepLaunch></UIConfig></Config>\n");
  Script("<operation name=\"install\" steps=\"100\" stepMillis=\"100\"/>");
  SignIn();
  StartInstaller({"--installDir=" + media_.Path("apps")}, {{"VELNA_CONSOLE_USER", user}});
  // The header names the suite while a product installs; the percentage,
  // the product line and the bar tell the same.
  ASSERT_TRUE(WaitUntil([&] {
    if (Screen() == "pii") Click("pii-continue");
    return RunScript("main",
                     "document.body.dataset.screen === 'progress' && "
                     "Number(document.getElementById('progress-bar')"
                     ".getAttribute('aria-valuenow')) >= 10 ? 'yes' : ''") == "yes";
  })) << Describe();
  EXPECT_EQ(WindowState("title"), "Velna Studio Installer");
  EXPECT_EQ(Text("app-name"), "Velna Studio");
  EXPECT_EQ(BarAgrees(), "agree");
  Snapshot("main", "1-suite-progress");
  WindowPicture("1-suite-progress-window");

  // Each product moves the bar by its share (the three are of one size):
  // the second product's line names it, and the bar stays short of 100%
  // until the last product, the third-party one, has ended.
  const auto percent = [&] {
    return std::stoi(
        "0" +
        RunScript("main",
                  "document.getElementById('progress-bar').getAttribute('aria-valuenow')"));
  };
  ASSERT_TRUE(WaitUntil([&] { return Text("progress-count") == "Product 2 of 3"; }))
      << Describe();
  EXPECT_NE(Text("progress-title").find("Velna Lab"), std::string::npos)
      << Text("progress-title");
  EXPECT_LT(percent(), 90);
  ASSERT_TRUE(WaitUntil([&] { return Text("progress-count") == "Product 3 of 3"; }))
      << Describe();
  EXPECT_NE(Text("progress-title").find("Velna Fonts"), std::string::npos)
      << Text("progress-title");
  EXPECT_GE(percent(), 60);
  EXPECT_LT(percent(), 90);
  EXPECT_EQ(BarAgrees(), "agree");
  Snapshot("main", "1-suite-third-party-progress");
  std::ofstream(fontsGo) << "go\n";

  ASSERT_TRUE(WaitForScreen("suite-finish")) << Describe();
  Snapshot("main", "2-suite-finish");
  EXPECT_EQ(
      RunScript("main",
                "[...document.querySelectorAll('#suite-finish-products li')].map((row) => "
                "row.querySelector('.row-name').textContent + ':' + "
                "(row.querySelector('button') ? 'launch' : '-')).join(' ')"),
      "Quartz:launch Velna Lab:launch Velna Fonts:-");
  EXPECT_EQ(
      RunScript("main",
                "document.querySelector('#suite-finish-products li button').click(); 'ok'"),
      "ok");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(launched); })) << Describe();
  // As the console user, and the log says so.
  EXPECT_EQ(ReadFile(launched), user + "\n");
  EXPECT_NE(media_.LogText().find("Launching Quartz 3.0 of the suite"), std::string::npos);
  EXPECT_NE(media_.LogText().find("The install-manager library launched the product"),
            std::string::npos);
  Click("suite-finish-close");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
}

// A customised-package download shows the folder it saves to (the one given
// on the command line), its finish screen names the file it saved (a second
// download of the package has a name of its own), and Show in folder shows
// the package there.
TEST_F(WindowModesRunTest, APackageDownloadShowsItsFolderAndThePackageInIt) {
  const std::string body = velna::testing::MakeBody(400000);
  velna::testing::HttpResponse package;
  package.body = body;
  package.etag = "\"v1\"";
  server_.SetRoute("/voxr/VelnaKit.zip", package);
  media_.SetServiceHost(server_.HostPort(),
                        secrets_ +
                            "installer-pages = localhost:" + std::to_string(server_.port()) +
                            "\npackage-download = " + server_.HostPort() + "\n");
  const std::string downloads = media_.Path("downloads");
  velna::testing::MakeDirs(downloads);
  // The package downloaded before.
  std::ofstream(downloads + "/VelnaKit.zip") << "the earlier download";
  const std::string url = server_.Url("/voxr/VelnaKit.zip");
  const long long expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           86'400'000;
  const std::string json = media_.Path("package.json");
  std::ofstream(json) << "{\"packageName\": \"Velna Studio Kit\", \"packageId\": \"kit-1\", "
                      << "\"downloadUrl\": \"" << url << "\", \"headUrl\": \"" << url << "\", "
                      << "\"downloadFileSize\": " << body.size() << ", "
                      << "\"downloadFileName\": \"VelnaKit.zip\", "
                      << "\"expiryTimestamp\": " << expiry << "}";
  // The file manager: a stand-in xdg-open that keeps what it was asked to
  // show (the session has no file manager on its bus), and a desktop whose
  // handler of folders it runs (its user's choice, which comes first).
  const std::string bin = temp_.Path("bin");
  const std::string shown = temp_.Path("shown");
  velna::testing::MakeDirs(bin);
  // It writes the list whole under another name and renames it into place:
  // once the list is there, it holds the line.
  std::ofstream(bin + "/xdg-open")
      << "#!/bin/sh\n{ cat '" << shown << "' 2>/dev/null; printf '%s\\n' \"$1\"; } > '" << shown
      << ".partial' && mv '" << shown << ".partial' '" << shown << "'\n";
  ASSERT_EQ(0, chmod((bin + "/xdg-open").c_str(), 0755));
  const std::string desktop = temp_.Path("desktop");
  velna::testing::MakeDirs(desktop + "/applications");
  std::ofstream(desktop + "/applications/velna-test-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Files\nExec=/bin/true %U\n"
         "MimeType=inode/directory;\n";
  std::ofstream(desktop + "/mimeapps.list")
      << "[Default Applications]\ninode/directory=velna-test-files.desktop\n";
  SignIn();
  StartInstaller({"--embeddedData=" + json, "--downloadDir=" + downloads},
                 {{"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + temp_.Path("no-bus")},
                  {"XDG_CONFIG_HOME", desktop},
                  {"XDG_DATA_HOME", desktop},
                  {"XDG_CURRENT_DESKTOP", ""}});
  ASSERT_TRUE(WaitForScreen("download-options")) << Describe();
  EXPECT_EQ(Text("download-location"), downloads);
  EXPECT_EQ(WindowState("title"), "Velna Studio Kit Downloader");
  Snapshot("main", "1-download-options");
  Click("download-options-continue");
  ASSERT_TRUE(WaitForScreen("download-finish")) << Describe();
  EXPECT_EQ(Text("download-finish-file"), downloads + "/VelnaKit(1).zip");
  EXPECT_TRUE(Shown("download-finish-file"));
  Snapshot("main", "2-download-finish");
  Click("download-finish-show");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(shown); })) << Describe();
  EXPECT_EQ(ReadFile(shown), downloads + "\n");
  Click("download-finish-close");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  EXPECT_EQ(body, ReadFile(downloads + "/VelnaKit(1).zip"));
  EXPECT_EQ("the earlier download", ReadFile(downloads + "/VelnaKit.zip"));
}

}  // namespace
