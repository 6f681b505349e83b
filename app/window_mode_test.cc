// The installer's run with the window (no --silent) as a real process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <string>

#include "app/installer_sandbox_testutil.h"
#include "testing/child_process.h"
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

}  // namespace
