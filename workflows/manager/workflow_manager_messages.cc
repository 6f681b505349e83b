// The messages that reach the user's workflow on channel 1: the view's
// answers and the helper's replies and progress.
#include <map>
#include <set>
#include <string>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/signalled_action.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/manager/workflow_manager.h"

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int kEventSignInComplete = 2;
constexpr int kEventOptionsContinueClicked = 16;

std::string Value(VORERaruz::XMLParser& data, const char* path) {
  std::string value;
  if (!data.stringValueForXQuery(path, value)) value.clear();
  return value;
}

// The folder a page's answer names, the run's folder being `current`: a
// folder whose name is not UTF-8 (or holds characters XML cannot carry)
// reaches the page as display text, with U+FFFD in place of those bytes, and
// an answer that gives that text back names the folder it was shown for,
// never the other folder that the text would name.
std::string AnsweredFolder(const std::string& answer, const std::string& current) {
  if (answer != current && answer == VORERaruz::XMLParser::xmlSafeText(current)) {
    return current;
  }
  return answer;
}

// The helper's answers that end a request of the workflow: each request is
// answered by one completion or one error.
bool IsHelperAnswer(const std::string& name) {
  static const std::set<std::string> kAnswers = {"zepInstallError",
                                                 "zepUninstallError",
                                                 "nxInstallError",
                                                 "nxUninstallError",
                                                 "nxCheckForUpdateError",
                                                 "nxLaunchError",
                                                 "thirdPartyInstallError",
                                                 "nxInstallComplete",
                                                 "thirdPartyInstallComplete",
                                                 "nxUninstallComplete",
                                                 "noUpdateAvailable",
                                                 "updateIsAvailable",
                                                 "conflictingProcessRunning",
                                                 "nxLaunchComplete",
                                                 "zepInstallComplete",
                                                 "zepUninstallComplete",
                                                 "nxCancelComplete",
                                                 "nxCancelUnfinished",
                                                 "thirdPartyLaunchComplete",
                                                 "thirdPartyLaunchError",
                                                 "conflictingProcessNotRunning"};
  return kAnswers.contains(name);
}

// The completions of the current product's own install or removal.
bool FinishesProduct(const std::string& name) {
  return name == "nxInstallComplete" || name == "thirdPartyInstallComplete" ||
         name == "nxUninstallComplete";
}

// The errors that answer a request which installs, updates or removes.
bool IsInstallingRequestError(const std::string& name) {
  return name == "zepInstallError" || name == "nxInstallError" || name == "nxUninstallError" ||
         name == "thirdPartyInstallError";
}

}  // namespace

void WorkflowManager::handleMessage(const std::string& name, const std::string& data) {
  VORERaruz::XMLParser parser;
  // Data that does not parse reads as empty values; the name still counts.
  (void)parser.initWithXMLString(data);
  using VORERaruz::EventUtils;
  // Counted before the answer wakes anybody.
  if (IsHelperAnswer(name)) helperAnswers_.fetch_add(1);
  if (workflow_locks::IsOperationCompletion(name)) operationCompleted_.store(true);
  if (workflow_locks::IsOperationCompletion(name) || IsInstallingRequestError(name)) {
    std::lock_guard<std::mutex> lock(unansweredMutex_);
    // A product's completion is marked in the same step as its request is
    // answered: what the run's end reads of its work never misses both.
    if (FinishesProduct(name) && metaData_ != nullptr && metaData_->currentProduct != nullptr) {
      metaData_->currentProduct->completed = true;
    }
    unansweredRequest_.clear();
    unansweredData_.clear();
    unansweredProduct_ = nullptr;
  }
  if (IsHelperAnswer(name) && signalled_action::IsRefusal(parser) &&
      takeRefusalAfterSignal(name)) {
    return;
  }

  if (name == "UILoaded") {
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "proxyAlertLoginButtonClicked") {
    {
      std::lock_guard<std::mutex> lock(stringsMutex_);
      proxyUserName_ = Value(parser, "/messageData/userName");
      proxyPassword_ = Value(parser, "/messageData/password");
      rememberMe_ = Value(parser, "/messageData/rememberMe");
    }
    setProxyCredentials();
    retryCurrentState();
  } else if (name == "signInComplete") {
    profile_.setDeviceToken(Value(parser, "/messageData/deviceToken"));
    (void)profile_.initWithDeviceToken();
    if (analytics_ != nullptr) (void)analytics_->sendEvent(kEventSignInComplete);
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "signInError") {
    if (Value(parser, "/messageData/errorType") == "proxyError") {
      result_.store(kEventProxyError);
    } else {
      result_.store(kEventOffline);
      if (analytics_ != nullptr) analytics_->setEventsEnabled(false);
    }
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "piiContinueButtonClicked") {
    std::string label = Value(parser, "/messageData/consentButtonLabel");
    if (!label.empty() && handlers_.savePIIPreferences)
      handlers_.savePIIPreferences(*this, label);
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "installOptionsContinueClicked" || name == "suiteOptionsContinueClicked") {
    handleOptions(name == "suiteOptionsContinueClicked", parser);
  } else if (name == "downloadOptionsContinueClicked") {
    if (config_ != nullptr) {
      const std::string location =
          AnsweredFolder(Value(parser, "/messageData/downloadLocation"),
                         config_->getProductDownloadLocation());
      if (!location.empty()) config_->setProductDownloadLocation(location);
    }
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "zepInstallError" || name == "zepUninstallError" ||
             name == "nxInstallError" || name == "nxUninstallError" ||
             name == "nxCheckForUpdateError" || name == "nxLaunchError" ||
             name == "thirdPartyInstallError") {
    sendMessage(MessageGateway::kChannelView, name, data);
  } else if (name == "nxInstallProgress" || name == "zepInstallProgress") {
    int percent =
        StringUtils::NativeStringToInt(Value(parser, "/messageData/progressPercentage"));
    if (name == "nxInstallProgress") {
      progressTracker_->sendProgress(percent, -1, data);
    } else {
      progressTracker_->sendProgress(-1, percent, data);
    }
  } else if (name == "nxInstallComplete" || name == "thirdPartyInstallComplete") {
    progressTracker_->sendProgress(100, -1, "");
    handleProductFinished(false);
  } else if (name == "skipClicked") {
    progressTracker_->sendProgress(100, -1, "");
    handleProductFinished(true);
  } else if (name == "nxUninstallComplete") {
    handleProductFinished(false);
  } else if (name == "keepUninstallPreferencesClicked" ||
             name == "removeUninstallPreferencesClicked") {
    keepUninstallPreferences_.store(name == "keepUninstallPreferencesClicked");
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "nxLaunchProduct") {
    result_.store(kEventLaunchProduct);
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "suiteProductLaunchClicked") {
    if (handlers_.launchSuiteProduct) {
      handlers_.launchSuiteProduct(*this, Value(parser, "/messageData/SapCode"),
                                   Value(parser, "/messageData/CodexVersion"),
                                   Value(parser, "/messageData/Platform"));
    }
  } else if (name == "locationRetryClicked") {
    if (config_ != nullptr) {
      config_->setProductInstallLocation(AnsweredFolder(
          Value(parser, "/messageData/installLocation"), config_->getProductInstallLocation()));
    }
    result_.store(kEventRepeat);
    wakeWaitingState(helperActionEvent_);
  } else if (name == "retryClicked") {
    retryCurrentState();
  } else if (name == "cancelClicked") {
    sendMessage(MessageGateway::kChannelView, "showQuittingScreen", "");
    markCancelled();
    EventUtils::SetEvnt(helperActionEvent_);
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "updateNowClicked") {
    result_.store(kEventUpdateNow);
    EventUtils::SetEvnt(userActionEvent_);
  } else if (name == "noUpdateAvailable") {
    result_.store(kEventNoUpdate);
    EventUtils::SetEvnt(helperActionEvent_);
  } else if (name == "updateIsAvailable") {
    {
      std::lock_guard<std::mutex> lock(stringsMutex_);
      updateInformation_ = Value(parser, "/messageData/updateInfo");
    }
    result_.store(kEventUpdateAvailable);
    EventUtils::SetEvnt(helperActionEvent_);
  } else if (name == "conflictingProcessRunning") {
    setConflictingProcessData(data);
    EventUtils::SetEvnt(helperActionEvent_);
  } else if (name == "nxCancelUnfinished") {
    tellUnfinishedCancel();
    EventUtils::SetEvnt(helperActionEvent_);
  } else if (name == "nxLaunchComplete" || name == "zepInstallComplete" ||
             name == "zepUninstallComplete" || name == "nxCancelComplete" ||
             name == "thirdPartyLaunchComplete" || name == "thirdPartyLaunchError" ||
             name == "conflictingProcessNotRunning") {
    // A product that did not start is shown as a launch failure, whoever
    // started it.
    if (name == "thirdPartyLaunchError")
      sendMessage(MessageGateway::kChannelView, "nxLaunchError", data);
    EventUtils::SetEvnt(helperActionEvent_);
  }
}

void WorkflowManager::handleOptions(bool suite, VORERaruz::XMLParser& data) {
  std::string location = Value(data, "/messageData/installLocation");
  if (config_ != nullptr)
    location = AnsweredFolder(location, config_->getProductInstallLocation());
  std::string language = Value(data, "/messageData/installLanguage");
  if (config_ != nullptr && !location.empty()) config_->setProductInstallLocation(location);
  if (config_ != nullptr && !language.empty()) config_->setProductInstallLanguage(language);
  if (suite && metaData_ != nullptr) {
    for (auto it = metaData_->productsBegin(); it != metaData_->productsEnd(); ++it) {
      ESDProductInfo& product = **it;
      // The key is made of product data: it becomes part of a query only
      // when it is a plain element name.
      std::string key = product.sapCode + "-" + product.platform + "-" + product.codexVersion;
      if (!VORERaruz::XMLParser::isValidElementName(key)) continue;
      std::string path = "/messageData/productDetails/" + key + "/isSelected";
      if (data.getNodeForXQuery(path) != nullptr)
        product.isSelected = Value(data, path.c_str());
    }
    metaData_->computeProductProgressWeights();
  }
  VORERaruz::EventUtils::SetEvnt(userActionEvent_);
  if (analytics_ != nullptr)
    (void)analytics_->sendProductSelectionEvent(kEventOptionsContinueClicked);
}

void WorkflowManager::handleProductFinished(bool skipped) {
  if (metaData_ != nullptr && metaData_->currentProduct != nullptr) {
    std::lock_guard<std::mutex> lock(unansweredMutex_);
    if (skipped) {
      metaData_->currentProduct->skipped = true;
    } else {
      metaData_->currentProduct->completed = true;
    }
  }
  requestCursorAdvance();
  VORERaruz::EventUtils::SetEvnt(helperActionEvent_);
}

void WorkflowManager::tellUnfinishedCancel() {
  // The operation still runs and may still change the product: the run
  // cannot end as cancelled (which says that nothing changed) unless the
  // records say so. Its code follows the records, as that of a run whose
  // copy no longer answers: the view is told what they show.
  const char* shown = "unknown";
  switch (recordedWork()) {
    case RecordedWork::kAllDone:
      shown = "done";
      break;
    case RecordedWork::kNotDone:
      shown = "asBefore";
      break;
    case RecordedWork::kUnknown:
      break;
  }
  VORERaruz::UtilLog(40, kComponent,
                     "The cancel did not end the helper's operation, which still runs; the "
                     "records show its work as %s",
                     shown);
  std::string data;
  NXBSUtils::createMessageData(data, "recordedWork", shown);
  sendMessage(MessageGateway::kChannelView, "cancelUnfinished", data);
}

bool WorkflowManager::takeRefusalAfterSignal(const std::string& name) {
  helperQuitAfterSignal_.store(true);
  // The copy ends once this run quits, or by itself soon after: its
  // channel closing is no failure of the run.
  if (gateway() != nullptr) gateway()->expectPeerEnd();
  if (recordedWork() != RecordedWork::kAllDone) {
    // The work was stopped as a cancel stops it: the error goes to the
    // view, which ends the run as cancelled.
    VORERaruz::UtilLog(30, kComponent,
                       "The helper quit after a signal and refused the request (%s)",
                       name.c_str());
    return false;
  }
  // Only what follows the work (a launch, the desktop application's
  // removal) was refused: the run goes on to its end with the code of its
  // work.
  VORERaruz::UtilLog(30, kComponent,
                     "The helper quit after a signal and refused the request (%s); the run's "
                     "work is done",
                     name.c_str());
  VORERaruz::EventUtils::SetEvnt(helperActionEvent_);
  return true;
}

void WorkflowManager::setProxyCredentials() {
  const std::string user = proxyUserName();
  const std::string password = proxyPassword();
  profile_.setProxyCredentials(user, password);
  if (analytics_ != nullptr) analytics_->setProxyAuthentication(user, password);

  VORERaruz::XMLParser document;
  void* root = nullptr;
  std::string data;
  if (document.initWithXMLString("<messageData></messageData>") && document.getRootNode(root)) {
    (void)document.addChildToNode("proxyUserName", user, root);
    (void)document.addChildToNode("proxyPassword", password, root);
    (void)document.getXMLString(data);
  }
  sendMessage(MessageGateway::kChannelView, "setProxyCredentials", data);
  if (rememberMe() == "true" && handlers_.saveProxyCredentials) {
    handlers_.saveProxyCredentials(*this);
  }
  if (config_ != nullptr) {
    config_->setValue(ConfigXml::kProxyUserName, user);
    config_->setValue(ConfigXml::kProxyPassword, password);
  }
}

void WorkflowManager::retryCurrentState() {
  // After a failure there is nothing to retry: the answer ends the run.
  if (reportingError_.load()) {
    VORERaruz::EventUtils::SetEvnt(userActionEvent_);
    return;
  }
  // The state waits on its own error page (an installation lock that
  // another installer holds, say): the retry runs the state again.
  if (waiting_.load() == Waiting::kUser) {
    result_.store(kEventRepeat);
    VORERaruz::EventUtils::SetEvnt(userActionEvent_);
    return;
  }
  switch (currentState()) {
    case kStateLaunchElevated:
    case kStateLaunchHelper:
    case kStateCheckNetwork:
    case kStateSignIn:
    case kStateCheckConflictingProcesses:
    case kStateDownloadPackage:
    case kStateCheckDiskSpace:
    case kStateInstallZEP:
      result_.store(kEventRepeat);
      // The state may wait for the helper (the conflicting-process check,
      // the download): the answer must reach the wait it is in.
      wakeWaitingState(userActionEvent_);
      return;
    case kStateCheckForUpdate:
    case kStateInstallProduct:
    case kStateInstallUpdate:
    case kStateUninstallProduct: {
      std::string driverXml = "<DriverInfo></DriverInfo>";
      if (handlers_.addProxyDetailsToDriverXml)
        handlers_.addProxyDetailsToDriverXml(*this, driverXml);
      std::string data;
      NXBSUtils::createMessageDataFromMap(data, {{"driverXMLData", driverXml}});
      // The state goes on waiting for the helper's answer.
      sendMessage(MessageGateway::kChannelOtherProcess, "retryNXProduct", data);
      return;
    }
    default:
      return;
  }
}
