#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "startup/platform/startup_platform.h"
#include "testing/xvfb_display.h"

namespace {

// Xvfb's screen is a plain one: scale 1.
TEST(ScreenScaleFactorTest, APlainScreenHasScaleOne) {
  velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
  if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
  EXPECT_EQ(NXBSUtilsMac::getScreenScaleFactor(), 1.0f);
  EXPECT_NE(gdk_display_get_default(), nullptr);
}

}  // namespace
