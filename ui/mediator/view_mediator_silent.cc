#include "ui/mediator/view_mediator_silent.h"

#include <set>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "startup/config/config_xml.h"
#include "startup/utils/nxbs_utils.h"
#include "ui/mediator/view_error_tables.h"

namespace {

constexpr const char* kComponent = "ViewMediatorSilent";
constexpr int kWorkflow = 1;

// The error messages whose errorCode becomes the exit code.
const std::set<std::string>& ErrorMessages() {
  static const std::set<std::string> names = {
      "launchSelfError",      "genericError",          "zepInstallError",
      "nxInstallError",       "nxUninstallError",      "thirdPartyInstallError",
      "downloadPackageError", "nxCheckForUpdateError", "nxLaunchError"};
  return names;
}

// Screens answered with one message and nothing else.
const std::map<std::string, std::string>& PlainAnswers() {
  static const std::map<std::string, std::string> answers = {
      {"showInstallOptionScreen", "installOptionsContinueClicked"},
      {"showSuiteOptionsScreen", "suiteOptionsContinueClicked"},
      {"showDownloadOptionScreen", "downloadOptionsContinueClicked"},
      {"showInstallFinishScreen", "cancelClicked"},
      {"showSuiteInstallFinishScreen", "cancelClicked"},
      {"showDownloadFinishScreen", "cancelClicked"}};
  return answers;
}

}  // namespace

ViewMediatorSilent::ViewMediatorSilent(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                                       AnalyticsManager* analyticsManager,
                                       ESDMetaData* metaData, std::FILE* console)
    : ViewMediatorBase(gateway, config, mode, analyticsManager, metaData),
      quitEvent_(VORERaruz::EventUtils::CreateEvnt()),
      console_(console) {
  print("\n");
}

ViewMediatorSilent::~ViewMediatorSilent() {
  VORERaruz::EventUtils::DestroyEvent(quitEvent_);
  std::string line = "Exit Code: " + StringUtils::IntToUTF8(getExitCode()) + "          \n";
  print(line.c_str());
  (void)deleteResourcesDirectoryInTemp();
}

void ViewMediatorSilent::print(const char* text) {
  std::lock_guard<std::mutex> lock(consoleMutex_);
  std::fputs(text, console_);
  std::fflush(console_);
}

void ViewMediatorSilent::answer(const std::string& name) {
  if (name == "cancelClicked") ending_.store(true);
  sendMessageToGateway(kWorkflow, name, "");
}

void ViewMediatorSilent::cancelForSignal(int signal) {
  if (ending_.load()) {
    VORERaruz::UtilLog(30, kComponent, "Signal %d arrived while the run ends; it ends as it is",
                       signal);
    limitEventDrainForSignal();
    return;
  }
  VORERaruz::UtilLog(30, kComponent, "Signal %d: the run is cancelled", signal);
  cancelledBySignal_.store(true);
  setExitCode(kExitCodeCancelled);
  answer("cancelClicked");
}

void ViewMediatorSilent::run() {
  copyApplicationResources();
  copySharedResources();
  sendMessageToGateway(kWorkflow, "UILoaded", "");
  if (!setASFFolderPermissions()) {
    VORERaruz::UtilLog(40, kComponent,
                       "Failed to set access permissions for some files/directories in ASF");
  }
  const int waited = VORERaruz::EventUtils::WaitforEvent(quitEvent_, -1);
  if (waited == 2)
    VORERaruz::UtilLog(50, kComponent, "WaitforEvent returned error = %d", waited);
  // What the cancel brought about (a cancelled operation that reports an
  // error, say) does not change how the run ended; a cancel that came too
  // late to stop the work does not make it a cancelled run, and work that
  // went on after it and failed ends the run with its failure's code.
  if (cancelledBySignal_.load() && !endWithFailureAfterCancel()) {
    setExitCode(kExitCodeCancelled);
    settleCancelledExitCode();
  }
}

void ViewMediatorSilent::handleMessageFromGateway(const std::string& name,
                                                  const std::string& messageData) {
  VORERaruz::UtilLog(20, kComponent,
                     "Handle message from message gateway. Message: '%s' MessageData: '%s'",
                     name.c_str(), messageData.c_str());
  if (auto plain = PlainAnswers().find(name); plain != PlainAnswers().end()) {
    answer(plain->second);
  } else if (ErrorMessages().contains(name)) {
    setExitCodeFromError(name, messageData);
  } else if (name == "setProxyCredentials" || name == "showMainScreen" ||
             name == "showLaunchingProductScreen" || name == "showQuittingScreen") {
    // Nothing to show.
  } else if (name == "cancelUnfinished") {
    noteUnfinishedCancel(messageData);
  } else if (name == "showProxyAlert") {
    setExitCode(kExitProxyAuthenticationNeeded);
    answer("cancelClicked");
  } else if (name == "showNoNetworkScreen") {
    setExitCode(kExitNoNetwork);
    answer("cancelClicked");
  } else if (name == "showPackageExpiredScreen") {
    setExitCode(kExitPackageExpired);
    answer("cancelClicked");
  } else if (name == "conflictingProcessRunning") {
    // Nobody can close the other program; waiting would never end.
    setExitCode(kExitConflictingProcessRunning);
    answer("cancelClicked");
  } else if (name == "showZULScreen") {
    // Nobody can sign in here: the run goes on without a signed-in user.
    sendMessageToGateway(kWorkflow, "signInComplete", "deviceToken", "");
  } else if (name == "showPIIScreen") {
    if (analyticsManager_ != nullptr) analyticsManager_->setEventsEnabled(false);
    answer("piiContinueButtonClicked");
  } else if (name == "updateProgress") {
    printProgress(messageData);
  } else if (name == "quit") {
    ending_.store(true);
    print("\r");
    // A run stopped by a signal ends within seconds: its events get the
    // short drain.
    if (analyticsManager_ != nullptr) {
      analyticsManager_->shutDown(cancelledBySignal_.load() ? AnalyticsManager::kStoppedRunDrain
                                                            : AnalyticsManager::kShutDownDrain);
    }
    VORERaruz::EventUtils::SetEvnt(quitEvent_);
  } else if (name == "showUpdateFinishScreen") {
    updateProductIconFolder();
    answer("cancelClicked");
  } else if (name == "showUninstallFinishScreen") {
    answer("cancelClicked");
    deleteSharedResourcesDirectory();
  } else if (name == "showUninstallPreferencesScreen") {
    const bool remove =
        config_ != nullptr && config_->getValue(ConfigXml::kDeleteUserPreferences) == "true";
    answer(remove ? "removeUninstallPreferencesClicked" : "keepUninstallPreferencesClicked");
  } else if (name == "showCheckingUpdateScreen") {
    print("\rChecking for update...\n");
  } else if (name == "showNoUpdateAvailableScreen") {
    print("\rNo update is available\n");
    answer("cancelClicked");
  } else if (name == "showUpdateAvailableScreen") {
    print("\rUpdate is available\n");
    // The product's icon folder follows the update's version.
    (void)takeUpdateCodexVersion(messageData);
    // Without the update information the screen is not shown and the
    // workflow goes on by itself: an answer would reach the next state.
    if (config_ == nullptr || !config_->isSkipUpdateInfo()) answer("updateNowClicked");
  } else {
    VORERaruz::UtilLog(40, kComponent,
                       "Unknown message received on message gateway. Message: '%s' "
                       "MessageData: '%s'",
                       name.c_str(), messageData.c_str());
  }
}

void ViewMediatorSilent::setExitCodeFromError(const std::string& name,
                                              const std::string& messageData) {
  VORERaruz::XMLParser parser;
  std::string text;
  if (!parser.initWithXMLString(messageData) ||
      !parser.stringValueForXQuery("/messageData/errorData/errorCode", text)) {
    text.clear();
  }
  int code = 0;
  if (!velna::ui::ParseWholeErrorCode(text, code)) {
    // A missing or unreadable code is a failure all the same.
    setErrorExitCode(1);
    answer("cancelClicked");
    return;
  }
  if (code == kErrorSkipped) {
    VORERaruz::UtilLog(20, kComponent, "Considering Error 130 as success.");
    setExitCode(0);
    // As the window does: the product is skipped and the run goes on.
    const bool productError = name == "nxInstallError" || name == "nxUninstallError";
    answer(productError ? "skipClicked" : "cancelClicked");
    return;
  }
  if (cancelledBySignal_.load()) noteErrorAfterCancel(name, code);
  setErrorExitCode(code);
  answer("cancelClicked");
}

void ViewMediatorSilent::printProgress(const std::string& messageData) {
  VORERaruz::XMLParser parser;
  std::string text;
  if (!parser.initWithXMLString(messageData) ||
      !parser.stringValueForXQuery("/messageData/progress", text)) {
    text.clear();
  }
  std::string line =
      "\rProgress: " + StringUtils::IntToUTF8(StringUtils::NativeStringToInt(text)) + "%";
  print(line.c_str());
}
