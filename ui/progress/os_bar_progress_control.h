#pragma once

#include <cstdint>
#include <memory>

namespace VORERaruz::UIUtils {

// A rectangle in the strip's own coordinates (origin top left, in pixels).
struct ProgressRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The two flat rectangles of the bar: the done part (green) from the left and
// the rest (black).
struct ProgressBarGeometry {
  ProgressRect done;
  ProgressRect rest;
};

// The bar's layout in a strip of `width` x `height`: the done part is
// floor(value / maximum x width) wide. The value is clamped to 0..maximum; a
// maximum that is not above 0, or any input that is not a number, gives an
// empty done part; negative sizes count as 0.
ProgressBarGeometry ComputeProgressBarGeometry(double value, double maximum, double width,
                                               double height);

// The bar's height in the strip, in pixels.
constexpr int kProgressStripHeight = 10;

// The surface the bar is drawn on: a strip along the bottom of the main
// window, in place of a Dock tile.
class ProgressStrip {
 public:
  virtual ~ProgressStrip() = default;
  // Shows the bar at value/maximum, or hides it. Any thread; the strip redraws
  // on the main thread.
  virtual void setBar(bool visible, double value, double maximum) = 0;
};

// The application's strip while its window lives (null: none). The
// application sets it; progress controls look it up at each change. Any
// thread.
void SetApplicationProgressStrip(std::shared_ptr<ProgressStrip> strip);
std::shared_ptr<ProgressStrip> ApplicationProgressStrip();

// Does not change how progress is shown.
enum ProgressType { kProgressTypeDefault = 0 };

// The application's progress bar: shown with the value of every non-zero
// setProgress, hidden by 0. Made before the window exists; the bar appears
// on whatever strip the application has at the time of each call.
class OSBarProgressControl {
 public:
  explicit OSBarProgressControl(unsigned long long maximum);
  // Leaves the bar as it is.
  ~OSBarProgressControl() = default;
  OSBarProgressControl(const OSBarProgressControl&) = delete;
  OSBarProgressControl& operator=(const OSBarProgressControl&) = delete;

  // Any thread.
  void setProgress(unsigned long long value, ProgressType type = kProgressTypeDefault);

  unsigned long long maximum() const { return maximum_; }

 private:
  const unsigned long long maximum_;
};

}  // namespace VORERaruz::UIUtils
