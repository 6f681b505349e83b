#pragma once

// What a user sees of another process's windows on the test's X display,
// and the keys they press there: for windows that no tester library inside
// that process can reach (the alert of a run that stops before its window).
// The test process must have opened the display with the toolkit
// (gtk_init_check) first. Main thread of the test.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velna::app::testing {

// The shown top-level windows of process `pid` (by their _NET_WM_PID), as X
// window ids.
std::vector<unsigned long> ShownWindowsOf(pid_t pid);

// Waits until process `pid` shows a top-level window and returns its id;
// 0 when the process ended first or `millis` passed.
unsigned long WaitForWindowOf(pid_t pid, int millis);

// The window's title (its _NET_WM_NAME, else WM_NAME); "" when it has none.
std::string WindowTitle(unsigned long window);

// True once the window shows more than one colour (it has been drawn).
bool WindowIsDrawn(unsigned long window);

// A PNG picture of the window at `pngPath`.
bool SaveWindowPicture(unsigned long window, const std::string& pngPath);

// Gives the window the keyboard and presses and releases the key (a GDK
// key name: "Return", "Escape"), as the keyboard sends it (XTest).
bool PressKeyIn(unsigned long window, const std::string& keyName);

}  // namespace velna::app::testing
