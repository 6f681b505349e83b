// The screen's scale factor over GDK.
#include <gtk/gtk.h>

#include "startup/platform/startup_platform.h"

namespace NXBSUtilsMac {

float getScreenScaleFactor() {
  // Opens the display if that has not happened yet, and gives 1.0 where none can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return 1.0f;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 1.0f;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return 1.0f;
  // The integer window scale alone decides here; the text resolution has no part in it.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return scale > 0 ? static_cast<float>(scale) : 1.0f;
}

}  // namespace NXBSUtilsMac
