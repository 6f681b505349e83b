// The installer's run with the window (no --silent) as a real process.
#include <gtest/gtest.h>

#include <string>

#include "app/installer_sandbox_testutil.h"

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

}  // namespace
