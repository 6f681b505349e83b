// The page's Browse through the product's own desktop: the GTK folder
// chooser with the install-location checks, driven as a user would drive it
// on an Xvfb display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/platform/folder_chooser.h"
#include "startup/testsupport/folder_dialog_driver_testutil.h"
#include "testing/temp_dir.h"
#include "ui/location/qvm_open_panel_delegate.h"
#include "ui/mediator/view_error_tables.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"
#include "ui/testsupport/toolkit_display_testutil.h"

namespace velna::ui_testing {
namespace {

using velna::startup_testing::FolderDialogDriver;
using VORERaruz::FileUtils;

// What the page saw of one Browse, and what the dialog showed.
struct Browse {
  std::vector<Sent> pages;
  std::vector<FolderDialogDriver::Seen> dialogs;
  std::vector<std::string> problems;
};

class ViewMediatorUIBrowseTest : public ViewMediatorUITestBase {
 protected:
  void SetUp() override {
    const std::string unavailable = velna::testing::ToolkitDisplayUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // The dictionary that ships with the pages.
    const std::string resources = sandbox_.Path("media/Install.app/Contents/Resources");
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(resources + "/Dictionary", nullptr, false));
    std::string english;
    ASSERT_TRUE(FileUtils::LoadContentOfFileAtPath(
        std::string(VELNA_WEB_SOURCE_DIR) + "/Dictionary/en_US.json", english));
    ASSERT_TRUE(
        FileUtils::CreateFileWithContentAtPath(resources + "/Dictionary/en_US.json", english));
    // The installer's window, as large as the product's.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_widget_show(window_);
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
  }

  // Runs the mediator of `mode` with the product's desktop; once its page is
  // ready, the page sends `message` with `data` while the driver plays
  // `steps` in the dialog.
  Browse RunBrowse(int mode, const std::string& message, const std::string& data,
                   std::vector<FolderDialogDriver::Step> steps) {
    Browse browse;
    auto app = std::make_unique<velna::testing::FakeUIApplication>();
    velna::testing::FakeUIApplication* fake = app.get();
    fake->mainWindow().setNativeWindow(window_);
    const size_t before = views_.views().size();
    // No desktop given: the product's.
    ViewMediatorUI mediator(&gateway_, &config_, mode, nullptr, &list_, std::move(app),
                            nullptr);
    mediator.setApplicationFolders(sandbox_.Path("media/Install.app"), sandbox_.Path("media"));
    fake->whileRunning = [&] {
      auto view = views_.view(before);
      ASSERT_TRUE(view);
      ASSERT_TRUE(view->pageSends("documentReady", ""));
      const size_t seen = view->messagesToPage().size();
      FolderDialogDriver driver(std::move(steps));
      ASSERT_TRUE(view->pageSends(message, data));
      const auto all = view->messagesToPage();
      for (size_t i = seen; i < all.size(); ++i)
        browse.pages.push_back({all[i].first, all[i].second});
      browse.dialogs = driver.seen;
      browse.problems = driver.problems;
      EXPECT_EQ(0, driver.extraRounds);
    };
    mediator.run();
    return browse;
  }

  GtkWidget* window_ = nullptr;
  velna::testing::TempDir dir_;
};

std::string Names(const std::vector<Sent>& pages) {
  std::string names;
  for (const Sent& page : pages) names += page.name + " ";
  return names;
}

// The root of the file system can take no installation: the chooser's
// checks refuse it, the page warns and keeps its location.
TEST_F(ViewMediatorUIBrowseTest, ARefusedFolderIsWarnedAboutAndTheLocationStays) {
  const std::string start = dir_.Path("start");
  velna::testing::MakeDirs(start);
  std::string code = "0";
  ASSERT_FALSE(QVMOpenPanelDelegate::sharedDelegate()->isInstallableFile("/", code));
  const Browse browse = RunBrowse(0, "loadFileBrowser", "{\"defaultPath\":\"" + start + "\"}",
                                  {{start, "/", GTK_RESPONSE_ACCEPT}});
  EXPECT_EQ(std::vector<std::string>{}, browse.problems);
  ASSERT_EQ(2u, browse.pages.size()) << Names(browse.pages);
  EXPECT_EQ("showWarningAlert", browse.pages[0].name);
  const Json::Value warning = ParseJsonText(browse.pages[0].data);
  EXPECT_EQ("ProductInstallationTitleInvalidPath", warning["errorTitle"].asString());
  EXPECT_EQ(velna::ui::InstallLocationWarningKey(code), warning["errorType"].asString());
  EXPECT_EQ("pathSelectedInFileBrowser", browse.pages[1].name);
  EXPECT_EQ(start, ParseJsonText(browse.pages[1].data)["selectedPath"].asString());
}

// A plain folder is taken; the dialog says what is chosen, stays above the
// installer's window and is smaller than it.
TEST_F(ViewMediatorUIBrowseTest, AnAcceptedFolderBecomesTheLocation) {
  const std::string start = dir_.Path("start");
  const std::string chosen = dir_.Path("apps");
  velna::testing::MakeDirs(start);
  velna::testing::MakeDirs(chosen);
  const Browse browse = RunBrowse(0, "loadFileBrowser", "{\"defaultPath\":\"" + start + "\"}",
                                  {{start, chosen, GTK_RESPONSE_ACCEPT, [](GtkWidget* dialog) {
                                      return gtk_widget_get_mapped(dialog);
                                    }}});
  EXPECT_EQ(std::vector<std::string>{}, browse.problems);
  ASSERT_EQ(1u, browse.pages.size()) << Names(browse.pages);
  EXPECT_EQ("pathSelectedInFileBrowser", browse.pages[0].name);
  EXPECT_EQ(chosen, ParseJsonText(browse.pages[0].data)["selectedPath"].asString());
  ASSERT_EQ(1u, browse.dialogs.size());
  const FolderDialogDriver::Seen& dialog = browse.dialogs[0];
  EXPECT_EQ("Choose the install location", dialog.title);
  EXPECT_EQ("Select", dialog.acceptLabel);
  EXPECT_EQ(GTK_WINDOW(window_), dialog.transientFor);
  EXPECT_TRUE(dialog.modal);
  // The file chooser refuses to show what the checks would refuse to list.
  EXPECT_TRUE(dialog.hasFilter);
}

// The customised-package download chooses its download folder; a folder
// refused by the checks through "locationChangeClicked" is warned about too.
TEST_F(ViewMediatorUIBrowseTest, TheDownloadChoosesItsFolderAndAPathAlertWarnsToo) {
  const std::string start = dir_.Path("start");
  velna::testing::MakeDirs(start);
  {
    const Browse browse = RunBrowse(6, "loadFileBrowser", "{\"defaultPath\":\"" + start + "\"}",
                                    {{start, "", GTK_RESPONSE_CANCEL}});
    ASSERT_EQ(1u, browse.dialogs.size());
    EXPECT_EQ("Choose the download folder", browse.dialogs[0].title);
    ASSERT_EQ(1u, browse.pages.size()) << Names(browse.pages);
    EXPECT_EQ(start, ParseJsonText(browse.pages[0].data)["selectedPath"].asString());
  }
  {
    const Browse browse =
        RunBrowse(0, "locationChangeClicked", "{\"installLocation\":\"" + start + "\"}",
                  {{start, "/", GTK_RESPONSE_ACCEPT}});
    ASSERT_EQ(1u, browse.pages.size()) << Names(browse.pages);
    EXPECT_EQ("showWarningAlert", browse.pages[0].name);
  }
}

// Both buttons of the chooser speak the run's language, whatever the
// process's locale: the page's own words for "Select" and "Cancel".
TEST_F(ViewMediatorUIBrowseTest, BothButtonsSpeakTheRunsLanguage) {
  const std::string start = dir_.Path("start");
  velna::testing::MakeDirs(start);
  const std::string dictionaries =
      sandbox_.Path("media/Install.app/Contents/Resources/Dictionary");
  std::string french;
  ASSERT_TRUE(FileUtils::LoadContentOfFileAtPath(
      std::string(VELNA_WEB_SOURCE_DIR) + "/Dictionary/fr_FR.json", french));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(dictionaries + "/fr_FR.json", french));
  struct Case {
    const char* locale;
    const char* accept;
    const char* cancel;
  } cases[] = {
      {"fr_FR", "Choisir", "Annuler"},
      {"en_US", "Select", "Cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    config_.setAppLocale(c.locale);
    const Browse browse = RunBrowse(0, "loadFileBrowser", "{\"defaultPath\":\"" + start + "\"}",
                                    {{start, "", GTK_RESPONSE_CANCEL}});
    EXPECT_EQ(std::vector<std::string>{}, browse.problems);
    ASSERT_EQ(1u, browse.dialogs.size());
    EXPECT_EQ(c.accept, browse.dialogs[0].acceptLabel);
    EXPECT_EQ(c.cancel, browse.dialogs[0].cancelLabel);
  }
}

}  // namespace
}  // namespace velna::ui_testing
