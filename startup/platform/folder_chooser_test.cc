/*
 * Runs the GTK folder chooser on a virtual X display, and once in a child process without a
 * display, and checks the result, path and error code it hands back. A FolderDialogDriver holds
 * the scripted answers and records what it saw of the dialog. It has to exist before the browse
 * call, because that call blocks until the dialog is answered. A recording delegate, reached
 * through a global pointer that the fixture sets and clears, shows which folders were checked and
 * on which thread.
 */
#include "startup/platform/folder_chooser.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "startup/platform/modal_dialogs.h"
#include "startup/platform/startup_platform.h"
#include "startup/testsupport/folder_dialog_driver_testutil.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_display.h"

namespace {

using velna::startup_testing::FolderDialogDriver;
using velna::testing::TempDir;

// The kernel's thread id, which equals getpid() on the process's first thread only. That lets a
// recorded id be compared with getpid() to tell whether a call came on the main thread.
pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The panel's delegate as the user interface would give it: lists plain
// folders only, rejects every folder whose name starts with "reject" with
// "4", and notes every call and the thread that made it.
class RecordingDelegate : public NXBSUtilsMac::FolderPanelDelegate {
 public:
  bool panelShouldShowFilename(const std::string& path) override {
    threads.push_back(ThreadId());
    return PlainFolder(path);
  }
  bool panelIsValidFilename(const std::string& path) override {
    threads.push_back(ThreadId());
    return PlainFolder(path);
  }
  // stat follows links, so a link to a folder counts as a folder. A path that does not exist fails
  // the first test, and a folder such as "Install.app" fails the last one because its extension
  // makes it a package.
  static bool PlainFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && !utilIsFilePackage(path);
  }
  bool isInstallableFile(const std::string& path, std::string& errorNumStr) override {
    threads.push_back(ThreadId());
    checked.push_back(path);
    // Looks at the last path component only: "/tmp/a/reject-me" is cut to "reject-me", and rfind
    // with position 0 matches at the start or not at all. Without a slash, npos + 1 wraps to 0 and
    // the whole string is tested.
    if (path.substr(path.rfind('/') + 1).rfind("reject", 0) != 0) return true;
    // Written on rejection only, so an accepted folder leaves the caller's error code as it was.
    errorNumStr = "4";
    return false;
  }
  // Only counts. The object is a member of the fixture and must outlive the chooser's call, since
  // the test reads its records afterwards.
  void finalize() override { ++finalized; }

  // Paths given to isInstallableFile, in call order. A folder that the panel itself refuses never
  // gets here.
  std::vector<std::string> checked;
  std::vector<pid_t> threads;
  int finalized = 0;
};

// The delegate source is a plain function without a context argument, so the fixture's delegate
// has to be reached through a global.
RecordingDelegate* currentDelegate = nullptr;
NXBSUtilsMac::FolderPanelDelegate* CurrentDelegate() { return currentDelegate; }

class FolderChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
    // A skip returns from SetUp at once, so the folders and the delegate source below are not set
    // up and the test body does not run.
    if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "GTK cannot open " << display.display();
    for (const char* folder : {"start", "plain", "reject-me", "Install.app", "apps"}) {
      velna::testing::MakeDirs(dir_.Path(folder));
    }
    velna::testing::MakeDirs(sandbox_.Path("opt/Velna"));
    // The folder the chooser is expected to open in when the requested start folder does not
    // exist.
    applications_ = sandbox_.Path("opt/Velna");
    currentDelegate = &delegate_;
    NXBSUtilsMac::setFolderPanelDelegateSource(&CurrentDelegate);
  }
  // Runs after a skipped SetUp too, so it relies on nothing made there. Both pointers must be
  // cleared here because delegate_ dies with the fixture right afterwards.
  void TearDown() override {
    NXBSUtilsMac::setFolderPanelDelegateSource(nullptr);
    currentDelegate = nullptr;
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  TempDir dir_;
  std::string applications_;
  RecordingDelegate delegate_;
};

TEST_F(FolderChooserTest, ChoicesAndTheirResults) {
  struct Case {
    std::string name;
    std::string start;
    std::string expectStart;
    std::string folder;
    int response;
    // A cancel counts as success: the result is true, the path stays as it was and the code is
    // "0". Of these cases only the rejected folder gives false, and the path then names that
    // folder.
    bool result;
    std::string path;
    std::string errorCode;
    std::vector<std::string> checked;
  } cases[] = {
      {"cancel",
       dir_.Path("start"),
       dir_.Path("start"),
       "",
       GTK_RESPONSE_CANCEL,
       true,
       dir_.Path("start"),
       "0",
       {}},
      {"cancel after moving",
       dir_.Path("start"),
       dir_.Path("start"),
       dir_.Path("plain"),
       GTK_RESPONSE_CANCEL,
       true,
       dir_.Path("start"),
       "0",
       {}},
      {"window closed",
       dir_.Path("start"),
       dir_.Path("start"),
       "",
       GTK_RESPONSE_DELETE_EVENT,
       true,
       dir_.Path("start"),
       "0",
       {}},
      {"missing start opens the applications folder",
       dir_.Path("missing"),
       applications_,
       "",
       GTK_RESPONSE_CANCEL,
       true,
       dir_.Path("missing"),
       "0",
       {}},
      {"accepted folder",
       dir_.Path("start"),
       dir_.Path("start"),
       dir_.Path("plain"),
       GTK_RESPONSE_ACCEPT,
       true,
       dir_.Path("plain"),
       "0",
       {dir_.Path("plain")}},
      {"rejected folder",
       dir_.Path("start"),
       dir_.Path("start"),
       dir_.Path("reject-me"),
       GTK_RESPONSE_ACCEPT,
       false,
       dir_.Path("reject-me"),
       "4",
       {dir_.Path("reject-me")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all cases, so the records are reset for each. Assigning in place keeps
    // the object's address, which currentDelegate still holds.
    delegate_ = RecordingDelegate();
    FolderDialogDriver driver({{c.expectStart, c.folder, c.response}});
    std::string path = c.start;
    std::string errorCode = "0";
    EXPECT_EQ(c.result, NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr));
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.errorCode, errorCode);
    EXPECT_EQ(c.checked, delegate_.checked);
    // A run that ends in a cancel finalizes the delegate once, and a run that gets as far as
    // checking a folder does so twice. "cancel after moving" checks nothing and expects 1;
    // "accepted folder" checks one path and expects 2.
    EXPECT_EQ(c.checked.empty() ? 1 : 2, delegate_.finalized);
    EXPECT_EQ(std::vector<std::string>{}, driver.problems);
    EXPECT_EQ(0, driver.extraRounds);
    // Asserted rather than expected because seen[0] is read next. A failure here ends the whole
    // test, not just this case.
    ASSERT_EQ(1u, driver.seen.size());
    EXPECT_EQ("Select", driver.seen[0].title);
    EXPECT_EQ("Select", driver.seen[0].acceptLabel);
  }
}

TEST_F(FolderChooserTest, PackagesAndFilesAreNeitherListedNorAccepted) {
  const std::string file = dir_.WriteFile("notes.txt", "text");
  // Two rounds for a single browseForFolder call: accepting the package must leave the call
  // running, so that the second round can accept a plain folder. The last list holds the paths to
  // try against the dialog's filter.
  FolderDialogDriver driver(
      {{dir_.Path("start"), dir_.Path("Install.app"), GTK_RESPONSE_ACCEPT},
       {"", dir_.Path("plain"), GTK_RESPONSE_ACCEPT}},
      {dir_.Path("plain"), dir_.Path("Install.app"), file});
  std::string path = dir_.Path("start");
  std::string errorCode = "0";
  EXPECT_TRUE(NXBSUtilsMac::browseForFolder(path, errorCode, "Choose", nullptr));
  EXPECT_EQ(dir_.Path("plain"), path);
  EXPECT_EQ("0", errorCode);
  // The package was refused by the panel itself: never checked as a location.
  EXPECT_EQ(std::vector<std::string>{dir_.Path("plain")}, delegate_.checked);
  ASSERT_EQ(2u, driver.seen.size());
  EXPECT_TRUE(driver.seen[0].hasFilter);
  // In the order of the probe list: the plain folder is shown, while the package and the text file
  // are not.
  EXPECT_EQ((std::vector<bool>{true, false, false}), driver.seen[0].probesShown);
  EXPECT_EQ(0, driver.extraRounds);
  EXPECT_EQ(std::vector<std::string>{}, driver.problems);
}

TEST_F(FolderChooserTest, WithoutADelegateEveryFolderIsTakenUnchecked) {
  // Undoes what SetUp installed, so the chooser finds no delegate although delegate_ still exists.
  NXBSUtilsMac::setFolderPanelDelegateSource(nullptr);
  FolderDialogDriver driver({{dir_.Path("start"), dir_.Path("reject-me"), GTK_RESPONSE_ACCEPT}},
                            {dir_.Path("plain")});
  std::string path = dir_.Path("start");
  std::string errorCode = "0";
  EXPECT_TRUE(NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr));
  // The rule against names starting with "reject" lives in the delegate alone, so this folder now
  // passes with code "0".
  EXPECT_EQ(dir_.Path("reject-me"), path);
  EXPECT_EQ("0", errorCode);
  ASSERT_EQ(1u, driver.seen.size());
  // The filter comes with the delegate: without one the dialog has none.
  EXPECT_FALSE(driver.seen[0].hasFilter);
  EXPECT_EQ(0, delegate_.finalized);
}

TEST_F(FolderChooserTest, ACallFromAnotherThreadRunsTheDialogOnTheMainThread) {
  FolderDialogDriver driver({{dir_.Path("start"), dir_.Path("plain"), GTK_RESPONSE_ACCEPT}});
  // A null context means the default one, which this thread must iterate while the worker waits,
  // or the dialog would never get to run.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool result = false;
  std::string path = dir_.Path("start");
  std::string errorCode = "0";
  std::thread caller([&] {
    result = NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr);
    // Cannot come too early: browseForFolder returns only after the dialog has run on the main
    // thread, and that happens from inside this loop. A quit before g_main_loop_run would be lost.
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  // The join comes before the checks because the worker writes result, path and errorCode through
  // references.
  caller.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(result);
  EXPECT_EQ(dir_.Path("plain"), path);
  // Keeps the loop below from passing merely because no call was recorded.
  ASSERT_FALSE(delegate_.threads.empty());
  for (pid_t thread : delegate_.threads) EXPECT_EQ(getpid(), thread);
}

// The end of the run (a signal, the workflow's quit) closes an open chooser
// as its Cancel does, and no chooser opens after it: its caller gets the
// cancel's answer at once. A new loop of the application allows them again.
TEST_F(FolderChooserTest, TheEndOfTheRunClosesTheChooserAndOpensNoOther) {
  // browseForFolder blocks this thread, so the closing has to come from a timer that the dialog's
  // own loop dispatches. It fires every 20 ms until a chooser is on screen, then closes it and
  // removes itself.
  g_timeout_add(
      20,
      [](gpointer) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        bool shown = false;
        for (GList* item = windows; item != nullptr; item = item->next) {
          shown = shown || (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                            gtk_widget_get_mapped(GTK_WIDGET(item->data)));
        }
        // Frees the list cells only; the windows belong to the toolkit.
        g_list_free(windows);
        if (!shown) return G_SOURCE_CONTINUE;
        VORERaruz::ModalDialogs::CloseAll();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  std::string path = dir_.Path("start");
  // Starts at a value other than "0" to show that a cancel writes the code and does not just leave
  // it alone.
  std::string errorCode = "5";
  EXPECT_TRUE(NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr));
  EXPECT_EQ(dir_.Path("start"), path);
  EXPECT_EQ("0", errorCode);
  EXPECT_EQ(1, delegate_.finalized);
  {
    // A chooser that opened now would stay until this driver cancels it.
    FolderDialogDriver driver({});
    path = dir_.Path("start");
    EXPECT_TRUE(NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr));
    EXPECT_EQ(dir_.Path("start"), path);
    EXPECT_EQ("0", errorCode);
    EXPECT_EQ(0, driver.extraRounds);
    EXPECT_TRUE(driver.seen.empty());
    // Still the 1 from the first call: a refused chooser does not finalize the delegate.
    EXPECT_EQ(1, delegate_.finalized);
  }
  // The closed state belongs to the whole process, so without this the chooser below, and those of
  // tests that run later, would be refused.
  VORERaruz::ModalDialogs::AllowAgain();
  FolderDialogDriver driver({{dir_.Path("start"), dir_.Path("plain"), GTK_RESPONSE_ACCEPT}});
  EXPECT_TRUE(NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr));
  EXPECT_EQ(dir_.Path("plain"), path);
}

// Whether `dialog` stands centred on `parent` (within a pixel or two).
bool Centred(GtkWidget* dialog, GtkWindow* parent) {
  // Halving whole numbers can lose a pixel on either side, which the limit of 2 absorbs. A dialog
  // 700 wide at x 292 has its centre at 642, as has a parent 800 wide at x 242.
  int x = 0, y = 0, width = 0, height = 0;
  int parentX = 0, parentY = 0, parentWidth = 0, parentHeight = 0;
  gtk_window_get_position(GTK_WINDOW(dialog), &x, &y);
  gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
  gtk_window_get_position(parent, &parentX, &parentY);
  gtk_window_get_size(parent, &parentWidth, &parentHeight);
  return std::abs(x + width / 2 - (parentX + parentWidth / 2)) <= 2 &&
         std::abs(y + height / 2 - (parentY + parentHeight / 2)) <= 2;
}

// A folder whose name alone is wider than the dialog's size: its path bar
// makes the dialog wider once the folder is read, after it shows.
constexpr const char* kLongFolderName =
    "Velna_Lab_products_of_the_design_team_for_2026_with_all_parts";

// The dialog stays above the window it is given, modal, centred on it (by
// the size it ends with) and no larger than it unless it needs more; its
// title says what is chosen and its button "Select".
TEST_F(FolderChooserTest, ADialogAboveItsParentAndNoLargerThanIt) {
  velna::testing::MakeDirs(dir_.Path(std::string("start/") + kLongFolderName));
  struct Case {
    const char* what;
    int parentWidth;  // 0: no parent
    int parentHeight;
    // Upper limits that give way only to the dialog's own minimum size. For the small window they
    // are the parent's size less a margin on both sides.
    int maxWidth;
    int maxHeight;
    // The defaults let a row leave out the last two fields; only the long-name case sets them.
    std::string start = "start";
    int widerThan = 0;  // the width it grows past once the folder is read
  } cases[] = {
      {"no parent", 0, 0, NXBSUtilsMac::kPanelWidth, NXBSUtilsMac::kPanelHeight},
      {"the installer's window", 800, 600, NXBSUtilsMac::kPanelWidth,
       NXBSUtilsMac::kPanelHeight},
      {"a small window", 620, 460, 620 - 2 * NXBSUtilsMac::kPanelMargin,
       460 - 2 * NXBSUtilsMac::kPanelMargin},
      {"a folder with a long name", 800, 600, NXBSUtilsMac::kPanelWidth,
       NXBSUtilsMac::kPanelHeight, std::string("start/") + kLongFolderName,
       NXBSUtilsMac::kPanelWidth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GtkWidget* parent = nullptr;
    if (c.parentWidth > 0) {
      // Away from the screen's corner, as a window manager places it.
      parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(parent), c.parentWidth, c.parentHeight);
      gtk_window_move(GTK_WINDOW(parent), 242, 140);
      gtk_widget_show(parent);
    }
    // The dialog is answered once the toolkit has given it its size: the
    // case's bound, or what the dialog needs at the least where that is more.
    int boundWidth = c.maxWidth;
    int boundHeight = c.maxHeight;
    // Measures anew on each call and leaves the bounds in the captured variables, where the checks
    // after the dialog read them. With a limit of 500 and a minimum width of 640, boundWidth
    // becomes 640.
    auto fits = [&](GtkWidget* dialog) {
      GtkRequisition minimum{};
      // Asked again each time because the minimum grows when the path bar takes in a long folder
      // name.
      gtk_widget_get_preferred_size(dialog, &minimum, nullptr);
      boundWidth = std::max(c.maxWidth, minimum.width);
      boundHeight = std::max(c.maxHeight, minimum.height);
      int width = 0;
      int height = 0;
      gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
      // widerThan is 0 in the ordinary cases, so any real width satisfies it. The long-name case
      // holds out until the dialog has grown past kPanelWidth, and with a parent the dialog must
      // also have been centred again by then.
      return gtk_widget_get_mapped(dialog) && width <= boundWidth && height <= boundHeight &&
             width > c.widerThan && (!parent || Centred(dialog, GTK_WINDOW(parent)));
    };
    // The driver keeps a callable that refers to parent and the bounds, so those are declared
    // before it and outlive it.
    FolderDialogDriver driver({{dir_.Path(c.start), "", GTK_RESPONSE_CANCEL, fits}});
    std::string path = dir_.Path(c.start);
    std::string errorCode = "0";
    EXPECT_TRUE(NXBSUtilsMac::browseForFolder(path, errorCode, "Choose the install location",
                                              parent ? GTK_WINDOW(parent) : nullptr, "Select"));
    EXPECT_EQ(std::vector<std::string>{}, driver.problems);
    ASSERT_EQ(1u, driver.seen.size());
    const FolderDialogDriver::Seen& seen = driver.seen[0];
    EXPECT_EQ("Choose the install location", seen.title);
    EXPECT_EQ("Select", seen.acceptLabel);
    EXPECT_EQ(parent ? GTK_WINDOW(parent) : nullptr, seen.transientFor);
    EXPECT_TRUE(seen.modal);
    EXPECT_LE(seen.width, boundWidth);
    EXPECT_LE(seen.height, boundHeight);
    EXPECT_GT(seen.width, std::max(0, c.widerThan));
    if (parent) {
      // Strictly smaller, in the long-name case too: growing past kPanelWidth must still leave the
      // dialog inside the 800 pixel parent.
      EXPECT_LT(seen.width, c.parentWidth);
      EXPECT_LT(seen.height, c.parentHeight);
      // Centred on the parent, which stands where it was put.
      EXPECT_EQ(seen.parentX, 242);
      EXPECT_EQ(seen.parentY, 140);
      EXPECT_NEAR(seen.x + seen.width / 2, seen.parentX + seen.parentWidth / 2, 2);
      EXPECT_NEAR(seen.y + seen.height / 2, seen.parentY + seen.parentHeight / 2, 2);
    }
    // The toolkit holds its own reference to a toplevel window, so without this the parent would
    // stay on screen into the next case.
    if (parent) gtk_widget_destroy(parent);
  }
}

// Both buttons carry the texts the caller gives, in the run's language; a
// caller that gives no cancel text gets the toolkit's own.
TEST_F(FolderChooserTest, BothButtonsCarryTheTextsGiven) {
  struct Case {
    const char* what;
    const char* accept;
    const char* cancel;
    const char* acceptShown;
    const char* cancelShown;
  } cases[] = {
      {"French", "Choisir", "Annuler", "Choisir", "Annuler"},
      {"English", "Select", "Cancel", "Select", "Cancel"},
      {"no cancel text", "Select", "", "Select", "_Cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderDialogDriver driver({{dir_.Path("start"), "", GTK_RESPONSE_CANCEL}});
    std::string path = dir_.Path("start");
    std::string errorCode = "0";
    EXPECT_TRUE(
        NXBSUtilsMac::browseForFolder(path, errorCode, "Title", nullptr, c.accept, c.cancel));
    EXPECT_EQ(std::vector<std::string>{}, driver.problems);
    ASSERT_EQ(1u, driver.seen.size());
    EXPECT_EQ(c.acceptShown, driver.seen[0].acceptLabel);
    // Compares the raw label, in which GTK marks the mnemonic letter with an underscore; hence
    // "_Cancel" for the toolkit's own text.
    EXPECT_EQ(c.cancelShown, driver.seen[0].cancelLabel);
  }
}

TEST_F(FolderChooserTest, TheDisplayPathIsPrecomposed) {
  // Mixes both spellings of the same letter: the first is "e" plus U+0301, the second is already
  // the single character U+00E9.
  const std::string decomposed = dir_.Path("e\xCC\x81t\xC3\xA9");  // "e" + combining acute
  velna::testing::MakeDirs(decomposed);
  FolderDialogDriver driver({{dir_.Path("start"), decomposed, GTK_RESPONSE_ACCEPT}});
  BrowseObject browse;
  browse.browseCall(dir_.Path("start"));
  EXPECT_TRUE(browse.succeeded());
  // The install path keeps the bytes as they are on disk. Linux compares file names byte by byte,
  // so the composed spelling would name a different folder.
  EXPECT_EQ(decomposed, browse.outInstallPath());
  // Only the display form is composed: the six bytes of the name become five, with the second
  // letter unchanged.
  EXPECT_EQ(dir_.Path("\xC3\xA9t\xC3\xA9"), browse.outDisplayPath());
  EXPECT_EQ("0", browse.outErrNumStr());
}

// Without any display the chooser fails with the generic error.
VELNA_TEST_CHILD(BrowseWithoutDisplay) {
  // With both variables gone and the X11 backend forced, GDK has no display to open. This needs a
  // process of its own because the environment and an opened display are shared by the whole
  // process.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  std::string path = args.at(0);
  std::string errorCode = "0";
  bool result = NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr);
  std::printf("%s %s %s\n", result ? "true" : "false", path.c_str(), errorCode.c_str());
  return 0;
}

TEST(FolderChooserNoDisplayTest, FailsWithTheGenericError) {
  TempDir dir;
  auto result = velna::testing::RunChild("BrowseWithoutDisplay", {dir.path()});
  ASSERT_EQ(0, result.exitCode) << result.err;
  // The path comes back unchanged with code 7: for a folder "/tmp/a" the child prints "false
  // /tmp/a 7".
  EXPECT_EQ("false " + dir.path() + " 7\n", result.out);
}

}  // namespace
