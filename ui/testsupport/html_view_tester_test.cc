// The tester library of the test builds, loaded as the window mediator loads
// it, driving a recording view.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/temp_dir.h"
#include "ui/testsupport/recording_html_view_testutil.h"
#include "ui/webview/html_view.h"

namespace {

std::string ReadWhenThere(const std::string& path) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    std::ifstream file(path);
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
    }
    // The tester answers from a poll source in this main context, so without these turns no
    // response would be written. FALSE keeps the call from blocking, so the time limit is still
    // checked.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "<none>";
}

TEST(HtmlViewTesterTest, RequestFilesRunScriptsAndSnapshotsInNamedViews) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope; both entry points are looked
  // up through this handle.
  void* library = dlopen(VELNA_HTML_VIEW_TESTER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto initialize = reinterpret_cast<void (*)(int, char**)>(dlsym(library, "initializeTester"));
  auto registerView = reinterpret_cast<void (*)(const char*, VORERaruz::UIUtils::HtmlView*)>(
      dlsym(library, "registerHTMLView"));
  ASSERT_NE(initialize, nullptr);
  ASSERT_NE(registerView, nullptr);

  velna::testing::TempDir folder;
  // Named strings, because argv takes writable char pointers that must stay valid during the call.
  std::string program = "installer";
  std::string argument = "--htmlViewTesterDir=" + folder.path();
  char* argv[] = {program.data(), argument.data(), nullptr};
  initialize(2, argv);

  // Has to exist before createHtmlView(), which asks the factory for its backend at that moment.
  velna::testing::ScopedRecordingHtmlViews views;
  VORERaruz::UIUtils::HtmlView main;
  ASSERT_TRUE(main.createHtmlView(VORERaruz::UIUtils::HtmlViewInitData{}));
  registerView("main", &main);

  // A request file made but not yet written stays for a later poll.
  folder.WriteFile("main.request", "");
  // Turns the loop for 300 ms so that the poll gets its chance to see the empty request.
  const auto polled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < polled) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::ifstream(folder.Path("main.request")).good());
  EXPECT_FALSE(std::ifstream(folder.Path("main.response")).good());
  // Creating the view has already recorded calls, so the test looks at the last one instead of
  // expecting an empty list.
  EXPECT_TRUE(views.view(0)->calls().empty() ||
              views.view(0)->calls().back().name != "executeScript");

  folder.WriteFile("main.request", "script\ndocument.title");
  EXPECT_EQ(ReadWhenThere(folder.Path("main.response")), "");
  auto calls = views.view(0)->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().name, "executeScript");
  EXPECT_EQ(calls.back().first, "document.title");

  // ReadWhenThere() returns as soon as the file opens, so a response left from the script would be
  // taken for the snapshot's.
  std::remove(folder.Path("main.response").c_str());
  folder.WriteFile("main.request", "snapshot " + folder.Path("main.png"));
  EXPECT_EQ(ReadWhenThere(folder.Path("main.response")),
            "failed");  // the recording view draws nothing
  EXPECT_EQ(views.view(0)->calls().back().name, "snapshot");
  EXPECT_EQ(views.view(0)->calls().back().first, folder.Path("main.png"));
  // The library stays loaded: its poll source lives on in the main loop.
}

}  // namespace
