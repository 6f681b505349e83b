// The window mediator over the real toolkit: the GTK application and the
// WebKitGTK views under Xvfb, with pages of the test's own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/config/config_xml.h"
#include "startup/platform/main_thread.h"
#include "startup/products/esd_meta_data.h"
#include "startup/testsupport/product_list_testutil.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"
#include "ui/app/ui_application.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"
#include "ui/testsupport/toolkit_display_testutil.h"
#include "workflows/gateway/message_gateway.h"

namespace {

namespace MainThread = VORERaruz::MainThread;
using velna::ui_testing::RecordingDesktop;
using velna::ui_testing::WorkflowRecorder;

// The page answers what the installer sends it through messages that the
// mediator passes on to the workflow, so that the test sees them there.
const char* kMainPage = R"(<!DOCTYPE html><html><body><p>Velna Installer</p>
<script>
function messageFromNative(message, data) {
  if (message === "initialize") {
    JSObject.messageFromHtml("piiContinueButtonClicked", JSON.stringify({initialized: "yes"}));
  } else if (message === "updateProgress") {
    JSObject.messageFromHtml("suiteOptionsContinueClicked", data);
  } else if (message === "showQuitConfirmation") {
    JSObject.messageFromHtml("quitConfirmationYesClicked", "");
  }
}
window.addEventListener("load", function () {
  JSObject.logInfo("page 50% ready");
  JSObject.messageFromHtml("documentReady", "");
  JSObject.messageFromHtml("documentReady", "");
});
</script></body></html>)";

const char* kDictionary =
    R"({"WindowTitle": {"message": "Install {0}"}, "MenuQuit": {"message": "Quit Velna"}})";

// Waits on the calling (worker) thread until `done` holds.
bool WaitFor(const std::function<bool()>& done, int seconds = 90) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The visible top-level window whose title is `title`, or null. Main thread.
GtkWidget* WindowTitled(const std::string& title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* entry = windows; entry && !found; entry = entry->next) {
    const gchar* text = gtk_window_get_title(GTK_WINDOW(entry->data));
    if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(entry->data))) {
      found = GTK_WIDGET(entry->data);
    }
  }
  g_list_free(windows);
  return found;
}

class WindowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = velna::testing::ToolkitDisplayUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    velna::startup_testing::TestProduct product("VLNA", "1.0");
    product.name = "Velna Draw";
    ASSERT_TRUE(velna::startup_testing::FillProductList(list_, {product}));
    list_.name = "Velna Draw";
    bundle_ = media_.path() + "/Velna Installer.app";
    // The tester library of the test builds, where the mediator looks for
    // it, and the argument that gives it its request folder.
    std::ifstream library(VELNA_HTML_VIEW_TESTER, std::ios::binary);
    std::stringstream bytes;
    bytes << library.rdbuf();
    std::string common;
    ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kVelnaCommonFolder,
                                                       common));
    std::filesystem::create_directories(common);
    std::ofstream(common + "/HTMLViewTester.dylib", std::ios::binary) << bytes.str();
    ASSERT_EQ(chmod((common + "/HTMLViewTester.dylib").c_str(), 0755), 0);
    arguments_ = {"Install", "--htmlViewTesterDir=" + tester_.path()};
    for (std::string& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    config_.setCommandLineArgs(static_cast<int>(arguments_.size()), argv_.data());
    media_.WriteFile("Velna Installer.app/Contents/Resources/Dictionary/en_US.json",
                     kDictionary);
  }

  std::unique_ptr<ViewMediatorUI> MakeMediator() {
    auto mediator = std::make_unique<ViewMediatorUI>(
        &gateway_, &config_, 0, nullptr, &list_, MakeGtkUIApplication(),
        std::make_unique<RecordingDesktop>(std::make_shared<RecordingDesktop::Record>()));
    mediator->setApplicationFolders(bundle_, media_.path());
    return mediator;
  }

  int Count(const std::string& name) {
    int count = 0;
    for (const auto& message : workflow_.Messages()) count += message.name == name;
    return count;
  }

  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::ScopedSandboxRoot sandbox_;
  VORERaruz::testing::UtilLogRecorder log_;
  velna::testing::TempDir media_;
  velna::testing::TempDir tester_;
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
  std::string bundle_;
  MessageGateway gateway_;
  WorkflowRecorder workflow_{gateway_};
  ConfigXml config_;
  ESDMetaData list_{&config_};
};

TEST_F(WindowRunTest, ThePageRunsInTheWindowUntilTheWorkflowQuits) {
  media_.WriteFile("Velna Installer.app/Contents/Resources/main.html", kMainPage);
  auto mediator = MakeMediator();
  const std::string snapshot = media_.path() + "/window.png";

  std::thread workflow([&] {
    // "documentReady" came twice: "initialize" answered, one "UILoaded".
    EXPECT_TRUE(WaitFor([&] { return Count("piiContinueButtonClicked") >= 1; }));
    EXPECT_EQ(Count("UILoaded"), 1);

    // Progress from the workflow's thread reaches the page in order.
    for (int percent = 1; percent <= 20; ++percent) {
      mediator->handleMessageFromGateway(
          "updateProgress",
          "<messageData><progress>" + std::to_string(percent) + "</progress></messageData>");
    }
    EXPECT_TRUE(WaitFor([&] { return Count("suiteOptionsContinueClicked") == 20; }));

    // The close button asks the mediator, whose page asks the user (who says
    // yes): the workflow hears "cancelClicked"; the window stays.
    MainThread::Post([] {
      GtkWidget* window = WindowTitled("Install Velna Draw");
      ASSERT_NE(window, nullptr);
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      event->any.send_event = TRUE;
      gtk_main_do_event(event);
      gdk_event_free(event);
    });
    EXPECT_TRUE(WaitFor([&] { return Count("cancelClicked") == 1; }));

    // A picture of the window's page, taken through the tester library
    // that the mediator handed its views to.
    // The request appears whole (the main loop polls for it meanwhile);
    // the answer is renamed into place, so it is whole once it is there.
    tester_.WriteFile("main.request.partial", "snapshot " + snapshot);
    EXPECT_EQ(std::rename(tester_.Path("main.request.partial").c_str(),
                          tester_.Path("main.request").c_str()),
              0);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(tester_.Path("main.response")); }));
    std::ifstream response(tester_.Path("main.response"));
    std::string answer;
    EXPECT_TRUE(std::getline(response, answer));
    EXPECT_EQ(answer, "ok");

    mediator->handleMessageFromGateway("quit", "");
  });
  mediator->run();
  workflow.join();

  EXPECT_EQ(Count("UILoaded"), 1);
  EXPECT_TRUE(log_.Contains("30|JS|page 50% ready"));
  std::vector<std::string> progress;
  for (const auto& message : workflow_.Messages()) {
    if (message.name == "suiteOptionsContinueClicked") progress.push_back(message.data);
  }
  ASSERT_EQ(progress.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(progress[i].find("\"" + std::to_string(i + 1) + "\""), std::string::npos)
        << progress[i];
  }
  EXPECT_FALSE(mediator->isUILoaded());
  std::ifstream png(snapshot, std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace

namespace {

TEST_F(WindowRunTest, AMissingMainPageIsReportedAndEndsTheRunWithOne) {
  // No main.html in the bundle.
  auto mediator = MakeMediator();
  std::atomic<bool> answered{false};
  std::thread user([&] {
    // The user closes the error message when it shows.
    EXPECT_TRUE(WaitFor([&] {
      MainThread::RunAndWait([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* entry = windows; entry; entry = entry->next) {
          if (GTK_IS_MESSAGE_DIALOG(entry->data) &&
              gtk_widget_get_visible(GTK_WIDGET(entry->data))) {
            gtk_dialog_response(GTK_DIALOG(entry->data), GTK_RESPONSE_OK);
            answered = true;
          }
        }
        g_list_free(windows);
      });
      return answered.load();
    }));
  });
  mediator->run();
  user.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(Count("uiLoadError"), 1);
  EXPECT_EQ(Count("UILoaded"), 0);
  EXPECT_EQ(mediator->getProcessExitCode(), 1);
}

}  // namespace
