/*
 * Starts the shared X server before GTK is initialized on it and returns the first failure as
 * text, so an empty result means success.
 */
#include "ui/testsupport/toolkit_display_testutil.h"

#include <gtk/gtk.h>

#include "testing/xvfb_display.h"

namespace velna::testing {

std::string ToolkitDisplayUnavailable() {
  XvfbDisplay& display = SharedXvfbDisplay();
  if (!display.started()) return "no X server: " + display.error();
  if (!gtk_init_check(nullptr, nullptr)) return "GTK cannot open " + display.display();
  return "";
}

}  // namespace velna::testing
