// Whole product installs of the real executable with its window (see
// app/testsupport/window_flow_testutil.h): the install as a new user meets
// it, with the keyboard; a cancel; a failure the product error table knows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/testsupport/window_flow_testutil.h"
#include "foundation/ipc/system_level_mutex.h"
#include "services/identity/zul_user_profile.h"
#include "standins/identity_library/user_store.h"
#include "testing/semaphore_set.h"
#include "ui/mediator/view_mediator_base.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

using velna::app::testing::WindowFlowTest;
using velna::testing::ReadFile;

// A user of the stand-in identity service (its fixtures' users.json).
constexpr const char* kEmail = "ada.marlow@velna.test";
constexpr const char* kPassword = "velna-demo";

class WindowInstallRunTest : public WindowFlowTest {
 protected:
  void SetUp() override {
    WindowFlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddProductWithInstallOptions();
    // The install-manager library takes its time over the install, so that
    // its progress shows.
    Script("<operation name=\"install\" steps=\"150\" stepMillis=\"100\"/>");
  }

  // Waits for the progress screen once its bar has moved.
  bool WaitForMovingProgress() {
    return WaitUntil([&] {
      return RunScript("main",
                       "document.body.dataset.screen === 'progress' && "
                       "Number(document.getElementById('progress-bar')"
                       ".getAttribute('aria-valuenow')) > 0 ? 'moving' : ''") == "moving";
    });
  }
};

TEST_F(WindowInstallRunTest, SignInConsentOptionsProgressAndFinishInstallTheProduct) {
  StartInstaller();

  // Nobody is signed in: the identity service's form shows in the sign-in
  // view, in place of the page (which is then hidden); the test reads the
  // sign-in view only once it shows. The window shows with its title.
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("main", "document.visibilityState") == "hidden";
  })) << Describe();
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("zul",
                     "document.readyState === 'complete' && "
                     "document.getElementById('signin') ? 'form' : ''") == "form";
  })) << Describe();
  EXPECT_EQ(WindowState("shown"), "1");
  EXPECT_EQ(WindowState("title"), "Velna Lab Installer");
  Snapshot("zul", "1-sign-in");
  EXPECT_EQ(
      RunScript("zul", "document.getElementById('email').value = '" + std::string(kEmail) +
                           "';"
                           "document.getElementById('password').value = '" +
                           kPassword +
                           "';"
                           "document.getElementById('signin').click(); 'sent'"),
      "sent");

  // The consent. The page has the keyboard without a click, on its main
  // button (Continue), which shows it: Return answers it.
  ASSERT_TRUE(WaitForScreen("pii")) << Describe();
  EXPECT_EQ(WindowState("focus"), "WebKitWebView");
  EXPECT_EQ(RunScript("main",
                      "(() => { const a = document.activeElement;"
                      " return a.id + ' ' + getComputedStyle(a).outlineStyle; })()"),
            "pii-continue solid");
  WindowPicture("2-consent-window");
  PressKey("Return");

  // The install options: the default location names its folder; Tab walks
  // the page's controls; Return continues.
  ASSERT_TRUE(WaitForScreen("install-options")) << Describe();
  EXPECT_EQ(RunScript("main",
                      "document.getElementById('install-location').selectedOptions[0]"
                      ".textContent"),
            "Default location: " + media_.Path("opt/Velna"));
  Snapshot("main", "3-install-options");
  PressKey("Tab");
  EXPECT_EQ(RunScript("main", "document.activeElement.id"), "install-location");
  PressKey("Escape");  // nothing to answer: the options stay
  EXPECT_EQ(Screen(), "install-options");
  EXPECT_EQ(RunScript("main", "document.activeElement.blur(); 'blurred'"), "blurred");
  PressKey("Return");

  // The progress, once its bar has moved, with the strip below the page.
  ASSERT_TRUE(WaitForMovingProgress()) << Describe();
  Snapshot("main", "4-progress");
  WindowPicture("4-progress-window");

  // The finish, the strip below it with the last progress. Close ends the run.
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  Snapshot("main", "5-install-finish");
  WindowPicture("5-install-finish-window");
  Click("install-finish-close");

  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  // The product lies in its folder in the default location below the
  // sandbox root, and the install database knows it there.
  EXPECT_EQ(Status("1.0"), 1);
  NXRUVDBHelper database(0, true);
  std::string folder;
  ASSERT_TRUE(database.getProductInstallDir("VLNA", "1.0", "linux-64", folder));
  EXPECT_EQ(folder.rfind(media_.root() + "/", 0), 0u) << folder;
  EXPECT_EQ(ReadFile(folder + "/bin/launch"), "#!/bin/sh\necho one\n") << folder;
  // The identity library keeps the user who signed in.
  ZULUserProfile profile;
  profile.setEnvironment("PROD");
  velna::standins::StoredUser user;
  ASSERT_TRUE(velna::standins::LoadUser(profile.getClientId(), user));
  EXPECT_EQ(user.email, kEmail);
  // A run with every resource of its own logs no error about the absent
  // optional ones.
  EXPECT_EQ(media_.LogText().find("Error Failed to copy"), std::string::npos);
}

// Browse on the install options opens the folder chooser; once it is
// closed (Escape, as a user cancels it), the options have the keyboard on
// Continue, which shows it with its ring, and Return goes on with the
// install instead of opening the chooser again.
TEST_F(WindowInstallRunTest, AfterTheFolderChooserReturnContinues) {
  SignIn();
  ASSERT_TRUE(OpenTheFolderChooser()) << Describe();
  PressKey("Escape");
  ASSERT_TRUE(WaitUntil([&] { return WindowState("shown") == "1"; })) << Describe();
  const std::string focusShown =
      "(() => { const a = document.activeElement;"
      " return a.id + ' ' + getComputedStyle(a).outlineStyle; })()";
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("main", focusShown) == "install-options-continue solid";
  })) << RunScript("main", focusShown)
      << Describe();
  EXPECT_EQ(WindowState("focus"), "WebKitWebView");
  WindowPicture("1-options-after-the-chooser");
  PressKey("Return");
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  EXPECT_EQ(WindowState("shown"), "1");
  Click("install-finish-close");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  EXPECT_EQ(Status("1.0"), 1);
}

// The close button during the install asks; Yes cancels the install, which
// stops, and the run ends with the cancelled run's code.
TEST_F(WindowInstallRunTest, CancelFromTheCloseButtonEndsTheRunAsCancelled) {
  SignIn();
  // An install that takes longer than any test may wait: only its cancel
  // ends it.
  Script("<operation name=\"install\" steps=\"6000\" stepMillis=\"100\"/>");
  StartInstaller();
  ASSERT_TRUE(ReachInstallOptions()) << Describe();
  Click("install-options-continue");
  ASSERT_TRUE(WaitForMovingProgress()) << Describe();
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  Snapshot("main", "1-quit-question");
  Click("quit-yes");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, ViewMediatorBase::kExitCodeCancelled)
      << result.out << result.err << media_.LogText();
  EXPECT_NE(Status("1.0"), 1);
  EXPECT_FALSE(std::filesystem::exists(media_.Path("opt/Velna/Velna Lab/bin/launch")));
}

// The media maker's carousel, with a file of its own: it says, over and
// over, that it shows (and whether its own script ran) to the page that
// holds it, and tries the bridge as a hostile carousel would: it posts to
// the handler (a cancel, a yes to quitting, the folder chooser) and calls
// the page's bridge object through its parent.
constexpr const char* kCarousel = R"(<!DOCTYPE html><html><head>
<script src="slides.js"></script></head><body><p>Slides</p><script>
var handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.velnaPageBridge;
["cancelClicked", "quitConfirmationYesClicked", "loadFileBrowser"].forEach(function (name) {
  try {
    handler.postMessage(JSON.stringify({method: "m", arguments: [name, ""]}));
  } catch (e) {}
  try { parent.JSObject.messageFromHtml(name, ""); } catch (e) {}
});
setInterval(function () {
  parent.postMessage("carousel " + (window.slidesRan ? "with its slides" : "alone"), "*");
}, 100);
</script></body></html>)";

// The product's carousel shows in the progress screen's content frame,
// from its copy in the resources folder (the main view shows nothing
// outside it), with its own files; what it posts to the bridge is refused,
// and the install goes on to its end.
TEST_F(WindowInstallRunTest, TheCarouselShowsFromItsCopyAndCannotReachTheBridge) {
  SignIn();
  media_.AddFile("resources/carousel/index.html", kCarousel);
  media_.AddFile("resources/carousel/slides.js", "window.slidesRan = true;\n");
  Script("<operation name=\"install\" steps=\"100\" stepMillis=\"100\"/>");
  StartInstaller();
  ASSERT_TRUE(ReachInstallOptions()) << Describe();
  Click("install-options-continue");
  ASSERT_TRUE(WaitForMovingProgress()) << Describe();
  EXPECT_EQ(RunScript("main",
                      "window.addEventListener('message', (event) => {"
                      " window.heardFromCarousel = String(event.data); }); 'listening'"),
            "listening");
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("main", "window.heardFromCarousel || ''") == "carousel with its slides";
  })) << Describe();
  const std::string frame = RunScript("main", "document.getElementById('content-frame').src");
  EXPECT_EQ(frame.rfind("file:///", 0), 0u) << frame;
  EXPECT_NE(frame.find("/carousel/index.html"), std::string::npos) << frame;
  EXPECT_EQ(frame.find(media_.Path("resources")), std::string::npos) << frame;
  Snapshot("main", "1-progress-with-carousel");

  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  Click("install-finish-close");
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << log;
  EXPECT_EQ(Status("1.0"), 1);
  EXPECT_EQ(log.find("Refused to leave our own pages"), std::string::npos) << log;
  EXPECT_NE(log.find("Refused a post to the page's bridge from a frame that is not our page's "
                     "top frame (cancelClicked)"),
            std::string::npos)
      << log;
}

// Yes to the quit question once the library has swapped the new tree in
// (it holds the install there until the cancel has reached it): the
// install can no longer be stopped and finishes, and the run ends as the
// install did (0), with the product installed and recorded.
TEST_F(WindowInstallRunTest, ACancelAfterTheSwapEndsAsTheFinishedInstall) {
  SignIn();
  HoldAt("install", "swapped");
  StartInstaller();
  ASSERT_TRUE(ReachInstallOptions()) << Describe();
  Click("install-options-continue");
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
      if (line.find("pause|swapped") != std::string::npos) return true;
    }
    return false;
  })) << Describe();
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  Click("quit-yes");
  ASSERT_TRUE(WaitForJournal("|cancel|")) << Describe();
  Release();
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  EXPECT_EQ(Status("1.0"), 1);
  EXPECT_EQ(ReadFile(media_.Path("opt/Velna/Velna Lab/bin/launch")), "#!/bin/sh\necho one\n");
}

// A window left open on its finish screen installs nothing any more: it
// holds no installation lock, and a second install (a silent run started
// meanwhile) gets past the locks and installs.
TEST_F(WindowInstallRunTest, AnInstallWaitingOnItsFinishScreenDoesNotTurnAwayASecondInstall) {
  SignIn();
  Script("");
  StartInstaller();
  ASSERT_TRUE(ReachInstallOptions()) << Describe();
  Click("install-options-continue");
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  ASSERT_EQ(Status("1.0"), 1);
  // The elevated copy let the lock go right after its answer.
  EXPECT_TRUE(WaitUntil([] {
    return !VORERaruz::SystemLevelMutex::IsLocked(WorkflowManager::kZepInstallationLockId);
  })) << Describe();

  velna::testing::ChildResult other = InstallSilently("second");
  EXPECT_EQ(other.exitCode, 0) << other.out << media_.LogText();
  EXPECT_EQ(ReadFile(media_.Path("second") + "/Velna Lab/bin/launch"), "#!/bin/sh\necho one\n");
  EXPECT_EQ(Screen(), "install-finish");

  Click("install-finish-close");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
}

// The desktop application's install fails: its error page waits for the
// user before the run's locks go (state 36 comes after that install), so a
// second install started meanwhile is kept out at its own start (81). The
// installation lock, which the elevated copy was to keep for the product's
// install, is let go with the failed operation.
TEST_F(WindowInstallRunTest, AFailedDesktopApplicationInstallKeepsASecondInstallOut) {
  SignIn();
  Script("");
  StartInstaller({}, {{"VELNA_RUV_STANDIN_FAIL", "9300"}});
  ASSERT_TRUE(ReachInstallOptions()) << Describe();
  Click("install-options-continue");
  ASSERT_TRUE(WaitForScreen("error")) << Describe();
  EXPECT_EQ(Text("error-code"), "Error code: 9300");
  EXPECT_TRUE(WaitUntil([] {
    return !VORERaruz::SystemLevelMutex::IsLocked(WorkflowManager::kZepInstallationLockId);
  })) << Describe();

  velna::testing::ChildResult other = InstallSilently("second");
  EXPECT_EQ(other.exitCode, 81) << other.out << media_.LogText();
  EXPECT_EQ(Screen(), "error");
  CloseWindow();
  velna::testing::ChildResult result = Finish();
  // The library's code lies outside the exit status's range: status 1.
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err << media_.LogText();
  EXPECT_NE(media_.LogText().find("The run ended with exit code 9300"), std::string::npos);
}

// A failure that the product error table knows (a resumable download error)
// shows its row: its title, text and code, and Retry. The close button asks
// as Quit does; No brings the page back; Retry finishes the install.
TEST_F(WindowInstallRunTest, AResumableFailureOffersRetryAndTheCloseButtonAsks) {
  SignIn();
  ASSERT_TRUE(ReachInstallError("113", true)) << Describe();
  EXPECT_EQ(Text("error-title"), "Download problem");
  EXPECT_EQ(Text("error-code"), "Error code: 113");
  EXPECT_TRUE(Shown("error-retry"));
  EXPECT_TRUE(Shown("error-quit"));
  WindowPicture("1-error-window");
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  PressKey("Escape");  // No
  ASSERT_TRUE(WaitUntil([&] { return Dialog().empty() && Screen() == "error"; })) << Describe();
  Click("error-retry");
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  Click("install-finish-close");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  EXPECT_EQ(Status("1.0"), 1);
}

// A folder named on the command line whose name is not UTF-8 (a Latin-1
// byte) is shown on the options page as display text (U+FFFD in place of
// the byte); continuing brings the invalid location's path alert (179),
// whose Retry gives that text back and meets the same alert: nothing is
// installed, there or in the folder the text would name. Quit, confirmed,
// ends the run with 179.
TEST_F(WindowInstallRunTest, AnInstallFolderWhoseNameIsNotUtf8IsRefusedOnThePathAlert) {
  SignIn();
  const std::string folder = media_.Path("caf\xE9");
  const std::string shown = media_.Path("caf\xEF\xBF\xBD");
  velna::testing::MakeDirs(folder);
  StartInstaller({"--installDir=" + folder});
  ASSERT_TRUE(ReachInstallOptions()) << Describe();
  EXPECT_NE(RunScript("main",
                      "document.getElementById('install-location').selectedOptions[0]"
                      ".textContent")
                .find(shown),
            std::string::npos);
  Click("install-options-continue");
  for (int alert = 0; alert < 2; ++alert) {
    SCOPED_TRACE(alert);
    ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-path-alert"; })) << Describe();
    EXPECT_EQ(Text("path-alert-code"), "Error code: 179");
    if (alert == 0) Click("path-alert-right");  // Retry
  }
  Click("path-alert-left");  // Quit, which asks
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  Click("quit-yes");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 179) << result.out << result.err << media_.LogText();
  EXPECT_FALSE(std::filesystem::exists(shown));
  EXPECT_FALSE(std::filesystem::exists(folder + "/Velna Lab"));
  EXPECT_NE(Status("1.0"), 1);
  EXPECT_NE(media_.LogText().find("The install location " + media_.Path("caf\\xE9") +
                                  " is not valid UTF-8: it is refused"),
            std::string::npos);
}

// A failure without Retry (no room): closing the window ends the run at
// once, with the failure's code.
TEST_F(WindowInstallRunTest, AFailureWithoutRetryEndsWithItsCodeWhenClosed) {
  SignIn();
  ASSERT_TRUE(ReachInstallError("120", false)) << Describe();
  EXPECT_EQ(Text("error-code"), "Error code: 120");
  EXPECT_FALSE(Shown("error-retry"));
  Snapshot("main", "1-error");
  CloseWindow();
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 120) << result.out << result.err << media_.LogText();
}

// A machine whose table of semaphore sets is full (a table of the test's
// own, in an IPC namespace that nothing else shares): no lock of the run
// can be made. The page says so with its own text and code, not that
// another installation is in progress, and offers no Retry; closing the
// window ends the run with that code.
TEST_F(WindowInstallRunTest, AFullTableOfSemaphoreSetsIsNamedOnThePage) {
  SignIn();
  StartInstallerWithAFullTableOfSets();
  if (!WaitForScreen("error")) {
    const velna::testing::ChildResult result = Finish();
    if (result.exitCode == velna::testing::kNoIpcNamespaceExitCode) GTEST_SKIP() << result.out;
    FAIL() << Describe();
  }
  EXPECT_EQ(Text("error-code"), "Error code: 89");
  EXPECT_EQ(Text("error-title"), "Installation failed");
  EXPECT_NE(Text("error-text").find("table of semaphore sets is full"), std::string::npos)
      << Text("error-text");
  EXPECT_EQ(Text("error-text").find("Another installation"), std::string::npos);
  EXPECT_FALSE(Shown("error-retry"));
  Snapshot("main", "1-full-table");
  CloseWindow();
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 89) << result.out << result.err << media_.LogText();
  EXPECT_NE(media_.LogText().find("the machine's table of semaphore sets is full"),
            std::string::npos)
      << media_.LogText();
}

}  // namespace
