// Whole window runs that end while the window cannot simply answer: the
// page's own process ends under it, a folder chooser is open over it when a
// signal comes, the user quits on a screen where nothing has begun.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testsupport/screen_windows_testutil.h"
#include "app/testsupport/window_flow_testutil.h"
#include "services/analytics/analytics_manager.h"
#include "testing/log_line_time.h"
#include "ui/mediator/view_mediator_base.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::WindowFlowTest;

// The parent of every process on the machine, from /proc.
std::map<pid_t, pid_t> Parents() {
  std::map<pid_t, pid_t> parents;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (const dirent* entry = proc ? readdir(proc.get()) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &parent) == 2) {
      parents[pid] = static_cast<pid_t>(parent);
    }
  }
  return parents;
}

// The web processes (the toolkit's "WebKitWebProcess") below `root`: only
// the descendants of this test's own installer, never another test's.
std::vector<pid_t> WebProcessesBelow(pid_t root) {
  const std::map<pid_t, pid_t> parents = Parents();
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    bool below = false;
    for (pid_t up = parent; up > 1 && !below;) {
      below = up == root;
      const auto next = parents.find(up);
      up = next == parents.end() ? 0 : next->second;
    }
    if (!below) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("WebKitWebProces", 0) == 0) found.push_back(pid);
  }
  return found;
}

class WindowEndsRunTest : public WindowFlowTest {
 protected:
  void SetUp() override {
    WindowFlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddProductWithInstallOptions();
  }

  void EndAtOnceWhereNothingHasBegun(const std::string& lang, const std::string& question);

  // Ends every web process of the installer as a crash would.
  int KillWebProcesses() {
    const std::vector<pid_t> pids = WebProcessesBelow(installer_->pid());
    for (pid_t pid : pids) EXPECT_EQ(0, kill(pid, SIGKILL)) << pid;
    return static_cast<int>(pids.size());
  }

  // The web process of the sign-in page: the only one of the installer's
  // web processes whose resident memory grows by most of what a script of
  // that page fills and holds (the others do not grow by that much
  // meanwhile, however busy the machine is). 0 when none or more grow so.
  pid_t SignInPageProcess() {
    constexpr long long kFilled = 128LL << 20;
    const std::vector<pid_t> pids = WebProcessesBelow(installer_->pid());
    const std::map<pid_t, long long> before = ResidentBytes(pids);
    const std::string filled =
        RunScript("zul", "window.velnaTestFill = new Uint8Array(" + std::to_string(kFilled) +
                             ").fill(1); String(window.velnaTestFill.length)");
    const std::map<pid_t, long long> after = ResidentBytes(pids);
    RunScript("zul", "delete window.velnaTestFill; 'freed'");
    if (filled != std::to_string(kFilled)) return 0;
    pid_t found = 0;
    for (const auto& [pid, bytes] : after) {
      const auto start = before.find(pid);
      if (start == before.end() || bytes - start->second < kFilled * 3 / 4) continue;
      if (found != 0) return 0;
      found = pid;
    }
    return found;
  }

  // Ends the sign-in page's process as a crash would; false when there is
  // none.
  bool KillSignInPageProcess() {
    const pid_t pid = SignInPageProcess();
    return pid > 0 && kill(pid, SIGKILL) == 0;
  }

  bool SignInFormShown() {
    return RunScript("zul",
                     "document.readyState === 'complete' && "
                     "document.getElementById('signin') ? 'form' : ''") == "form";
  }

  // Waits for the alert that says why the run ends (the window gone), keeps
  // a picture of it and presses its button.
  void AnswerTheEndAlert(const std::string& picture) {
    ASSERT_TRUE(media_.WaitForLogCount("Showing the error alert", 1, kWaitMillis))
        << Describe();
    unsigned long alert = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<unsigned long> shown =
          velna::app::testing::ShownWindowsOf(installer_->pid());
      alert = shown.size() == 1 ? shown.front() : 0;
      return alert != 0;
    })) << Describe();
    ASSERT_TRUE(WaitUntil([&] { return velna::app::testing::WindowIsDrawn(alert); }))
        << Describe();
    EXPECT_TRUE(
        velna::app::testing::SaveWindowPicture(alert, output_ + "/" + picture + ".png"));
    EXPECT_EQ("", velna::app::testing::WindowTitle(alert));
    EXPECT_TRUE(velna::app::testing::PressKeyIn(alert, "Return"));
  }

 private:
  // The resident memory of each process, in bytes.
  static std::map<pid_t, long long> ResidentBytes(const std::vector<pid_t>& pids) {
    std::map<pid_t, long long> bytes;
    for (pid_t pid : pids) {
      std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
      long long size = 0;
      long long resident = 0;
      if (statm >> size >> resident) bytes[pid] = resident * sysconf(_SC_PAGESIZE);
    }
    return bytes;
  }
};

// The page's process ends on the "Download problem" page: the window loads
// its page again, at the same screen (its code, its Retry); the close button
// then asks as before, and Yes ends the run with the failure's code. The
// log says what happened.
TEST_F(WindowEndsRunTest, ThePageComesBackAfterItsProcessEndsAndTheCloseButtonEndsTheRun) {
  SignIn();
  ASSERT_TRUE(ReachInstallError("113", true)) << Describe();
  ASSERT_EQ(Text("error-title"), "Download problem");
  ASSERT_GE(KillWebProcesses(), 1);
  ASSERT_TRUE(media_.WaitForLogCount("the page is loaded again and shows its screen again", 1))
      << Describe();
  ASSERT_TRUE(media_.WaitForLogCount("The page is back; it shows its screen again", 1))
      << Describe();
  ASSERT_TRUE(WaitForScreen("error")) << Describe();
  EXPECT_EQ(Text("error-title"), "Download problem");
  EXPECT_EQ(Text("error-code"), "Error code: 113");
  EXPECT_TRUE(Shown("error-retry"));
  WindowPicture("1-error-again");
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  Click("quit-yes");
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, 113) << result.out << result.err << media_.LogText();
  EXPECT_NE(Status("1.0"), 1);
}

// A second end of the page's process leaves the window nothing to show: the
// run ends by itself (the failure on screen stays its code), its log says
// why, and nothing waits for a page that is gone.
TEST_F(WindowEndsRunTest, APageWhoseProcessEndsTwiceEndsTheRun) {
  SignIn();
  ASSERT_TRUE(ReachInstallError("113", true)) << Describe();
  ASSERT_GE(KillWebProcesses(), 1);
  ASSERT_TRUE(media_.WaitForLogCount("The page is back; it shows its screen again", 1))
      << Describe();
  ASSERT_TRUE(WaitForScreen("error")) << Describe();
  ASSERT_GE(KillWebProcesses(), 1);
  AnswerTheEndAlert("2-why-the-run-ends");
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText();
  EXPECT_EQ(result.exitCode, 113) << result.out << result.err << log;
  EXPECT_TRUE(Contains(log, "The page's process ended again")) << log;
  EXPECT_TRUE(Contains(log,
                       "Showing the error alert: The installer has stopped because its "
                       "window could no longer show its page."))
      << log;
  EXPECT_FALSE(Contains(log, "ends now with exit code")) << log;
}

// Nobody is signed in and the quit question is open over the sign-in page
// when that page's process ends: the question stays, the sign-in page comes
// back behind it, nothing goes on meanwhile, and the answer decides: Yes
// ends the run as cancelled with nothing installed.
TEST_F(WindowEndsRunTest, TheQuitQuestionStaysWhenTheSignInPagesProcessEnds) {
  StartInstaller();
  ASSERT_TRUE(WaitUntil([&] { return SignInFormShown(); })) << Describe();
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  const std::string screen = Screen();
  ASSERT_TRUE(KillSignInPageProcess()) << Describe();
  ASSERT_TRUE(media_.WaitForLogCount("the sign-in page is loaded again", 1)) << Describe();
  ASSERT_TRUE(WaitUntil([&] { return SignInFormShown(); })) << Describe();
  EXPECT_EQ(Dialog(), "overlay-quit");
  EXPECT_EQ(Screen(), screen);
  EXPECT_EQ(Text("quit-text"),
            "Nothing has been downloaded or installed yet. You can run the installer again at "
            "any time.");
  WindowPicture("1-question-stays");
  Click("quit-yes");
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText();
  EXPECT_EQ(result.exitCode, ViewMediatorBase::kExitCodeCancelled)
      << result.out << result.err << log;
  EXPECT_NE(Status("1.0"), 1);
}

// Without a question the sign-in page whose process ended comes back; a
// second end leaves the window nothing to show: the alert says why, and
// once it is answered the run ends with 1, nothing installed.
// The same runs in the languages of the installer's pages.
class WindowEndsRunLanguageTest : public WindowEndsRunTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowEndsRunLanguageTest, TheSignInPageComesBackOnceThenTheRunEndsWithTheAlert) {
  StartInstaller({}, {{"LANG", GetParam()}});
  ASSERT_TRUE(WaitUntil([&] { return SignInFormShown(); })) << Describe();
  ASSERT_TRUE(KillSignInPageProcess()) << Describe();
  ASSERT_TRUE(media_.WaitForLogCount("the sign-in page is loaded again", 1)) << Describe();
  ASSERT_TRUE(WaitUntil([&] { return SignInFormShown(); })) << Describe();
  Snapshot("zul", "1-sign-in-again");
  ASSERT_TRUE(KillSignInPageProcess()) << Describe();
  AnswerTheEndAlert("2-why-the-run-ends");
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText();
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err << log;
  EXPECT_TRUE(Contains(log, "The sign-in page's process ended again")) << log;
  EXPECT_NE(Status("1.0"), 1);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowEndsRunLanguageTest,
                         ::testing::Values("en_US.UTF-8", "fr_FR.UTF-8"));

// Closing the window on the sign-in page asks over a picture of that page
// (the form stays in sight), says that nothing has begun, and No brings the
// sign-in page back.
TEST_F(WindowEndsRunTest, TheQuitQuestionOverTheSignInPageKeepsItInSight) {
  StartInstaller();
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("zul",
                     "document.readyState === 'complete' && "
                     "document.getElementById('signin') ? 'form' : ''") == "form";
  })) << Describe();
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  EXPECT_EQ(Text("quit-text"),
            "Nothing has been downloaded or installed yet. You can run the installer again at "
            "any time.");
  EXPECT_EQ(
      RunScript("main",
                "(() => { const b = document.getElementById('quit-backdrop');"
                " return !b.hidden && b.complete && b.naturalWidth > 0 &&"
                " b.getBoundingClientRect().width === window.innerWidth ? 'shown' : ''; })()"),
      "shown");
  Snapshot("main", "1-question-over-sign-in");
  PressKey("Escape");  // No
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("main", "document.visibilityState") == "hidden" &&
           RunScript("zul", "document.getElementById('signin') ? 'form' : ''") == "form";
  })) << Describe();
  installer_->Kill(SIGTERM);
  velna::testing::ChildResult result = Finish();
  EXPECT_EQ(result.exitCode, ViewMediatorBase::kExitCodeCancelled)
      << result.out << result.err << media_.LogText();
}

// SIGTERM while the folder chooser is open over the install options: the
// chooser closes, and the run ends in order as cancelled, not through the
// bound on its end.
TEST_F(WindowEndsRunTest, ASignalWhileTheFolderChooserIsOpenClosesItAndEndsInOrder) {
  SignIn();
  ASSERT_TRUE(OpenTheFolderChooser()) << Describe();
  WindowPicture("1-chooser");
  installer_->Kill(SIGTERM);
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, ViewMediatorBase::kExitCodeCancelled)
      << result.out << result.err << log;
  EXPECT_TRUE(Contains(log, "Closing the dialog")) << log;
  EXPECT_TRUE(Contains(log, "Signal 15: the run is cancelled")) << log;
  EXPECT_FALSE(Contains(log, "ends now with exit code")) << log;
  EXPECT_NE(Status("1.0"), 1);
}

// An install that ends by itself keeps its quitting screen while its events
// are posted, up to the whole drain (10 s) when the event service takes the
// posts and never answers. SIGTERM then finds the run ending: it ends as it
// is (0, the install done), and the window goes after the short drain, as
// after any other signal, not after the whole one.
TEST_F(WindowEndsRunTest, ASignalWhileTheQuittingScreenWaitsForTheEventsEndsTheRunSoon) {
  velna::testing::HttpResponse silent;
  silent.faults.neverAnswer = true;
  server_.SetRoute("/hsmessaging/rest", silent);
  SignIn();
  StartInstaller();
  ASSERT_TRUE(ReachInstallOptions()) << Describe();
  Click("install-options-continue");
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  Click("install-finish-close");
  ASSERT_TRUE(media_.WaitForLogCount(
      "The quitting screen shows while the run's events are posted", 1, kWaitMillis))
      << Describe();
  installer_->Kill(SIGTERM);
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << log;
  EXPECT_EQ(Status("1.0"), 1);
  EXPECT_TRUE(Contains(log,
                       "A signal came while the run ends: its events are posted for at "
                       "most 1000 ms more"))
      << log;
  EXPECT_FALSE(Contains(log, "ends now with exit code")) << log;
  const std::vector<std::string> lines = media_.LogLines();
  std::string quitting;
  std::string signalled;
  std::string ended;
  for (const std::string& line : lines) {
    if (Contains(line, "The quitting screen shows while the run's events are posted"))
      quitting = line;
    if (Contains(line, "Signal 15 arrived while the run ends")) signalled = line;
    if (Contains(line, "The run's events are posted: the window ends")) ended = line;
  }
  // The window ends after the signal, and before the whole drain, which
  // begins after the quitting screen's line, could have ended: the short
  // drain from the signal on cut it. (How soon after the signal, a second
  // and some tens of milliseconds, depends on the machine's load: the
  // HTTP connector's own test bounds how soon a post gives up.)
  const std::optional<long long> afterSignal =
      velna::testing::MillisBetweenLogLines(signalled, ended);
  const std::optional<long long> afterQuitting =
      velna::testing::MillisBetweenLogLines(quitting, ended);
  ASSERT_TRUE(afterSignal.has_value() && afterQuitting.has_value()) << log;
  EXPECT_GE(*afterSignal, 0) << log;
  EXPECT_LT(*afterQuitting, AnalyticsManager::kShutDownDrain.count()) << log;
}

}  // namespace

namespace {

// The first line of `lines` that holds `text`; "" when none.
std::string FirstLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

// The last line of `lines` that holds `text`; "" when none.
std::string LastLine(const std::vector<std::string>& lines, const std::string& text) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->find(text) != std::string::npos) return *line;
  }
  return "";
}

// Yes to the quit question where nothing has begun ("No internet
// connection" at an update's start, its question saying so) ends the run
// in order, and the user side hears at once that the elevated copy has
// ended: a copy that ends before it ever sent anything is gone when its
// end of the channel closes, not after the channel's allowance for a copy
// that has not connected yet (5 s). The user side's own end (the last
// "Workflow end" of the log, after the copy's) follows the copy's quit
// within that allowance, whether it heard of the copy's end by reading its
// channel or by writing to it. The window takes the desktop's locale
// `lang`, and with it the form of its log's time stamps; the question is
// `question`.
void WindowEndsRunTest::EndAtOnceWhereNothingHasBegun(const std::string& lang,
                                                      const std::string& question) {
  InstallFirstVersion();
  SignIn();
  media_.SetServiceHost(media_.ClosedHost(), secrets_);
  // The processes' own ends (the leak check of a sanitizer build) are not
  // what is measured here.
  StartCopy({"--update=1", "--codexVersion=1.0", "--skipUpdateInfo=true", "--sapCode=VLNA",
             "--productPlatform=linux-64"},
            {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:strict_string_checks=1"},
             {"LANG", lang}});
  ASSERT_TRUE(WaitForScreen("no-network")) << Describe();
  const size_t linesBefore = media_.LogLines().size();
  CloseWindow();
  ASSERT_TRUE(WaitUntil([&] { return Dialog() == "overlay-quit"; })) << Describe();
  EXPECT_EQ(Text("quit-text"), question);
  Click("quit-yes");
  velna::testing::ChildResult result = Finish();
  const std::string log = media_.LogText();
  EXPECT_EQ(result.exitCode, 118) << result.out << result.err << log;
  std::vector<std::string> lines = media_.LogLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
  const std::optional<long long> took = velna::testing::MillisBetweenLogLines(
      FirstLine(lines, "Helper received quit."), LastLine(lines, "Workflow end."));
  ASSERT_TRUE(took.has_value()) << log;
  EXPECT_LT(*took, 4000) << log;
  EXPECT_FALSE(Contains(log, "The other process has not ended yet.")) << log;
  EXPECT_FALSE(Contains(log, "Failed to send message quit")) << log;
}

TEST_F(WindowEndsRunTest, YesWhereNothingHasBegunEndsTheRunAtOnce) {
  EndAtOnceWhereNothingHasBegun("en_US.UTF-8",
                                "The update does not take place: Velna Lab stays as it is.");
}

// The same in French, on a desktop whose locale (where the machine has it)
// writes the log's stamps as "14/12/2026 17:43:28:554" and its numbers with
// a decimal comma.
TEST_F(WindowEndsRunTest, YesWhereNothingHasBegunEndsTheRunAtOnceInFrench) {
  EndAtOnceWhereNothingHasBegun(
      "fr_FR.UTF-8", "La mise \u00e0 jour n\u2019a pas lieu : Velna Lab reste tel quel.");
}

}  // namespace
