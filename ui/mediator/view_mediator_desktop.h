#pragma once

#include <memory>
#include <string>

class UIWindow;

// What the window mediator asks of the desktop besides its window: the
// screen's scale, the folder chooser, and opening addresses and files.
// The product's is MakeDefaultViewMediatorDesktop; tests hand in their own.
// Main thread, except openURL and showFileInFolder (any thread).
class ViewMediatorDesktop {
 public:
  virtual ~ViewMediatorDesktop() = default;

  // The main screen's scale (1 normal, 2 high resolution).
  virtual double screenScaleFactor() = 0;
  // The folder chooser (see NXBSUtilsMac::browseForFolder), titled `title`,
  // with `buttonTitle` on its choose button and `cancelTitle` on its cancel
  // button, above `parent` (may be null):
  // true with `path` = the chosen folder, or `path` unchanged and
  // `errorCode` "0" when the user cancels; false with the install-location
  // error number.
  virtual bool browseForFolder(std::string& path, std::string& errorCode,
                               const std::string& title, const std::string& buttonTitle,
                               const std::string& cancelTitle, UIWindow* parent) = 0;
  // Opens an http or https address in the user's browser.
  virtual bool openURL(const std::string& url, bool addTrackingQuery) = 0;
  // Shows a file selected in the desktop's file manager.
  virtual bool showFileInFolder(const std::string& path) = 0;
};

// The desktop of the running session: the screen's scale, the GTK folder
// chooser, xdg-open and the file manager's D-Bus interface.
std::unique_ptr<ViewMediatorDesktop> MakeDefaultViewMediatorDesktop();
