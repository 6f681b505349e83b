// The screen scale over GDK 3.
#include <gdk/gdk.h>

#include <atomic>

#include "startup/platform/screen_scale.h"

namespace NXBSUtilsMac {
namespace {

constexpr double kNormalDotsPerInch = 96.0;

// Atomic, so that replacing the source does not race with a thread reading the factor. Null stands
// for the GDK default.
std::atomic<ScreenResolutionSource> resolutionSource{nullptr};

bool DefaultDisplayResolution(ScreenResolution& out) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor; the first one then stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return false;
  out.scale = gdk_monitor_get_scale_factor(monitor);
  out.dotsPerInch = gdk_screen_get_resolution(gdk_display_get_default_screen(display));
  return true;
}

}  // namespace

void setScreenResolutionSource(ScreenResolutionSource source) {
  resolutionSource.store(source);
}

float getScreenScaleFactor() {
  ScreenResolutionSource source = resolutionSource.load();
  ScreenResolution resolution;
  if (!(source ? source : &DefaultDisplayResolution)(resolution)) return 1.0f;
  // A missing resolution counts as 96 and a missing scale as 1: scale 2 with 0 dpi gives 192,
  // hence 2.0.
  const double dotsPerInch =
      (resolution.dotsPerInch > 0 ? resolution.dotsPerInch : kNormalDotsPerInch) *
      (resolution.scale > 0 ? resolution.scale : 1);
  // Cut, not rounded: 96.9 becomes 96 and gives 1.0; 120.5 becomes 120 and gives 1.25.
  const long whole = static_cast<long>(dotsPerInch);
  if (whole <= 0) return 1.0f;
  return static_cast<float>(static_cast<double>(whole) / kNormalDotsPerInch);
}

}  // namespace NXBSUtilsMac
