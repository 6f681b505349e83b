// The window mediator's error pages, path alerts and their saved states.
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "services/analytics/analytics_manager.h"
#include "startup/config/config_xml.h"
#include "startup/config/json_helpers.h"
#include "startup/products/esd_meta_data.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_page_data.h"

using velna::ui::ErrorScreen;
using VORERaruz::UtilLog;

namespace {

constexpr const char* kComponent = "ViewMediatorUI";
// Skip belongs to this mode alone: the error page and the path alert add "showSkipButton" only
// here, and only here does an error page skip a product by itself.
constexpr int kModeSuite = 4;
constexpr int kDesktopApplicationErrorEvent = 4;
constexpr int kProductErrorEvent = 11;
// Unless the user has cancelled, an error with this code ends the run with exit code 0, even if
// the screen chosen for it is not kSkipProduct.
constexpr int kSkippedProductCode = 130;

// The page data carries these flags as the strings "true" and "false", not as JSON booleans.
const char* Flag(bool value) { return value ? "true" : "false"; }

// Every other button kind, Learn More included, counts as final: it is reported as not retryable,
// and in a suite it can lead to an automatic skip.
bool OffersRetryOrContinue(int buttonKind) {
  return buttonKind == velna::ui::kButtonRetry || buttonKind == velna::ui::kButtonContinue;
}

}  // namespace

// Reads the message's data once, lets the message name pick the function that chooses the screen,
// then takes the exit code and shows the choice. The choosers only return an ErrorScreen; what is
// done with it is decided in showErrorChoice.
void ViewMediatorUI::handleErrorMessage(const std::string& name,
                                        const std::string& messageData) {
  const velna::ui::ErrorData data = velna::ui::ReadErrorData(messageData);
  ErrorScreen screen;
  if (name == "launchSelfError" || name == "genericError") {
    screen = velna::ui::ChooseInitError(data, name == "launchSelfError");
  } else if (name == "thirdPartyInstallError") {
    // Without a current product the chooser gets an empty link.
    const ESDProductInfo* product = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
    screen =
        velna::ui::ChooseThirdPartyError(data, product != nullptr ? product->moreInfoUrl : "");
  } else if (name == "zepInstallError") {
    screen = velna::ui::ChooseZepInstallError(data, mode_);
  } else if (name == "downloadPackageError") {
    screen = velna::ui::ChooseDownloadPackageError(data);
  } else if (name == "nxCheckForUpdateError") {
    screen = velna::ui::ChooseCheckForUpdateError(data);
  } else if (name == "nxLaunchError") {
    screen = velna::ui::ChooseLaunchError(data);
  } else if (name == "conflictingProcessRunning") {
    screen = velna::ui::ChooseConflictingProcessError(data, mode_);
  } else {  // "nxInstallError", "nxUninstallError"
    // This branch takes every name not matched above, so a new error message needs its own branch
    // or it is treated as a product error. Without a product or a config the context fields keep
    // their defaults.
    velna::ui::ProductErrorContext context;
    context.mode = mode_;
    const ESDProductInfo* product = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
    if (product != nullptr) context.productName = product->name;
    if (config_ != nullptr) {
      context.installLocation = velna::ui::ShownFolder(config_->getProductInstallLocation());
      context.environment = config_->getEnvironment();
    }
    screen = velna::ui::ChooseProductError(data, context);
  }
  // The programs to close are a question, not the run's failure.
  if (name != "conflictingProcessRunning") {
    // Taken before the screen is shown, because showing kSkipProduct sends "skipClicked" at once
    // and the workflow should find the exit code already set.
    takeErrorExitCode(name, data, screen.kind == ErrorScreen::kSkipProduct);
  }
  showErrorChoice(screen);
}

// As the silent run: the last error's code is the run's; a missing or
// unreadable code is a failure all the same, and a skipped product is not.
void ViewMediatorUI::takeErrorExitCode(const std::string& name,
                                       const velna::ui::ErrorData& data, bool productSkipped) {
  int code = 0;
  const bool readable = velna::ui::ParseWholeErrorCode(data.errorCode, code);
  if (cancelledByUser_) {
    // What a confirmed cancel brings about does not change how the run
    // ended; work that went on past what it could stop and failed does,
    // when the run ends.
    if (readable && !productSkipped) noteErrorAfterCancel(name, code);
    return;
  }
  if (!readable) {
    setErrorExitCode(1);
  } else if (productSkipped || code == kSkippedProductCode) {
    // For example, code 130 gives exit code 0 here, while 113 goes on to setErrorExitCode(113).
    setExitCode(0);
  } else {
    setErrorExitCode(code);
  }
}

// After a confirmed cancel the code is dropped entirely; unlike in takeErrorExitCode, nothing is
// noted for the end of the run.
void ViewMediatorUI::takeScreenExitCode(int code) {
  if (cancelledByUser_) return;
  setErrorExitCode(code);
}

// Logs the chooser's note, if there is one, then carries out the one action of the screen's kind.
// There is no default case, so a new kind shows nothing until it gets its own.
void ViewMediatorUI::showErrorChoice(const ErrorScreen& screen) {
  if (!screen.note.empty()) UtilLog(screen.noteLevel, kComponent, "%s", screen.note.c_str());
  switch (screen.kind) {
    case ErrorScreen::kErrorPage:
      showErrorScreen(screen.page);
      break;
    case ErrorScreen::kAlert:
      showAlertScreen(screen.alert);
      break;
    case ErrorScreen::kNoNetwork:
      showNoNetworkScreen();
      break;
    case ErrorScreen::kProxyAlert:
      showProxyAlert();
      break;
    case ErrorScreen::kSkipProduct:
      // Nothing is shown for a skipped product; the workflow is answered as if the page had sent
      // the click.
      sendToWorkflow("skipClicked");
      break;
  }
}

// Builds the page's data, saves the same request in viewErrorState_ so that restoreErrorScreen can
// show it again, then either shows the page or skips the product.
void ViewMediatorUI::showErrorScreen(const velna::ui::ErrorPageRequest& request) {
  const bool retryOrContinue = OffersRetryOrContinue(request.buttonKind);
  Json::Value object(Json::objectValue);
  object["errorType"] = request.errorType;
  object["showRetry"] = Flag(request.buttonKind == velna::ui::kButtonRetry);
  object["showContinue"] = Flag(request.buttonKind == velna::ui::kButtonContinue);
  object["showLearnMoreButton"] = Flag(request.buttonKind == velna::ui::kButtonLearnMore);
  object["errorCode"] = request.errorCode;
  object["errorParam"] = request.errorParam;
  object["errorTitle"] = request.errorTitle;
  object["moreInfoLink"] = request.moreInfoLink;
  object["appendParamsAtEnd"] = request.appendParamsAtEnd;
  const bool suiteSkip = mode_ == kModeSuite && request.skipAllowed;
  if (suiteSkip && retryOrContinue) object["showSkipButton"] = "true";

  UtilLog(10, kComponent, "setting view error state to true");
  {
    // The lock covers only the saved state and is released before the page or the workflow is
    // called.
    std::lock_guard<std::mutex> lock(stateMutex_);
    ViewErrorState& state = viewErrorState_;
    state.on = true;
    state.offersRetryOrContinue = retryOrContinue;
    state.skipAllowed = request.skipAllowed;
    state.errorCode = request.errorCode;
    state.errorTitle = request.errorTitle;
    state.errorType = request.errorType;
    state.errorParam = request.errorParam;
    state.appendParamsAtEnd = request.appendParamsAtEnd;
    state.moreInfoLink = request.moreInfoLink;
    state.buttonKind = request.buttonKind;
    // Only a product's own error is copied to the product. A page shown again comes with
    // kErrorSourceShownAgain and does not get here.
    if (request.errorSource == velna::ui::kErrorSourceProduct && metaData_ != nullptr &&
        metaData_->currentProduct != nullptr) {
      metaData_->currentProduct->errorState = state;
    }
  }
  showOnlyMainView();
  // In a suite, an error that may be skipped and offers neither Retry nor Continue leaves nothing
  // to ask, so the product is skipped without a page. With Retry, the page appears with a Skip
  // button instead.
  if (suiteSkip && !retryOrContinue) {
    sendToWorkflow("skipClicked");
  } else {
    // The page offers Quit (and maybe Retry): the close button asks as Quit.
    enterPageState(PageState::kAsking);
    sendMessageToView("showErrorAlert", WriteCompactJson(object));
  }
  // Reached on both paths, so an error skipped without a page is reported too.
  sendErrorAnalytics(request.errorCode, request.errorParam, request.errorSource,
                     retryOrContinue);
}

// The counterpart of showErrorScreen for path alerts, saved in viewPathErrorState_. It never skips
// by itself: a suite only gains the Skip button, and only beside Retry or Continue.
void ViewMediatorUI::showAlertScreen(const velna::ui::AlertRequest& request) {
  Json::Value object(Json::objectValue);
  object["errorCode"] = request.errorCode;
  object["alertTitle"] = request.alertTitle;
  object["alertText"] = request.alertText;
  object["leftBtnText"] = request.leftBtnText;
  object["rightBtnText"] = request.rightBtnText;
  object["installLocation"] = request.installLocation;
  object["showAlertIcon"] = request.showAlertIcon;
  object["errorParam"] = request.errorParam;
  object["moreInfoLink"] = request.moreInfoLink;
  object["errorParamType"] = StringUtils::IntToUTF8(request.errorParamType);
  // An alert has no button kind, so its button texts decide whether it is retryable. The match is
  // exact: "Retry" counts, "retry" does not.
  auto retryWord = [](const std::string& text) {
    return text == "Retry" || text == "Continue";
  };
  const bool retryOrContinue =
      retryWord(request.leftBtnText) || retryWord(request.rightBtnText);
  if (mode_ == kModeSuite && request.skipAllowed && retryOrContinue) {
    object["showSkipButton"] = "true";
  }

  UtilLog(10, kComponent, "setting view path error state to true");
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ViewPathErrorState& state = viewPathErrorState_;
    state.on = true;
    state.skipAllowed = request.skipAllowed;
    state.errorCode = request.errorCode;
    state.alertTitle = request.alertTitle;
    state.alertText = request.alertText;
    state.leftBtnText = request.leftBtnText;
    state.rightBtnText = request.rightBtnText;
    state.errorParam = request.errorParam;
    state.moreInfoLink = request.moreInfoLink;
    state.showAlertIcon = request.showAlertIcon;
    state.installLocation = request.installLocation;
    state.errorParamType = request.errorParamType;
    if (request.errorSource == velna::ui::kErrorSourceProduct && metaData_ != nullptr &&
        metaData_->currentProduct != nullptr) {
      // Only these two fields are written; the rest of the product's errorState keeps its earlier
      // values.
      metaData_->currentProduct->errorState.on = true;
      metaData_->currentProduct->errorState.offersRetryOrContinue = retryOrContinue;
    }
  }
  enterPageState(PageState::kAsking);
  sendMessageToView("showErrorAlertForPath", WriteCompactJson(object));
  sendErrorAnalytics(request.errorCode, request.errorParam, request.errorSource,
                     retryOrContinue);
}

// Shows the saved error page, the saved alert, or both, with the alert last. If neither is on,
// nothing happens.
void ViewMediatorUI::restoreErrorScreen() {
  ViewErrorState page;
  ViewPathErrorState alert;
  {
    // Works on copies because showErrorScreen and showAlertScreen lock stateMutex_ themselves;
    // calling them with this std::mutex held would deadlock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    page = viewErrorState_;
    alert = viewPathErrorState_;
  }
  if (page.on) {
    UtilLog(10, kComponent, "setting view error state to false");
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // Switched off only for a moment: showErrorScreen below saves the state and switches it on
      // again.
      viewErrorState_.on = false;
    }
    clearProductErrorState();
    // The values are matched by position, and several neighbours are strings, so a swapped pair
    // would compile and show the wrong text.
    showErrorScreen({page.errorType, page.buttonKind, page.errorCode, page.errorParam,
                     page.errorTitle, page.moreInfoLink, page.appendParamsAtEnd,
                     velna::ui::kErrorSourceShownAgain, page.skipAllowed});
  }
  if (alert.on) {
    UtilLog(10, kComponent, "setting view path error state to false");
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      viewPathErrorState_.on = false;
    }
    clearProductErrorState();
    showAlertFromState(alert, velna::ui::kErrorSourceShownAgain);
  }
}

// The saved state does not hold the error's source, so the caller passes it; it decides whether
// the alert is reported and copied to the product.
void ViewMediatorUI::showAlertFromState(const ViewPathErrorState& state, int errorSource) {
  showAlertScreen({state.errorCode, state.alertTitle, state.alertText, state.leftBtnText,
                   state.rightBtnText, state.installLocation, state.showAlertIcon,
                   state.errorParam, state.moreInfoLink, errorSource, state.skipAllowed,
                   state.errorParamType});
}

// Sets neither viewErrorState_ nor viewPathErrorState_, so restoreErrorScreen does not bring this
// alert back; the same holds for showNoNetworkScreen.
void ViewMediatorUI::showProxyAlert() {
  showOnlyMainView();
  enterPageState(PageState::kAsking);
  sendMessageToView("showProxyAlert", "");
}

void ViewMediatorUI::showNoNetworkScreen() {
  showOnlyMainView();
  enterPageState(PageState::kAsking);
  sendMessageToView("showNoNetworkScreen", "");
}

// The source picks the event and its type: fixed for the desktop application, worked out from code
// and mode for a product.
void ViewMediatorUI::sendErrorAnalytics(const std::string& errorCode,
                                        const std::string& errorParam, int errorSource,
                                        bool retryable) {
  int event = 0;
  std::string type;
  if (errorSource == velna::ui::kErrorSourceDesktopApplication) {
    event = kDesktopApplicationErrorEvent;
    type = "InstallationError";
  } else if (errorSource == velna::ui::kErrorSourceProduct) {
    event = kProductErrorEvent;
    type = velna::ui::AnalyticsErrorType(errorCode, mode_);
  } else {
    // Other sources, such as an error shown again, end here, so one error is not reported twice
    // and finalErrorReported_ stays as it was.
    return;
  }
  if (analyticsManager_ != nullptr) {
    (void)analyticsManager_->sendErrorEvent(event, lastProgress(), type, errorCode, errorParam,
                                            retryable);
  }
  // Set even without an analytics manager. A retryable error leaves the flag alone and does not
  // reset it.
  if (!retryable) finalErrorReported_ = true;
}
