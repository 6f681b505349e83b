// The window mediator over the real toolkit: the GTK application and the
// WebKitGTK views under Xvfb, with pages of the test's own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "startup/platform/main_thread.h"
#include "ui/app/window_run_testutil.h"

namespace {

namespace MainThread = VORERaruz::MainThread;
using velna::ui_testing::WaitFor;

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

class WindowRunTest : public velna::ui_testing::WindowRunTestBase {};

TEST_F(WindowRunTest, ThePageRunsInTheWindowUntilTheWorkflowQuits) {
  media_.WriteFile("Velna Installer.app/Contents/Resources/main.html", kMainPage);
  auto mediator = MakeMediator();
  const std::string snapshot = media_.path() + "/window.png";

  std::thread workflow([&] {
    // "documentReady" came twice: "initialize" answered, one "UILoaded".
    EXPECT_TRUE(WaitFor([&] { return Count("piiContinueButtonClicked") >= 1; }));
    EXPECT_EQ(Count("UILoaded"), 1);
    // The window shows with its title, and its page has the keyboard.
    std::string focus;
    MainThread::RunAndWait([&] {
      GtkWidget* window = velna::ui_testing::WindowTitled("Install Velna Draw");
      GtkWidget* widget = window ? gtk_window_get_focus(GTK_WINDOW(window)) : nullptr;
      focus = widget ? G_OBJECT_TYPE_NAME(widget) : "";
    });
    EXPECT_EQ(focus, "WebKitWebView");

    // Progress from the workflow's thread reaches the page in order.
    for (int percent = 1; percent <= 20; ++percent) {
      mediator->handleMessageFromGateway(
          "updateProgress",
          "<messageData><progress>" + std::to_string(percent) + "</progress></messageData>");
    }
    EXPECT_TRUE(WaitFor([&] { return Count("suiteOptionsContinueClicked") == 20; }));

    // The close button asks the mediator, whose page asks the user (who says
    // yes): the workflow hears "cancelClicked"; the window stays.
    velna::ui_testing::CloseWindowTitled("Install Velna Draw");
    EXPECT_TRUE(WaitFor([&] { return Count("cancelClicked") == 1; }));

    // A picture of the window's page, taken through the tester library
    // that the mediator handed its views to.
    // The request appears whole (the main loop polls for it meanwhile);
    // the answer is renamed into place, so it is whole once it is there.
    tester_.WriteFile("main.request.partial", "snapshot " + snapshot);
    EXPECT_EQ(std::rename(tester_.Path("main.request.partial").c_str(),
                          tester_.Path("main.request").c_str()),
              0);
    EXPECT_TRUE(
        WaitFor([&] { return std::filesystem::exists(tester_.Path("main.response")); }));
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
