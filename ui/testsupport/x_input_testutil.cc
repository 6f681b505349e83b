/*
 * Sends mouse and key events through the X server, so they reach a widget by the same path as real
 * input. Both calls first get the display from FocusedDisplay(), which also moves the input focus,
 * and flush at the end. They return once the events are sent; the test still has to run the main
 * loop for the widget to handle them.
 */
#include "ui/testsupport/x_input_testutil.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace velna::ui_testing {
namespace {

// The widget's X display once its window has the input focus; null when
// the widget is not shown on an X11 display.
Display* FocusedDisplay(GtkWidget* widget) {
  // Null until the widget is realized, which is why the display is looked up conditionally.
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDisplay* display = window ? gdk_window_get_display(window) : nullptr;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  gdk_window_focus(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), GDK_CURRENT_TIME);
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

bool ClickOver(GtkWidget* widget, unsigned button) {
  Display* x = FocusedDisplay(widget);
  if (!x) return false;
  int left = 0, top = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
  GtkAllocation area{};
  gtk_widget_get_allocation(widget, &area);
  // The -1 stands for the screen the pointer is on. XTest's last argument is a delay in
  // milliseconds, and CurrentTime is 0, so nothing waits. The press follows an accepted move, and
  // the release an accepted press.
  const bool sent = XTestFakeMotionEvent(x, -1, left + area.x + area.width / 2,
                                         top + area.y + area.height / 2, CurrentTime) != 0 &&
                    XTestFakeButtonEvent(x, button, True, CurrentTime) != 0 &&
                    XTestFakeButtonEvent(x, button, False, CurrentTime) != 0;
  XFlush(x);
  return sent;
}

bool PressKeys(GtkWidget* widget, const std::vector<guint>& keyvals) {
  Display* x = FocusedDisplay(widget);
  if (!x) return false;
  // All keys are translated before the first is pressed, so an unknown one returns with none held
  // down.
  std::vector<KeyCode> codes;
  for (guint keyval : keyvals) {
    const KeyCode code = XKeysymToKeycode(x, keyval);  // GDK key values are X key symbols
    if (code == 0) return false;
    codes.push_back(code);
  }
  bool sent = true;
  for (KeyCode code : codes) sent = sent && XTestFakeKeyEvent(x, code, True, CurrentTime) != 0;
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    // The release stands before `&& sent`, so it is tried for each key even after a failure; the
    // press loop above stops at the first one.
    sent = XTestFakeKeyEvent(x, *code, False, CurrentTime) != 0 && sent;
  }
  XFlush(x);
  return sent;
}

}  // namespace velna::ui_testing
