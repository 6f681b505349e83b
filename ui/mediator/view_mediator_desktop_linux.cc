#include "foundation/system/os_utils.h"
#include "foundation/system/process_utils.h"
#include "startup/platform/folder_chooser.h"
#include "startup/platform/screen_scale.h"
#include "startup/platform/startup_platform.h"
#include "ui/mediator/view_mediator_desktop.h"

namespace {

class SessionDesktop : public ViewMediatorDesktop {
 public:
  double screenScaleFactor() override { return NXBSUtilsMac::getScreenScaleFactor(); }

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
