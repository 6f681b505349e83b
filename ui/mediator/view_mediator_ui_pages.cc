// The window mediator's side of the main page: the table of page messages,
// the quit request and the folder chooser.
#include <exception>
#include <map>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "startup/config/config_xml.h"
#include "startup/config/json_helpers.h"
#include "startup/platform/main_thread.h"
#include "startup/products/esd_meta_data.h"
#include "startup/utils/nxbs_utils.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_page_data.h"

using VORERaruz::UtilLog;

namespace {

constexpr const char* kComponent = "ViewMediatorUI";
constexpr int kCancelClickedEvent = 12;
constexpr int kModePackageDownload = 6;
// The picture of the sign-in page behind the quit question, in the page's
// resources folder.
constexpr const char* kSignInPictureName = "sign-in-page.png";

// One page message as the table's actions see it.
struct PageInput {
  const std::string& name;
  const std::string& raw;        // as the page sent it
  const std::string& converted;  // JSON objects turned into messageData
  VORERaruz::XMLParser& parser;  // over `converted`

  std::string value(const char* query) const {
    std::string out;
    if (!parser.stringValueForXQuery(query, out)) out.clear();
    return out;
  }
};

}  // namespace

void ViewMediatorUI::handleMessageFromView(const std::string& message,
                                           const std::string& data) {
  UtilLog(20, kComponent, "Handle message from view. Message: '%s' MessageData: '%s'",
          message.c_str(), velna::ui::MaskSecretsForLog(data).c_str());
  std::string converted = data;
  VORERaruz::XMLParser parser;
  if (!converted.empty()) {
    NXBSUtils::convertJSONToMessageData(converted);
    (void)parser.initWithXMLString(converted);
  }
  const PageInput in{message, data, converted, parser};

  using Action = void (*)(ViewMediatorUI&, const PageInput&);
  using State = PageState;
  // An answer the workflow acts on: the page waits for what follows.
  auto forward = [](ViewMediatorUI& m, const PageInput& in) {
    m.enterPageState(State::kWorking);
    m.sendToWorkflow(in.name, in.converted);
  };
  auto forwardRaw = [](ViewMediatorUI& m, const PageInput& in) {
    m.enterPageState(State::kWorking);
    m.sendToWorkflow(in.name, in.raw);
  };
  // The Close of a finish screen: the run ends.
  auto close = [](ViewMediatorUI& m, const PageInput&) {
    m.enterPageState(State::kEnding);
    m.sendToWorkflow("cancelClicked");
  };
  auto nothing = [](ViewMediatorUI&, const PageInput&) {};
  // The uninstall starts and cannot be stopped.
  auto lockAndForward = [](ViewMediatorUI& m, const PageInput& in) {
    m.closeButtonLocked_ = true;
    m.enterPageState(State::kWorking);
    m.sendToWorkflow(in.name, in.converted);
  };
  static const std::map<std::string, Action> kTable = {
      {"documentReady",
       [](ViewMediatorUI& m, const PageInput&) {
         m.sendInitializeMessage();
         m.onPageReady();
         if (m.pageLoadingAgain_.exchange(false)) m.restorePage();
       }},
      // The log-in runs the step again, as Retry does: the proxy's code is
      // no longer the run's.
      {"proxyAlertLoginButtonClicked",
       [](ViewMediatorUI& m, const PageInput& in) {
         m.setExitCode(0);
         m.enterPageState(State::kWorking);
         m.sendToWorkflow(in.name, in.converted);
       }},
      {"piiContinueButtonClicked", forward},
      {"installOptionsContinueClicked", forward},
      {"suiteOptionsContinueClicked", forwardRaw},
      {"packageExpiredOpenAdminConsoleClicked",
       [](ViewMediatorUI& m, const PageInput&) {
         if (m.metaData_ != nullptr && m.metaData_->packageInfo) {
           m.openWebAddress(m.metaData_->packageInfo->adminConsoleUrl, true);
         }
       }},
      {"downloadOptionsContinueClicked", forwardRaw},
      {"downloadFinishOpenInFinderClicked",
       [](ViewMediatorUI& m, const PageInput&) {
         if (m.config_ == nullptr || m.metaData_ == nullptr || !m.metaData_->packageInfo)
           return;
         std::string path = m.config_->getProductDownloadLocation();
         (void)VORERaruz::FileUtils::AppendPath(path,
                                                m.metaData_->packageInfo->downloadFileName);
         m.openDownloadedFile(path);
       }},
      {"loadFileBrowser",
       [](ViewMediatorUI& m, const PageInput& in) {
         m.onLoadFileBrowser(in.value("/messageData/defaultPath"));
       }},
      {"quitConfirmationYesClicked",
       [](ViewMediatorUI& m, const PageInput&) { m.cancelConfirmed(); }},
      {"quitConfirmationNoClicked",
       [](ViewMediatorUI& m, const PageInput&) {
         m.quitConfirmationShown_ = false;
         if (m.zulViewPendingAfterQuitConfirmation_.exchange(false)) {
           (void)m.zulHtmlView_.showView();
           (void)m.mainHtmlView_.hideView();
           m.currentView_ = kZulView;
         }
         m.updateCloseButton();
         m.restoreErrorScreen();
       }},
      {"retryClicked",
       [](ViewMediatorUI& m, const PageInput&) {
         m.enterPageState(State::kWorking);
         UtilLog(10, kComponent, "setting view error state to false");
         {
           std::lock_guard<std::mutex> lock(m.stateMutex_);
           m.viewErrorState_.on = false;
         }
         m.clearProductErrorState();
         // The failed step runs again: its error is no longer the run's.
         m.setExitCode(0);
         m.sendToWorkflow("retryClicked");
       }},
      {"installFinishLaunchClicked",
       [](ViewMediatorUI& m, const PageInput&) {
         m.enterPageState(State::kWorking);
         m.sendToWorkflow("nxLaunchProduct");
       }},
      // The suite's finish screen stays while a product starts.
      {"suiteProductLaunchClicked",
       [](ViewMediatorUI& m, const PageInput& in) { m.sendToWorkflow(in.name, in.converted); }},
      {"installFinishCloseClicked", close},
      {"quitClicked", [](ViewMediatorUI& m, const PageInput&) { m.handleQuitRequest(); }},
      {"openurl",
       [](ViewMediatorUI& m, const PageInput& in) { m.openWebAddress(in.converted, false); }},
      {"openFileURL",
       [](ViewMediatorUI& m, const PageInput& in) {
         std::string path = in.converted;
         StringUtils::Replace(path, "\\", "/");
         m.openDownloadedFile(path);
       }},
      {"keepUninstallPreferencesClicked", lockAndForward},
      {"removeUninstallPreferencesClicked", lockAndForward},
      {"UninstallFinishCloseClicked", close},
      {"learnMoreClicked",
       [](ViewMediatorUI& m, const PageInput& in) {
         m.openWebAddress(in.value("/messageData/url"), true);
       }},
      {"locationRetryClicked",
       [](ViewMediatorUI& m, const PageInput& in) {
         UtilLog(10, kComponent, "setting view path error state to false");
         {
           std::lock_guard<std::mutex> lock(m.stateMutex_);
           m.viewPathErrorState_.on = false;
         }
         m.clearProductErrorState();
         m.enterPageState(State::kWorking);
         m.sendToWorkflow(in.name, in.converted);
       }},
      {"locationChangeClicked",
       [](ViewMediatorUI& m, const PageInput& in) {
         m.onLocationChange(in.value("/messageData/installLocation"));
       }},
      {"warningCloseClicked",
       [](ViewMediatorUI& m, const PageInput&) { m.restoreErrorScreen(); }},
      {"overrideCrossButtonState", nothing},
      {"carouselLoadComplete", nothing},
      {"updateNowClicked", forward},
      {"noUpdateAvailableCloseClicked", close},
      {"skipClicked",
       [](ViewMediatorUI& m, const PageInput&) {
         m.enterPageState(State::kWorking);
         m.sendToWorkflow("skipClicked");
       }},
  };
  const auto row = kTable.find(message);
  if (row == kTable.end()) {
    UtilLog(40, kComponent,
            "Unknown message received from view. Message: '%s' MessageData: '%s'",
            message.c_str(), velna::ui::MaskSecretsForLog(converted).c_str());
    return;
  }
  row->second(*this, in);
}

// The user answered Yes to quitting: the run ends as cancelled, unless an
// error on screen already made it a failure (its code stays the run's).
void ViewMediatorUI::cancelConfirmed(const char* why) {
  endAsked_ = true;
  if (!cancelledByUser_.exchange(true) && getExitCode() == 0) {
    UtilLog(30, kComponent, "%s", why);
    setErrorExitCode(kExitCodeCancelled);
  }
  enterPageState(PageState::kEnding);
  sendCancelAfterQuit();
}

void ViewMediatorUI::sendCancelAfterQuit() {
  if (!finalErrorReported_ && analyticsManager_ != nullptr) {
    (void)analyticsManager_->sendProgressEvent(kCancelClickedEvent, lastProgress());
  }
  sendToWorkflow("cancelClicked");
}

void ViewMediatorUI::clearProductErrorState() {
  if (metaData_ == nullptr || metaData_->currentProduct == nullptr) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  metaData_->currentProduct->errorState.on = false;
}

void ViewMediatorUI::handleQuitRequest() {
  // Before the page is ready nobody could answer a confirmation: quit.
  if (!uiLoaded_) {
    application_->terminate();
    return;
  }
  // No page can ask while it is loaded again: closing ends the run.
  if (pageLoadingAgain_) {
    if (pageState_ == PageState::kWorking && closeButtonLocked_) {
      UtilLog(30, kComponent,
              "Close request while the uninstall runs and the page is loaded again; the "
              "window closes when the removal has finished");
      closeWhenRemovalEnds_ = true;
      return;
    }
    endWithoutQuestion(
        "The window was closed while its page could not ask; the run is "
        "cancelled");
    return;
  }
  // An uninstall that runs cannot stop: no question is asked that nothing
  // could answer, but the user hears that the window closes when the
  // removal has finished.
  if (pageState_ == PageState::kWorking && closeButtonLocked_ && !quitConfirmationShown_) {
    UtilLog(20, kComponent,
            "Close request while the uninstall runs; the window closes when it has finished");
    showWarningAlert(velna::ui::kRemovalRunsTitleKey, velna::ui::kRemovalRunsTextKey);
    closeWhenRemovalEnds_ = true;
    return;
  }
  // Nothing to quit while the run ends.
  if (!quitAllowedHere()) {
    UtilLog(20, kComponent, "Quit request while nothing can be quit; ignored");
    return;
  }
  if (currentView_ == kZulView) {
    // The sign-in page stays in sight behind the question, as a picture of
    // it. Nothing else asks meanwhile (the picture may take a moment).
    quitConfirmationShown_ = true;
    updateCloseButton();
    const std::string picture = signInPicture();
    // A signal may have ended the run meanwhile.
    if (pageState_ == PageState::kEnding) return;
    showOnlyMainView();
    showQuitConfirmation(picture);
    zulViewPendingAfterQuitConfirmation_ = true;
    return;
  }
  bool cancelAtOnce = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    cancelAtOnce = viewErrorState_.on &&
                   viewErrorState_.buttonKind != velna::ui::kButtonRetry &&
                   viewErrorState_.buttonKind != velna::ui::kButtonContinue;
  }
  if (pageState_ == PageState::kFinished) {
    // The work is done: closing is the finish screen's Close.
    enterPageState(PageState::kEnding);
    sendToWorkflow("cancelClicked");
  } else if (cancelAtOnce) {
    // An error page that offers nothing to go on with: nothing to confirm.
    enterPageState(PageState::kEnding);
    sendCancelAfterQuit();
  } else {
    showQuitConfirmation();
  }
}

void ViewMediatorUI::cancelForSignal(int signal) {
  if (applicationEnded_) {
    UtilLog(30, kComponent, "Signal %d arrived after the window closed; the run ends as it is",
            signal);
    // Its events may still be posted (the window closed during the drain).
    limitEventDrainForSignal();
  }
  std::weak_ptr<ViewMediatorUI*> alive = alive_;
  VORERaruz::MainThread::Post([alive, signal] {
    const std::shared_ptr<ViewMediatorUI*> self = alive.lock();
    if (self && *self) (*self)->onTerminationSignal(signal);
  });
}

void ViewMediatorUI::onTerminationSignal(int signal) {
  // A folder chooser or a message open over the window closes, as does the
  // alert that says why a run ends after its window: the run ends.
  application_->closeDialogs();
  if (applicationEnded_) return;
  if (!uiLoaded_) {
    // Nothing has started that a cancel could stop: the window closes.
    UtilLog(30, kComponent, "Signal %d before the page is ready: the window closes", signal);
    application_->terminate();
    return;
  }
  const PageState state = pageState_;
  if (state == PageState::kEnding) {
    UtilLog(30, kComponent, "Signal %d arrived while the run ends; it ends as it is", signal);
    // The quitting screen of a run that ended by itself waits for its events
    // no longer than any end after a signal.
    limitEventDrainForSignal();
    return;
  }
  if (state == PageState::kWorking && closeButtonLocked_) {
    UtilLog(30, kComponent, "Signal %d: the work cannot stop; the run ends when it is done",
            signal);
    pendingSignal_ = signal;
    // The screen may have changed meanwhile.
    if (pageState_ != PageState::kWorking) {
      if (const int pending = pendingSignal_.exchange(0); pending != 0) {
        onTerminationSignal(pending);
      }
    }
    return;
  }
  UtilLog(30, kComponent, "Signal %d: the run is cancelled", signal);
  endWithoutQuestion("The run is cancelled by a signal");
}

void ViewMediatorUI::endWithoutQuestion(const char* why) {
  const PageState state = pageState_;
  if (state == PageState::kEnding) return;
  endAsked_ = true;
  // A question on screen is answered by this end.
  quitConfirmationShown_ = false;
  zulViewPendingAfterQuitConfirmation_ = false;
  if (currentView_ != kMainView) showOnlyMainView();
  if (state == PageState::kFinished) {
    // The work is done: the run ends as the screen's Close ends it.
    enterPageState(PageState::kEnding);
    sendToWorkflow("cancelClicked");
    return;
  }
  cancelConfirmed(why);
}

// The question says what quitting leaves at this point of the run.
void ViewMediatorUI::showQuitConfirmation(const std::string& backdrop) {
  quitConfirmationShown_ = true;
  updateCloseButton();
  Json::Value object(Json::objectValue);
  object["textKey"] = velna::ui::QuitQuestionTextKey(mode_, workBegun_, workFromMedia_);
  if (!backdrop.empty()) object["backdrop"] = backdrop;
  sendMessageToView("showQuitConfirmation", WriteCompactJson(object));
}

std::string ViewMediatorUI::signInPicture() {
  std::string path;
  try {
    path = getResourcesDirectoryInTemp();
  } catch (const std::exception&) {
    return "";
  }
  (void)VORERaruz::FileUtils::AppendPath(path, kSignInPictureName);
  if (zulHtmlView_.snapshot(path)) return path;
  UtilLog(40, kComponent, "No picture of the sign-in page for the quit question");
  return "";
}

// The chooser says what is being chosen in its title; its button says
// "Select", and both its buttons speak the run's language. It stays above
// the main window.
bool ViewMediatorUI::browseForFolder(std::string& path, std::string& errorCode) {
  errorCode = "0";
  std::string chosen = path;
  const std::string title =
      getLocalizedString(mode_ == kModePackageDownload ? "BrowseDownloadLocationTitle"
                                                       : "BrowseInstallLocationTitle");
  if (!desktop_->browseForFolder(chosen, errorCode, title, getLocalizedString("Select"),
                                 getLocalizedString("ButtonCancel"), application_->window())) {
    return false;
  }
  path = chosen;
  return true;
}

bool ViewMediatorUI::showInstallLocationError(const std::string& errorCode) {
  const std::string key = velna::ui::InstallLocationWarningKey(errorCode);
  if (key.empty()) return false;
  showWarningAlert(velna::ui::kInvalidPathTitleKey, key);
  return true;
}

void ViewMediatorUI::showWarningAlert(const std::string& titleKey,
                                      const std::string& messageKey) {
  Json::Value object(Json::objectValue);
  object["errorTitle"] = titleKey;
  object["errorType"] = messageKey;
  sendMessageToView("showWarningAlert", WriteCompactJson(object));
}

void ViewMediatorUI::onLoadFileBrowser(const std::string& defaultPath) {
  std::string path = defaultPath;
  std::string errorCode;
  (void)browseForFolder(path, errorCode);
  // The run ended while the chooser was open (a signal closed it).
  if (pageState_ == PageState::kEnding) return;
  (void)showInstallLocationError(errorCode);
  Json::Value object(Json::objectValue);
  object["selectedPath"] = path;
  sendMessageToView("pathSelectedInFileBrowser", WriteCompactJson(object));
}

void ViewMediatorUI::onLocationChange(const std::string& path) {
  std::string chosen = path;
  std::string errorCode;
  (void)browseForFolder(chosen, errorCode);
  if (pageState_ == PageState::kEnding || showInstallLocationError(errorCode)) return;
  ViewPathErrorState state;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    viewPathErrorState_.installLocation = chosen;
    state = viewPathErrorState_;
  }
  showAlertFromState(state, velna::ui::kErrorSourceProduct);
}

void ViewMediatorUI::openWebAddress(const std::string& url, bool tracking) {
  if (url.empty()) return;
  if (!velna::ui::IsWebAddress(url)) {
    UtilLog(40, kComponent, "Refusing to open an address that is not http or https: %s",
            velna::ui::MaskSecretsForLog(url).c_str());
    return;
  }
  if (!desktop_->openURL(url, tracking)) {
    UtilLog(40, kComponent, "Failed to open %s", velna::ui::MaskSecretsForLog(url).c_str());
  }
}

void ViewMediatorUI::openDownloadedFile(const std::string& path) {
  const std::string folder = config_ != nullptr ? config_->getProductDownloadLocation() : "";
  std::string resolved;
  if (!velna::ui::ResolveFileInsideFolder(path, folder, resolved)) {
    UtilLog(40, kComponent, "Refusing to open %s: not a file in the download folder %s",
            path.c_str(), folder.c_str());
    return;
  }
  if (desktop_->showFileInFolder(resolved)) return;
  // Nothing on the desktop showed it (no file manager answers): the page
  // names the file with its folder, so that the user can go there (a second
  // download of a package has a name of its own).
  UtilLog(40, kComponent, "No file manager showed %s; the page shows its path instead",
          resolved.c_str());
  Json::Value object(Json::objectValue);
  object["errorTitle"] = velna::ui::kFolderNotShownTitleKey;
  object["errorType"] = velna::ui::kFolderNotShownTextKey;
  object["filePath"] = resolved;
  sendMessageToView("showWarningAlert", WriteCompactJson(object));
}
