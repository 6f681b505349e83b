/*
 * Checks the bar's layout arithmetic against a table, and the calls a progress control makes on
 * its strip. A recording strip takes the window's place and stores each setBar call for comparison
 * at the end. The registered strip is shared by the whole process, so each test that registers one
 * puts null back before its assertions on the record.
 */
#include "ui/progress/os_bar_progress_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace {

using VORERaruz::UIUtils::ComputeProgressBarGeometry;
using VORERaruz::UIUtils::OSBarProgressControl;
using VORERaruz::UIUtils::ProgressStrip;

TEST(ProgressBarGeometryTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value, maximum, width, height;
    double done;  // width of the green part
    double height_out;
  } cases[] = {
      {0, 100, 128, 10, 0, 10},     {100, 100, 128, 10, 128, 10}, {50, 100, 128, 10, 64, 10},
      {50, 100, 127, 10, 63, 10},                                  // rounded down
      {1, 3, 100, 10, 33, 10},      {250, 100, 128, 10, 128, 10},  // clamped above
      {-5, 100, 128, 10, 0, 10},    {50, 0, 128, 10, 0, 10},       // no maximum
      {50, -1, 128, 10, 0, 10},     {nan, 100, 128, 10, 0, 10},   {50, nan, 128, 10, 0, 10},
      {inf, 100, 128, 10, 128, 10}, {50, 100, -20, 10, 0, 10},    {50, 100, 128, -3, 64, 0},
      {50, 100, nan, 10, 0, 10},
  };
  // For 1 of 3 in a width of 100, the exact 33.33 is cut to 33 and the rest gets 67.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << "/" << c.maximum << " in " << c.width);
    auto g = ComputeProgressBarGeometry(c.value, c.maximum, c.width, c.height);
    EXPECT_EQ(g.done.x, 0);
    EXPECT_EQ(g.done.y, 0);
    EXPECT_EQ(g.done.width, c.done);
    EXPECT_EQ(g.done.height, c.height_out);
    EXPECT_EQ(g.rest.x, c.done);
    // The two parts must fill the strip exactly, with no gap from rounding. A negative or NaN
    // width counts as 0 here too.
    EXPECT_EQ(g.rest.width + g.done.width, std::isfinite(c.width) && c.width > 0 ? c.width : 0);
    EXPECT_EQ(g.rest.height, c.height_out);
  }
}

// The mutex covers setBar because the interface allows calls from other threads. The tests read
// `bars` without it, since they make all their calls on one thread.
class RecordingStrip : public ProgressStrip {
 public:
  struct Bar {
    bool visible;
    double value;
    double maximum;
  };
  void setBar(bool visible, double value, double maximum) override {
    std::lock_guard<std::mutex> lock(mutex);
    bars.push_back({visible, value, maximum});
  }
  std::mutex mutex;
  std::vector<Bar> bars;
};

TEST(OSBarProgressControlTest, ZeroHidesTheBarAndAnyOtherValueShowsIt) {
  auto strip = std::make_shared<RecordingStrip>();
  VORERaruz::UIUtils::SetApplicationProgressStrip(strip);
  {
    // The constructor already sends a hidden bar, which makes four records from three setProgress
    // calls. The destructor adds none.
    OSBarProgressControl control(100);
    EXPECT_EQ(control.maximum(), 100u);
    control.setProgress(42);
    control.setProgress(0);
    control.setProgress(100);
  }
  VORERaruz::UIUtils::SetApplicationProgressStrip(nullptr);
  ASSERT_EQ(strip->bars.size(), 4u);
  EXPECT_FALSE(strip->bars[0].visible);  // a new control starts hidden
  EXPECT_TRUE(strip->bars[1].visible);
  EXPECT_EQ(strip->bars[1].value, 42);
  EXPECT_EQ(strip->bars[1].maximum, 100);
  EXPECT_FALSE(strip->bars[2].visible);
  EXPECT_TRUE(strip->bars[3].visible);
  EXPECT_EQ(strip->bars[3].value, 100);
}

// A value set while the application has no strip goes nowhere: a strip
// that comes later gets only the values set after it came, and one that
// went gets none.
TEST(OSBarProgressControlTest, ValuesGoToTheStripOfTheMomentOnly) {
  VORERaruz::UIUtils::SetApplicationProgressStrip(nullptr);
  // Made without a strip, so the constructor's hidden bar is not recorded either.
  OSBarProgressControl control(100);
  control.setProgress(30);
  auto strip = std::make_shared<RecordingStrip>();
  VORERaruz::UIUtils::SetApplicationProgressStrip(strip);
  control.setProgress(40);
  VORERaruz::UIUtils::SetApplicationProgressStrip(nullptr);
  control.setProgress(50);
  // Of the values 30, 40 and 50, only 40 was set while the strip was registered.
  ASSERT_EQ(strip->bars.size(), 1u);
  EXPECT_TRUE(strip->bars[0].visible);
  EXPECT_EQ(strip->bars[0].value, 40);
  EXPECT_EQ(strip->bars[0].maximum, 100);
}

}  // namespace
