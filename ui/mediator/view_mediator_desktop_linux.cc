#include <gdk/gdk.h>

#include <cstdlib>

#include "foundation/strings/string_utils.h"
#include "foundation/system/os_utils.h"
#include "foundation/system/process_utils.h"
#include "startup/platform/folder_chooser.h"
#include "ui/mediator/view_mediator_desktop.h"

namespace {

class SessionDesktop : public ViewMediatorDesktop {
 public:
  double screenScaleFactor() override {
    // GTK's own override of the scale, then the display when it is open.
    if (const char* scale = std::getenv("GDK_SCALE"); scale != nullptr) {
      const int value = StringUtils::NativeStringToInt(scale);
      if (value >= 1) return value;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return 1.0;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    return monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1.0;
  }

  bool browseForFolder(std::string& path, std::string& errorCode,
                       const std::string& buttonTitle) override {
    return NXBSUtilsMac::browseForFolder(path, errorCode, buttonTitle, nullptr);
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
