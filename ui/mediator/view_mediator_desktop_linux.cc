/*
 * Carries out the window mediator's desktop requests in a running session by passing each one to a
 * platform helper. Creating the object also attaches the open-panel delegate to the folder
 * chooser, so the checks are in place before the first browseForFolder call. The class keeps no
 * state of its own, and results and error codes come back from the helpers unchanged.
 */
#include <gtk/gtk.h>

#include "foundation/system/os_utils.h"
#include "foundation/system/process_utils.h"
#include "startup/platform/folder_chooser.h"
#include "startup/platform/screen_scale.h"
#include "startup/platform/startup_platform.h"
#include "ui/app/ui_application.h"
#include "ui/location/qvm_open_panel_delegate.h"
#include "ui/mediator/view_mediator_desktop.h"

namespace {

class SessionDesktop : public ViewMediatorDesktop {
 public:
  // The chooser's panel judges every location with the install-location
  // checks.
  SessionDesktop() { QVMOpenPanelDelegate::attachToFolderChooser(); }

  double screenScaleFactor() override { return NXBSUtilsMac::getScreenScaleFactor(); }

  bool browseForFolder(std::string& path, std::string& errorCode, const std::string& title,
                       const std::string& buttonTitle, const std::string& cancelTitle,
                       UIWindow* parent) override {
    // A null parent and a parent without a native window both end as a null GtkWindow, so the
    // chooser gets no window to sit above.
    void* window = parent != nullptr ? parent->nativeWindow() : nullptr;
    return NXBSUtilsMac::browseForFolder(path, errorCode, title,
                                         window != nullptr ? GTK_WINDOW(window) : nullptr,
                                         buttonTitle, cancelTitle);
  }

  bool openURL(const std::string& url, bool addTrackingQuery) override {
    return VORERaruz::ProcessUtils::OpenURL(url, addTrackingQuery);
  }

  bool showFileInFolder(const std::string& path) override {
    return VORERaruz::OSUtils::OpenFileInFinder(path);
  }
};

}  // namespace

std::unique_ptr<ViewMediatorDesktop> MakeDefaultViewMediatorDesktop() {
  return std::make_unique<SessionDesktop>();
}
