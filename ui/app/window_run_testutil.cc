/*
 * Lets a test drive a running installer window from outside. SetUp fills the fixture's product
 * list, tester library, arguments and dictionary first, because MakeMediator builds the mediator
 * on that shared state. While the mediator runs on the test's thread, a worker thread polls with
 * WaitFor, reaches windows through the main thread and exchanges request and response files with
 * the tester library.
 */
#include "ui/app/window_run_testutil.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/files/file_utils.h"
#include "startup/platform/main_thread.h"
#include "startup/testsupport/product_list_testutil.h"
#include "ui/app/ui_application.h"
#include "ui/testsupport/toolkit_display_testutil.h"

namespace velna::ui_testing {

namespace MainThread = VORERaruz::MainThread;

bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    // The deadline is checked only after `done` has failed, so `done` runs at least once even with
    // zero seconds.
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

GtkWidget* WindowTitled(const std::string& title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* entry = windows; entry && !found; entry = entry->next) {
    const gchar* text = gtk_window_get_title(GTK_WINDOW(entry->data));
    // An untitled window yields a null title, which must not reach the string comparison.
    if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(entry->data))) {
      found = GTK_WIDGET(entry->data);
    }
  }
  g_list_free(windows);
  return found;
}

void CloseWindowTitled(const std::string& title) {
  MainThread::RunAndWait([&] {
    GtkWidget* window = WindowTitled(title);
    // A failed assertion leaves only this lambda; CloseWindowTitled itself still returns normally.
    ASSERT_NE(window, nullptr) << title;
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  });
}

void WindowRunTestBase::SetUp() {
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
  ASSERT_TRUE(
      VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kVelnaCommonFolder, common));
  std::filesystem::create_directories(common);
  std::ofstream(common + "/HTMLViewTester.dylib", std::ios::binary) << bytes.str();
  ASSERT_EQ(chmod((common + "/HTMLViewTester.dylib").c_str(), 0755), 0);
  arguments_ = {"Install", "--htmlViewTesterDir=" + tester_.path()};
  // argv_ points into the strings of arguments_, so arguments_ must not change after this loop.
  // The count passed on is 2; the closing null is extra.
  for (std::string& argument : arguments_) argv_.push_back(argument.data());
  argv_.push_back(nullptr);
  config_.setCommandLineArgs(static_cast<int>(arguments_.size()), argv_.data());
  media_.WriteFile("Velna Installer.app/Contents/Resources/Dictionary/en_US.json",
                   Dictionary());
}

// With the product name "Velna Draw", "Install {0}" becomes "Install Velna Draw", the title the
// tests search for.
const char* WindowRunTestBase::Dictionary() {
  return R"({"WindowTitle": {"message": "Install {0}"}, "MenuQuit": {"message": "Quit Velna"},
"Type3WindowTitle": {"message": "Sign in to Velna"}})";
}

std::unique_ptr<ViewMediatorUI> WindowRunTestBase::MakeMediator() {
  // The mediator gets pointers into the fixture, so it must be destroyed before the fixture is.
  auto mediator = std::make_unique<ViewMediatorUI>(
      &gateway_, &config_, 0, nullptr, &list_, MakeGtkUIApplication(),
      std::make_unique<RecordingDesktop>(desktop_));
  mediator->setApplicationFolders(bundle_, media_.path());
  return mediator;
}

int WindowRunTestBase::Count(const std::string& name) {
  int count = 0;
  for (const auto& message : workflow_.Messages()) count += message.name == name;
  return count;
}

std::string WindowRunTestBase::RunScript(const std::string& view, const std::string& script) {
  // The request appears whole (the main loop polls for it meanwhile); the
  // answer is renamed into place, so it is whole once it is there.
  const std::string response = tester_.Path(view + ".response");
  // An answer left from an earlier call would end the wait below at once.
  std::remove(response.c_str());
  tester_.WriteFile(view + ".request.partial", "script\n" + script);
  EXPECT_EQ(std::rename(tester_.Path(view + ".request.partial").c_str(),
                        tester_.Path(view + ".request").c_str()),
            0);
  // A timeout is recorded but not fatal: the function then returns an empty string.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(response); })) << script;
  std::ifstream in(response, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::remove(response.c_str());
  return text.str();
}

}  // namespace velna::ui_testing
