#include "startup/platform/screen_scale.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "testing/child_process.h"
#include "testing/xvfb_display.h"

namespace {

using NXBSUtilsMac::getScreenScaleFactor;
using NXBSUtilsMac::ScreenResolution;
using NXBSUtilsMac::setScreenResolutionSource;

ScreenResolution g_reported;
bool g_hasDisplay = true;

bool Reported(ScreenResolution& out) {
  out = g_reported;
  return g_hasDisplay;
}

TEST(ScreenScaleTest, ScaleFromWhatTheDisplayReports) {
  struct Case {
    bool display;
    int scale;
    double dotsPerInch;
    float factor;
  } cases[] = {
      {false, 2, 192, 1.0f},  // no display
      {true, 1, 96, 1.0f},     {true, 2, 96, 2.0f},   {true, 1, 192, 2.0f},
      {true, 1, 144, 1.5f},    {true, 1, -1, 1.0f},   {true, 2, 0, 2.0f},
      {true, 0, 96, 1.0f},     {true, 1, 96.9, 1.0f},  // cut to whole dots per inch
      {true, 1, 120.5, 1.25f},
  };
  setScreenResolutionSource(&Reported);
  for (const Case& c : cases) {
    g_hasDisplay = c.display;
    g_reported = {c.scale, c.dotsPerInch};
    EXPECT_FLOAT_EQ(c.factor, getScreenScaleFactor()) << c.scale << " " << c.dotsPerInch;
  }
  setScreenResolutionSource(nullptr);
}

// Prints the factor, after opening the display named by DISPLAY when asked.
// Ends without the exit-time leak check: the toolkit keeps what it opened
// for the display until the process goes.
VELNA_TEST_CHILD(PrintScreenScale) {
  if (!args.empty() && args[0] == "open" && !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open display %s\n", g_getenv("DISPLAY"));
    return 2;
  }
  std::printf("%.3f\n", getScreenScaleFactor());
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(ScreenScaleTest, RealDisplayOrNone) {
  // Without a display (the toolkit never opened one) the factor is 1.
  velna::testing::ChildOptions noDisplay;
  noDisplay.env = {{"DISPLAY", ""}};
  velna::testing::ChildResult none =
      velna::testing::RunChild("PrintScreenScale", {}, noDisplay);
  EXPECT_EQ(0, none.exitCode);
  EXPECT_EQ("1.000\n", none.out);

  velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
  if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
  // This process stays connected, as the window tests of this binary do, so
  // the server never resets between two children.
  if (!gtk_init_check(nullptr, nullptr))
    GTEST_SKIP() << "GTK cannot open " << display.display();
  struct Case {
    const char* scale;
    const char* factor;
  } cases[] = {{"1", "1.000\n"}, {"2", "2.000\n"}};
  for (const Case& c : cases) {
    velna::testing::ChildOptions options;
    options.env = {{"DISPLAY", display.display()}, {"GDK_SCALE", c.scale}};
    velna::testing::ChildResult shown =
        velna::testing::RunChild("PrintScreenScale", {"open"}, options);
    EXPECT_EQ(0, shown.exitCode) << shown.err << " " << shown.out;
    EXPECT_EQ(c.factor, shown.out) << c.scale;
  }
}

}  // namespace
