#include "startup/platform/folder_chooser.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "startup/platform/startup_platform.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_display.h"

namespace {

using velna::testing::TempDir;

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
  static bool PlainFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && !utilIsFilePackage(path);
  }
  bool isInstallableFile(const std::string& path, std::string& errorNumStr) override {
    threads.push_back(ThreadId());
    checked.push_back(path);
    if (path.substr(path.rfind('/') + 1).rfind("reject", 0) != 0) return true;
    errorNumStr = "4";
    return false;
  }
  void finalize() override { ++finalized; }

  std::vector<std::string> checked;
  std::vector<pid_t> threads;
  int finalized = 0;
};

RecordingDelegate* currentDelegate = nullptr;
NXBSUtilsMac::FolderPanelDelegate* CurrentDelegate() { return currentDelegate; }

// Plays the user's part in the folder dialog from inside the dialog's own
// loop. Every 20 ms it looks for the dialog and works through its script: a
// step waits until the dialog shows `expectFolder` (when given), moves to
// `folder` (when given) and waits until it is shown, then answers with
// `response`. A dialog still open after the last step is cancelled and
// counted as an extra round, so a test never hangs on it.
class DialogDriver {
 public:
  struct Step {
    std::string expectFolder;
    std::string folder;
    int response;
  };
  struct Seen {
    std::string title;
    std::string acceptLabel;
    std::string shownFolder;  // the folder shown when the step was answered
    bool hasFilter = false;
    std::vector<bool> probesShown;  // the dialog's filter over the probes
  };

  DialogDriver(std::vector<Step> steps, std::vector<std::string> probes = {})
      : steps_(std::move(steps)), probes_(std::move(probes)) {
    source_ = g_timeout_add(20, &DialogDriver::Tick, this);
  }
  ~DialogDriver() { g_source_remove(source_); }

  std::vector<Seen> seen;
  int extraRounds = 0;
  std::vector<std::string> problems;

 private:
  static constexpr gint64 kWaitMicros = 30'000'000;  // generous on a loaded machine

  static GtkWidget* FindDialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      GtkWidget* window = GTK_WIDGET(item->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window)) found = window;
    }
    g_list_free(windows);
    return found;
  }

  static std::string CurrentFolder(GtkFileChooser* chooser) {
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    std::string text = folder ? folder : "";
    g_free(folder);
    return text;
  }

  bool WaitedFor(GtkFileChooser* chooser, const std::string& folder) {
    if (CurrentFolder(chooser) == folder) return true;
    if (g_get_monotonic_time() - phaseStart_ < kWaitMicros) return false;
    problems.push_back("never showed " + folder + " (showed " + CurrentFolder(chooser) + ")");
    return true;
  }

  void Note(GtkWidget* dialog) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    Seen note;
    note.title = gtk_window_get_title(GTK_WINDOW(dialog));
    GtkWidget* accept =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    note.acceptLabel = accept ? gtk_button_get_label(GTK_BUTTON(accept)) : "";
    note.shownFolder = CurrentFolder(chooser);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    note.hasFilter = filter != nullptr;
    for (const std::string& probe : probes_) {
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_FILENAME;
      info.filename = probe.c_str();
      note.probesShown.push_back(filter && gtk_file_filter_filter(filter, &info));
    }
    seen.push_back(note);
  }

  static gboolean Tick(gpointer data) {
    auto* self = static_cast<DialogDriver*>(data);
    GtkWidget* dialog = FindDialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (self->next_ >= self->steps_.size()) {
      ++self->extraRounds;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return G_SOURCE_CONTINUE;
    }
    const Step& step = self->steps_[self->next_];
    if (self->phaseStart_ == 0) self->phaseStart_ = g_get_monotonic_time();
    if (self->phase_ == 0) {
      if (!step.expectFolder.empty() && !self->WaitedFor(chooser, step.expectFolder)) {
        return G_SOURCE_CONTINUE;
      }
      self->phase_ = 1;
      self->phaseStart_ = g_get_monotonic_time();
      if (!step.folder.empty())
        gtk_file_chooser_set_current_folder(chooser, step.folder.c_str());
    }
    if (!step.folder.empty() && !self->WaitedFor(chooser, step.folder))
      return G_SOURCE_CONTINUE;
    self->Note(dialog);
    self->phase_ = 0;
    self->phaseStart_ = 0;
    ++self->next_;
    gtk_dialog_response(GTK_DIALOG(dialog), step.response);
    return G_SOURCE_CONTINUE;
  }

  std::vector<Step> steps_;
  std::vector<std::string> probes_;
  size_t next_ = 0;
  int phase_ = 0;
  gint64 phaseStart_ = 0;
  guint source_ = 0;
};

class FolderChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
    if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "GTK cannot open " << display.display();
    for (const char* folder : {"start", "plain", "reject-me", "Install.app", "apps"}) {
      velna::testing::MakeDirs(dir_.Path(folder));
    }
    velna::testing::MakeDirs(sandbox_.Path("opt/Velna"));
    applications_ = sandbox_.Path("opt/Velna");
    currentDelegate = &delegate_;
    NXBSUtilsMac::setFolderPanelDelegateSource(&CurrentDelegate);
  }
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
    delegate_ = RecordingDelegate();
    DialogDriver driver({{c.expectStart, c.folder, c.response}});
    std::string path = c.start;
    std::string errorCode = "0";
    EXPECT_EQ(c.result, NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr));
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.errorCode, errorCode);
    EXPECT_EQ(c.checked, delegate_.checked);
    EXPECT_EQ(c.checked.empty() ? 1 : 2, delegate_.finalized);
    EXPECT_EQ(std::vector<std::string>{}, driver.problems);
    EXPECT_EQ(0, driver.extraRounds);
    ASSERT_EQ(1u, driver.seen.size());
    EXPECT_EQ("Select", driver.seen[0].title);
    EXPECT_EQ("Select", driver.seen[0].acceptLabel);
  }
}

TEST_F(FolderChooserTest, PackagesAndFilesAreNeitherListedNorAccepted) {
  const std::string file = dir_.WriteFile("notes.txt", "text");
  DialogDriver driver({{dir_.Path("start"), dir_.Path("Install.app"), GTK_RESPONSE_ACCEPT},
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
  EXPECT_EQ((std::vector<bool>{true, false, false}), driver.seen[0].probesShown);
  EXPECT_EQ(0, driver.extraRounds);
  EXPECT_EQ(std::vector<std::string>{}, driver.problems);
}

TEST_F(FolderChooserTest, WithoutADelegateEveryFolderIsTakenUnchecked) {
  NXBSUtilsMac::setFolderPanelDelegateSource(nullptr);
  DialogDriver driver({{dir_.Path("start"), dir_.Path("reject-me"), GTK_RESPONSE_ACCEPT}},
                      {dir_.Path("plain")});
  std::string path = dir_.Path("start");
  std::string errorCode = "0";
  EXPECT_TRUE(NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr));
  EXPECT_EQ(dir_.Path("reject-me"), path);
  EXPECT_EQ("0", errorCode);
  ASSERT_EQ(1u, driver.seen.size());
  EXPECT_FALSE(driver.seen[0].hasFilter);
  EXPECT_EQ(0, delegate_.finalized);
}

TEST_F(FolderChooserTest, ACallFromAnotherThreadRunsTheDialogOnTheMainThread) {
  DialogDriver driver({{dir_.Path("start"), dir_.Path("plain"), GTK_RESPONSE_ACCEPT}});
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool result = false;
  std::string path = dir_.Path("start");
  std::string errorCode = "0";
  std::thread caller([&] {
    result = NXBSUtilsMac::browseForFolder(path, errorCode, "Select", nullptr);
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  caller.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(result);
  EXPECT_EQ(dir_.Path("plain"), path);
  ASSERT_FALSE(delegate_.threads.empty());
  for (pid_t thread : delegate_.threads) EXPECT_EQ(getpid(), thread);
}

TEST_F(FolderChooserTest, TheDisplayPathIsPrecomposed) {
  const std::string decomposed = dir_.Path("e\xCC\x81t\xC3\xA9");  // "e" + combining acute
  velna::testing::MakeDirs(decomposed);
  DialogDriver driver({{dir_.Path("start"), decomposed, GTK_RESPONSE_ACCEPT}});
  BrowseObject browse;
  browse.browseCall(dir_.Path("start"));
  EXPECT_TRUE(browse.succeeded());
  EXPECT_EQ(decomposed, browse.outInstallPath());
  EXPECT_EQ(dir_.Path("\xC3\xA9t\xC3\xA9"), browse.outDisplayPath());
  EXPECT_EQ("0", browse.outErrNumStr());
}

// Without any display the chooser fails with the generic error.
VELNA_TEST_CHILD(BrowseWithoutDisplay) {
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
  EXPECT_EQ("false " + dir.path() + " 7\n", result.out);
}

}  // namespace
