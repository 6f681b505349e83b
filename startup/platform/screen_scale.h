#pragma once

// The scale of the screen that the installer's window is shown on.
namespace NXBSUtilsMac {

// What a display reports: its integer window scale and its resolution in
// dots per inch (0 or less when the display sets none).
struct ScreenResolution {
  int scale = 1;
  double dotsPerInch = 0;
};

// Fills `out` from the display; false when there is no display.
using ScreenResolutionSource = bool (*)(ScreenResolution& out);

// Replaces where the resolution comes from (tests); null restores the
// default, the toolkit's default display (GDK), which is asked only when the
// toolkit has already opened it.
void setScreenResolutionSource(ScreenResolutionSource source);

// The screen's dots per inch (its resolution, else 96, times its window
// scale), cut to a whole number, divided by 96: 1.0 on a normal screen, 2.0
// on a high-density one, a fraction for a scaled text resolution such as
// 144 dpi (1.5). 1.0 without a display. Call it on the thread that runs the
// toolkit.
float getScreenScaleFactor();

}  // namespace NXBSUtilsMac
