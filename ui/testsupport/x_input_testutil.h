#pragma once

// Input as a user gives it, sent through the X server of the test's display
// (XTest), to a widget of the test process's own windows. No window manager
// runs on the test display: each call first gives the widget's window the
// input focus, as one would. Main thread of the test; the toolkit runs on an
// X11 display.

#include <gtk/gtk.h>

#include <vector>

namespace velna::ui_testing {

// Presses and releases mouse button `button` (8 is the mouse's back button)
// with the pointer over the middle of `widget`. False when it cannot be sent.
bool ClickOver(GtkWidget* widget, unsigned button);

// Presses the keys `keyvals` (GDK key values) in order and releases them in
// the reverse order: {GDK_KEY_Alt_L, GDK_KEY_Left} is Alt+Left. False when
// one has no key on the display's keyboard or cannot be sent.
bool PressKeys(GtkWidget* widget, const std::vector<guint>& keyvals);

}  // namespace velna::ui_testing
