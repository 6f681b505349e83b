/*
 * Computes the bar's two rectangles and passes progress on to the strip the application has
 * registered at that moment. The strip is process-wide state behind a mutex. Controls fetch it
 * anew for each call and do nothing when there is none, so a value set without a strip is not
 * delivered later.
 */
#include "ui/progress/os_bar_progress_control.h"

#include <cmath>
#include <mutex>
#include <utility>

namespace VORERaruz::UIUtils {
namespace {

std::mutex stripMutex;

// Allocated once and never deleted, so a call during program exit still finds it. Callers hold
// stripMutex.
std::shared_ptr<ProgressStrip>& Strip() {
  static auto* strip = new std::shared_ptr<ProgressStrip>;
  return *strip;
}

double NonNegative(double size) { return std::isfinite(size) && size > 0 ? size : 0; }

}  // namespace

ProgressBarGeometry ComputeProgressBarGeometry(double value, double maximum, double width,
                                               double height) {
  width = NonNegative(width);
  height = NonNegative(height);
  double fraction = 0;
  if (std::isfinite(maximum) && maximum > 0 && !std::isnan(value)) {
    // Comparing before dividing also handles an infinite value, which gives 1.
    fraction = value <= 0 ? 0 : value >= maximum ? 1 : value / maximum;
  }
  const double done = std::floor(fraction * width);
  ProgressBarGeometry geometry;
  geometry.done = {0, 0, done, height};
  geometry.rest = {done, 0, width - done, height};
  return geometry;
}

void SetApplicationProgressStrip(std::shared_ptr<ProgressStrip> strip) {
  std::lock_guard<std::mutex> lock(stripMutex);
  Strip() = std::move(strip);
}

std::shared_ptr<ProgressStrip> ApplicationProgressStrip() {
  // The returned copy keeps the strip alive after the lock is released, so setBar runs without the
  // mutex held.
  std::lock_guard<std::mutex> lock(stripMutex);
  return Strip();
}

OSBarProgressControl::OSBarProgressControl(unsigned long long maximum) : maximum_(maximum) {
  if (auto strip = ApplicationProgressStrip())
    strip->setBar(false, 0, static_cast<double>(maximum_));
}

void OSBarProgressControl::setProgress(unsigned long long value, ProgressType /*type*/) {
  auto strip = ApplicationProgressStrip();
  if (!strip) return;
  strip->setBar(value != 0, static_cast<double>(value), static_cast<double>(maximum_));
}

}  // namespace VORERaruz::UIUtils
