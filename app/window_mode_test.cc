// The installer's run with the window (no --silent) as a real process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "app/installer_sandbox_testutil.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_display.h"

namespace {

using velna::app::testing::InstallerSandbox;

TEST(WindowModeTest, WithoutADisplayTheWindowsRunFailsWithOne) {
  InstallerSandbox media;
  media.AddProductMedia();
  // The page's dictionary, so that the run gets as far as the window.
  const std::string bundle = media.bundle().substr(media.media().size() + 1);
  media.AddFile(bundle + "/Contents/Resources/Dictionary/en_US.json",
                R"({"WindowTitle": {"message": "Install {0}"}})");
  media.Sign();
  velna::testing::ChildResult result =
      media.Run({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(result.exitCode, 1) << result.out;
  const std::string log = media.LogText();
  EXPECT_NE(log.find("Unable to show the window: no display"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to load UI"), std::string::npos) << log;
  EXPECT_EQ(log.find("UILoaded"), std::string::npos);
}

// SIGINT and SIGTERM take the Quit command's path; before the page is ready
// that ends the run at once, as failed, and the start-up still cleans up.
TEST(WindowModeTest, ASignalBeforeThePageIsReadyEndsTheRunAsFailed) {
  velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
  if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
  // Our own connection keeps the display up between the installer's runs.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    InstallerSandbox media;
    media.AddProductMedia();
    const std::string bundle = media.bundle().substr(media.media().size() + 1);
    media.AddFile(bundle + "/Contents/Resources/Dictionary/en_US.json",
                  R"({"WindowTitle": {"message": "Install {0}"}})");
    // A page that never says it is ready.
    media.AddFile(bundle + "/Contents/Resources/main.html", "<p>loading</p>");
    media.Sign();
    velna::testing::ChildOptions options;
    options.env["LANG"] = "en_US.UTF-8";
    velna::testing::TempDir leaks;
    options.env["LSAN_OPTIONS"] = velna::testing::ToolkitLeakOptions(leaks.path());
    velna::testing::ChildProcess installer(media.executable(), {}, options);
    ASSERT_TRUE(media.WaitForLogCount("Application launched", 1)) << media.LogText();
    installer.Kill(signal);
    velna::testing::ChildResult result = installer.Wait(60'000);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::string log = media.LogText();
    EXPECT_NE(log.find("Application terminating"), std::string::npos) << log;
    EXPECT_NE(log.find("The window was closed before the installer's page was ready"),
              std::string::npos)
        << log;
  }
}

// The web view lies in a module beside the executable; a bundle without it
// still runs silent, but its window cannot start: the run fails with one and
// says which module did not load.
TEST(WindowModeTest, WithoutItsWebViewModuleTheWindowRunFailsWithOne) {
  velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
  if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
  InstallerSandbox media;
  media.AddProductMedia();
  const std::string bundle = media.bundle().substr(media.media().size() + 1);
  media.AddFile(bundle + "/Contents/Resources/Dictionary/en_US.json",
                R"({"WindowTitle": {"message": "Install {0}"}})");
  const std::string module = media.bundle() + "/Contents/MacOS/VelnaWebView.so";
  ASSERT_TRUE(std::filesystem::remove(module)) << module;
  media.Sign();
  velna::testing::ChildResult result = media.Run({}, {{"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(result.exitCode, 1) << result.out;
  const std::string log = media.LogText();
  const size_t found = log.find("Could not load the web view module ");
  ASSERT_NE(found, std::string::npos) << log;
  const size_t start = log.rfind('\n', found) + 1;
  const std::string line = log.substr(start, log.find('\n', found) - start);
  EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
  EXPECT_NE(line.find("/Contents/MacOS/VelnaWebView.so: No such file or directory"),
            std::string::npos)
      << line;
  EXPECT_NE(log.find("Failed to create the main html view"), std::string::npos) << log;
  EXPECT_EQ(log.find("UILoaded"), std::string::npos);
}

}  // namespace
