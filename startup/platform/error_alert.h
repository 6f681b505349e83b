#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

// The error alert of a run with a window: why the run cannot go on, shown to
// the user before it ends.
namespace NXBSUtilsMac {

// The alert's header.
inline constexpr const char* kErrorAlertHeader = "Error";

// Shows the error alert and returns when the user has closed it: a modal
// message dialog of the error kind with the header "Error", `message` as its
// text and one button, the default one, with the toolkit's own OK title
// (which the desktop's language translates). No time-out, no title, no
// answer kept. `parentWindow`
// (may be null) is the window it stays above; without one it stands alone,
// centred on the screen.
// Runs on the main thread (the process's first thread): from another thread
// the call waits for it there. Logs the message. True once the alert has
// been shown and closed, and when the run is ending (see modal_dialogs.h:
// nothing opens then, and the end of the run closes an open alert); false,
// with nothing shown, when there is no display.
[[nodiscard]] bool showErrorDialog(const std::string& message, GtkWindow* parentWindow);

}  // namespace NXBSUtilsMac
