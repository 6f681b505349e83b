// The window mediator's side of the workflow: the table of workflow messages
// and the screens they show.
#include <map>
#include <system_error>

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
#include "ui/mediator/view_mediator_silent.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_page_data.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

using VORERaruz::UtilLog;

namespace {

constexpr const char* kComponent = "ViewMediatorUI";
constexpr int kModeInstall = 0;
constexpr int kModeUpdate = 2;
constexpr int kModeSuite = 4;
constexpr int kModeVADInstall = 5;
// The machine's applications folder: where products go by default.
constexpr VORERaruz::FileUtils::PathType kApplicationsFolder = 0;

const char* Flag(bool value) { return value ? "true" : "false"; }

std::string XmlValue(const std::string& xml, const char* query) {
  VORERaruz::XMLParser parser;
  std::string value;
  if (xml.empty() || !parser.initWithXMLString(xml) ||
      !parser.stringValueForXQuery(query, value)) {
    value.clear();
  }
  return value;
}

// The media folder of a product: the EsdDirectory of its driver XML (made
// absolute when it was read), else the one of its record.
std::string EsdFolder(const ESDProductInfo& product) {
  const std::string folder =
      XmlValue(product.properties.getValue(ESDProductInfo::kDriverXMLData),
               "/DriverInfo/ProductInfo/EsdDirectory");
  return folder.empty() ? product.esdDirectory : folder;
}

std::string Icon(const ESDProductInfo& product, const char* key) {
  const auto icon = product.icons.find(key);
  return icon != product.icons.end() ? icon->second : "";
}

// The members of a product that both suite screens list.
Json::Value ProductObject(const ESDProductInfo& product) {
  Json::Value object(Json::objectValue);
  object["productName"] = product.name;
  object["productSize"] = product.installSize;
  object["productPlatform"] = product.platform;
  object["sapCode"] = product.sapCode;
  object["codexVersion"] = product.codexVersion;
  object["iconPath"] = Icon(product, "Size20x19");
  object["iconPath2x"] = Icon(product, "Size44x42");
  object["isSelected"] = product.isSelected;
  return object;
}

// True when something can start the product: the install-manager library for
// its own products, the product's launch command for a third-party one.
bool CanBeLaunched(const ESDProductInfo& product) {
  if (product.installerType == ESDProductInfo::kNX) return true;
  return product.installerType == ESDProductInfo::kThirdParty &&
         !product.launchCommand.path.empty();
}

}  // namespace

void ViewMediatorUI::handleMessageFromGateway(const std::string& name,
                                              const std::string& messageData) {
  if (!uiLoaded_ || quitAllowed_) {
    UtilLog(40, kComponent,
            "Failed to handle message from message gateway. UI not loaded. Message: '%s' "
            "MessageData: '%s'",
            name.c_str(), velna::ui::MaskSecretsForLog(messageData).c_str());
    return;
  }
  UtilLog(20, kComponent,
          "Handle message from message gateway. Message: '%s' MessageData: '%s'", name.c_str(),
          velna::ui::MaskSecretsForLog(messageData).c_str());

  using Action = void (*)(ViewMediatorUI&, const std::string& name, const std::string& data);
  using State = PageState;
  // Screens of the main view with the message's own name and empty data,
  // by what they stand for.
  auto askingScreen = [](ViewMediatorUI& m, const std::string& name, const std::string&) {
    m.showScreen(name, "", State::kAsking);
  };
  auto workingScreen = [](ViewMediatorUI& m, const std::string& name, const std::string&) {
    m.showScreen(name, "", State::kWorking);
  };
  auto finishedScreen = [](ViewMediatorUI& m, const std::string& name, const std::string&) {
    m.showScreen(name, "", State::kFinished);
  };
  auto endingScreen = [](ViewMediatorUI& m, const std::string& name, const std::string&) {
    m.showScreen(name, "", State::kEnding);
  };
  auto error = [](ViewMediatorUI& m, const std::string& name, const std::string& data) {
    m.showMainView();
    m.handleErrorMessage(name, data);
  };
  static const std::map<std::string, Action> kTable = {
      {"setProxyCredentials", [](ViewMediatorUI& m, const std::string&,
                                 const std::string& data) { m.setProxyCredentials(data); }},
      // Nothing to show: the run's end reads it.
      {"cancelUnfinished", [](ViewMediatorUI& m, const std::string&,
                              const std::string& data) { m.noteUnfinishedCancel(data); }},
      // The proxy and no-network screens stand for the run's failure, as
      // the silent run's codes say: a run that ends on them (its Quit, the
      // close button) ends with that code; the log-in and Retry clear it.
      {"showProxyAlert",
       [](ViewMediatorUI& m, const std::string&, const std::string&) {
         m.takeScreenExitCode(ViewMediatorSilent::kExitProxyAuthenticationNeeded);
         m.showMainView();
         m.showProxyAlert();
       }},
      {"showZULScreen",
       [](ViewMediatorUI& m, const std::string&, const std::string& data) {
         m.showMainView();
         m.showZulScreen(data);
       }},
      {"showPIIScreen", askingScreen},
      {"showMainScreen",
       [](ViewMediatorUI& m, const std::string&, const std::string&) { m.showMainScreen(); }},
      {"showInstallOptionScreen", [](ViewMediatorUI& m, const std::string&,
                                     const std::string&) { m.showInstallOptionScreen(); }},
      {"showPackageExpiredScreen",
       [](ViewMediatorUI& m, const std::string& name, const std::string&) {
         // The run cannot do what it was started for: it ends as the silent
         // run does, however the user leaves.
         m.takeScreenExitCode(ViewMediatorSilent::kExitPackageExpired);
         m.showScreen(name, "", State::kAsking);
       }},
      {"showDownloadOptionScreen", [](ViewMediatorUI& m, const std::string&,
                                      const std::string&) { m.showDownloadOptionScreen(); }},
      {"showSuiteOptionsScreen", [](ViewMediatorUI& m, const std::string&,
                                    const std::string&) { m.showSuiteOptionsScreen(); }},
      {"updateProgress", [](ViewMediatorUI& m, const std::string&,
                            const std::string& data) { m.updateProgress(data); }},
      {"quit", [](ViewMediatorUI& m, const std::string&, const std::string&) { m.quit(); }},
      {"launchSelfError", error},
      {"genericError", error},
      {"zepInstallError", error},
      {"downloadPackageError", error},
      {"thirdPartyInstallError", error},
      {"nxInstallError", error},
      {"nxUninstallError", error},
      {"nxCheckForUpdateError", error},
      {"nxLaunchError", error},
      {"conflictingProcessRunning", error},
      {"showInstallFinishScreen", [](ViewMediatorUI& m, const std::string& name,
                                     const std::string&) { m.showFinishScreen(name); }},
      {"showSuiteInstallFinishScreen",
       [](ViewMediatorUI& m, const std::string&, const std::string&) {
         m.showSuiteInstallFinishScreen();
       }},
      {"showUpdateFinishScreen",
       [](ViewMediatorUI& m, const std::string& name, const std::string&) {
         m.updateProductIconFolder();
         m.showFinishScreen(name);
       }},
      {"showDownloadFinishScreen",
       [](ViewMediatorUI& m, const std::string& name, const std::string& data) {
         m.showScreen(name, data, State::kFinished);
       }},
      {"showLaunchingProductScreen", endingScreen},
      {"showQuittingScreen", endingScreen},
      {"showUninstallFinishScreen",
       [](ViewMediatorUI& m, const std::string& name, const std::string&) {
         m.showScreen(name, "", State::kFinished);
         m.deleteSharedResourcesDirectory();
       }},
      {"showUninstallPreferencesScreen",
       [](ViewMediatorUI& m, const std::string& name, const std::string&) {
         m.closeButtonLocked_ = false;
         m.showScreen(name, "", State::kAsking);
       }},
      {"showCheckingUpdateScreen", workingScreen},
      {"showNoNetworkScreen",
       [](ViewMediatorUI& m, const std::string&, const std::string&) {
         m.takeScreenExitCode(ViewMediatorSilent::kExitNoNetwork);
         m.showMainView();
         m.showNoNetworkScreen();
       }},
      {"updateCodexVersion", [](ViewMediatorUI& m, const std::string& name,
                                const std::string& data) { m.sendMessageToView(name, data); }},
      {"showNoUpdateAvailableScreen", finishedScreen},
      {"showUpdateAvailableScreen",
       [](ViewMediatorUI& m, const std::string&, const std::string& data) {
         m.showUpdateAvailableScreen(data);
       }},
  };
  const auto row = kTable.find(name);
  if (row == kTable.end()) {
    UtilLog(40, kComponent,
            "Unknown message received on message gateway. Message: '%s' MessageData: '%s'",
            name.c_str(), velna::ui::MaskSecretsForLog(messageData).c_str());
    return;
  }
  row->second(*this, name, messageData);
}

void ViewMediatorUI::showScreen(const std::string& name, const std::string& data,
                                PageState state) {
  showMainView();
  // A finish screen answers a quit confirmation still open: the work it
  // would cancel is done, and the page closes it.
  if (state == PageState::kFinished) quitConfirmationShown_ = false;
  enterPageState(state);
  sendMessageToView(name, data);
}

std::string ViewMediatorUI::defaultInstallLocation() const {
  std::string location = config_ != nullptr ? config_->getProductInstallLocation() : "";
  if (location.empty() &&
      !VORERaruz::FileUtils::GetDirectoryPath(kApplicationsFolder, location)) {
    location.clear();
  }
  return velna::ui::ShownFolder(location);
}

void ViewMediatorUI::setProxyCredentials(const std::string& messageData) {
  const std::string user = XmlValue(messageData, "/messageData/proxyUserName");
  const std::string password = XmlValue(messageData, "/messageData/proxyPassword");
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    proxyUserName_ = user;
    proxyPassword_ = password;
  }
  (void)mainHtmlView_.setAuthProxy(user, password);
  (void)zulHtmlView_.setAuthProxy(user, password);
  (void)zulType3HtmlView_.setAuthProxy(user, password);
}

void ViewMediatorUI::showZulScreen(const std::string& messageData) {
  const std::string url = XmlValue(messageData, "/messageData/zulURL");
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    signInServiceOrigin_ = velna::ui::WebOrigin(url);
  }
  showSpinnerScreen();
  zulViewError_ = false;
  signInWaiting_ = true;
  loadSignInPage(url);
}

void ViewMediatorUI::showSpinnerScreen() {
  showOnlyMainView();
  enterPageState(PageState::kWorking);
  sendMessageToView("showSpinnerScreen", "");
}

// Only an install or a suite installs the desktop application (the core
// components) next; an update, an uninstall and a package download do not.
bool ViewMediatorUI::workFromMedia() const {
  if (metaData_ == nullptr) return false;
  if (mode_ == kModeUpdate) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return velna::ui::HoldsProductPackage(updateEsdFolder_);
  }
  if (mode_ != kModeSuite) {
    const ESDProductInfo* product = metaData_->currentProduct;
    return product != nullptr && velna::ui::HoldsProductPackage(EsdFolder(*product));
  }
  bool any = false;
  for (auto product = metaData_->productsBegin(); product != metaData_->productsEnd();
       ++product) {
    if ((*product)->isSelected != "true") continue;
    if ((*product)->installerType != ESDProductInfo::kNX ||
        !velna::ui::HoldsProductPackage(EsdFolder(**product))) {
      return false;
    }
    any = true;
  }
  return any;
}

void ViewMediatorUI::showMainScreen() {
  // The work begins: quitting now stops it.
  workFromMedia_ = workFromMedia();
  workBegun_ = true;
  const bool coreComponentsNext =
      mode_ == kModeInstall || mode_ == kModeVADInstall || mode_ == kModeSuite;
  std::string data;
  NXBSUtils::createMessageDataFromMap(data,
                                      {{"isCoreComponentInstalling", Flag(coreComponentsNext)},
                                       {"isSuite", Flag(mode_ == kModeSuite)}});
  showScreen("showMainScreen", data, PageState::kWorking);
}

// The download folder is the page's to show and to start the folder
// chooser in: the one given on the command line, or the user's.
void ViewMediatorUI::showDownloadOptionScreen() {
  showMainView();
  Json::Value object(Json::objectValue);
  object["selectedPath"] =
      velna::ui::ShownFolder(config_ != nullptr ? config_->getProductDownloadLocation() : "");
  sendMessageToView("pathSelectedInFileBrowser", WriteCompactJson(object));
  showScreen("showDownloadOptionScreen", "", PageState::kAsking);
}

void ViewMediatorUI::showInstallOptionScreen() {
  showMainView();
  std::map<std::string, std::string> values;
  // The page names the default location with its folder.
  values["defaultInstallLocation"] = defaultInstallLocation();
  values["installLanguages"] =
      metaData_ != nullptr ? StringUtils::CombineStrings(metaData_->supportedLanguages, ",")
                           : "";
  values["defaultLanguage"] = config_ != nullptr ? config_->getProductInstallLanguage() : "";
  const ESDProductInfo* product = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
  if (product != nullptr) {
    try {
      NXRUVDBHelper database(0, false);
      std::string installed;
      if (database.getProductInstallStatus(product->sapCode, product->codexVersion,
                                           product->platform, false) == 1) {
        installed = product->codexVersion;
      } else {
        std::string latest;
        if (database.getProductMetaInfo(product->sapCode, product->baseVersion,
                                        product->platform, kMetaLatestInstalledVersion, latest,
                                        false) &&
            !latest.empty() &&
            database.getProductInstallStatus(product->sapCode, latest, product->platform,
                                             false) == 1) {
          installed = latest;
        }
      }
      if (!installed.empty()) {
        std::string folder;
        if (database.getProductInstallDir(product->sapCode, product->codexVersion,
                                          product->platform, folder) &&
            !folder.empty()) {
          Json::Value object(Json::objectValue);
          object["selectedPath"] = folder;
          sendMessageToView("pathSelectedInFileBrowser", WriteCompactJson(object));
        }
        values["locationDropdownDisabled"] = "true";
      }
    } catch (...) {
      UtilLog(50, kComponent, "Failed to read the install database to check install status");
    }
  }
  std::string data;
  NXBSUtils::createMessageDataFromMap(data, values);
  showScreen("showInstallOptionScreen", data, PageState::kAsking);
}

void ViewMediatorUI::showSuiteOptionsScreen() {
  showMainView();
  Json::Value details(Json::objectValue);
  if (metaData_ != nullptr) {
    for (auto it = metaData_->productsBegin(); it != metaData_->productsEnd(); ++it) {
      const ESDProductInfo& product = **it;
      Json::Value object = ProductObject(product);
      object["productIndex"] = StringUtils::IntToUTF8(product.productIndex);
      details[product.sapCode + "-" + product.platform + "-" + product.codexVersion] = object;
    }
  }
  Json::Value root(Json::objectValue);
  root["productDetails"] = details;
  root["installLanguages"] =
      metaData_ != nullptr ? StringUtils::CombineStrings(metaData_->supportedLanguages, ",")
                           : "";
  root["defaultLanguage"] = config_ != nullptr ? config_->getProductInstallLanguage() : "";
  root["defaultInstallLocation"] = defaultInstallLocation();
  showScreen("showSuiteOptionsScreen", WriteCompactJson(root), PageState::kAsking);
}

void ViewMediatorUI::showSuiteInstallFinishScreen() {
  Json::Value details(Json::objectValue);
  if (metaData_ != nullptr) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (auto it = metaData_->productsBegin(); it != metaData_->productsEnd(); ++it) {
      const ESDProductInfo& product = **it;
      if (product.isSelected != "true") continue;
      Json::Value object = ProductObject(product);
      // A product that nothing can start gets no Launch button.
      object["shouldHideProductLaunch"] =
          CanBeLaunched(product) ? product.hideProductLaunch : std::string("true");
      const ViewErrorState& state = product.errorState;
      if (state.on) {
        object["isError"] = "true";
        object["errorType"] = state.errorType;
        object["errorParam"] = state.errorParam;
        object["appendParamsAtEnd"] = state.appendParamsAtEnd;
        object["moreInfoLink"] = state.moreInfoLink;
        object["errorCode"] = state.errorCode;
        object["showRetry"] = Flag(state.buttonKind == velna::ui::kButtonRetry);
        object["showContinue"] = Flag(state.buttonKind == velna::ui::kButtonContinue);
        object["showLearnMoreButton"] = Flag(state.buttonKind == velna::ui::kButtonLearnMore);
        object["isRetryable"] = Flag(state.offersRetryOrContinue);
      }
      details[StringUtils::IntToUTF8(product.productIndex)] = object;
    }
  }
  Json::Value root(Json::objectValue);
  root["productDetails"] = details;
  quitConfirmationShown_ = false;
  enterPageState(PageState::kFinished);
  sendMessageToView("showSuiteInstallFinishScreen", WriteCompactJson(root));
}

void ViewMediatorUI::showFinishScreen(const std::string& name) {
  std::string data;
  NXBSUtils::createMessageData(data, "shouldHideProductLaunch",
                               Flag(config_ != nullptr && config_->isHideProductLaunch()));
  showScreen(name, data, PageState::kFinished);
}

bool ViewMediatorUI::readUpdateInfo(const std::string& messageData) {
  VORERaruz::XMLParser parser;
  std::string description;
  if (!messageData.empty() && parser.initWithXMLString(messageData)) {
    if (!parser.stringValueForXQuery("/DriverInfo/ProductInfo/Description", description))
      description.clear();
    std::vector<std::string> dependencies;
    if (parser.stringValueListForXQuery(
            "/DriverInfo/ProductInfo/Dependencies/Dependency/Description", dependencies,
            nullptr)) {
      for (const std::string& text : dependencies) {
        if (!text.empty()) description += "#@##@#" + text;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    gatewayText_ = description;
    updateEsdFolder_ = XmlValue(messageData, "/DriverInfo/ProductInfo/EsdDirectory");
  }
  // An update without a usable version keeps the installed one.
  return takeUpdateCodexVersion(messageData);
}

void ViewMediatorUI::showUpdateAvailableScreen(const std::string& messageData) {
  if (!readUpdateInfo(messageData)) {
    UtilLog(40, kComponent, "The update names no usable version; keeping the installed one");
    setErrorExitCode(1);
    showErrorScreen({"CheckForUpdateFailed", velna::ui::kButtonNone, "", "",
                     "CheckForUpdateFailedTitle", "", "", velna::ui::kErrorSourceProduct,
                     false});
    return;
  }
  const std::string version = metaData_->currentProduct->codexVersion;
  std::string data;
  NXBSUtils::createMessageData(data, "updatedCodexVersion", version);
  sendMessageToView("updateCodexVersion", data);
  if (config_ == nullptr || !config_->isSkipUpdateInfo()) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      text = gatewayText_;
    }
    NXBSUtils::createMessageData(data, "updateDescriptionHTML", text);
    enterPageState(PageState::kAsking);
    sendMessageToView("showUpdateAvailableScreen", data);
  }
  showMainView();
}

void ViewMediatorUI::updateProgress(const std::string& messageData) {
  const std::string progress = XmlValue(messageData, "/messageData/progress");
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastProgress_ = progress;
  }
  sendMessageToView("updateProgress", messageData);
  // The strip keeps each value (0 hides it) until the next one, also under
  // an error or a finish screen. It changes once the page has run the
  // message, with the page's own change of screen, never before it.
  const int value = StringUtils::NativeStringToInt(progress);
  const unsigned long long shown = value > 0 ? static_cast<unsigned long long>(value) : 0;
  std::shared_ptr<VORERaruz::UIUtils::OSBarProgressControl> strip = dockProgress_;
  auto change = [strip, shown] { strip->setProgress(shown); };
  if (!mainHtmlView_.afterPageMessages(change)) change();
}

void ViewMediatorUI::quit() {
  // A confirmed cancel that came too late to stop the work ends as the work
  // did: done (0), or failed after the cancel (that failure's code).
  if (cancelledByUser_ && !endWithFailureAfterCancel()) settleCancelledExitCode();
  // Cancelled because the window lost its page: a failure of the run.
  if (pageLost_ && getExitCode() == kExitCodeCancelled) {
    UtilLog(40, kComponent, "The run ends with exit code 1: the window could not show it");
    setErrorExitCode(1);
  }
  quitAllowed_ = true;
  enterPageState(PageState::kEnding);
  sendMessageToView("showQuittingScreen", "");
  if (analyticsManager_ == nullptr) {
    application_->terminate();
    return;
  }
  if (endAsked_ || cancelledByUser_) {
    // The window ends because the user (or a signal) asked: the events get
    // the short drain, and the window is gone within a second or two.
    analyticsManager_->shutDown(AnalyticsManager::kStoppedRunDrain);
    application_->terminate();
    return;
  }
  // The run ended by itself: its quitting screen stays while the queued
  // events are posted, within the bound a silent run has, and the window
  // ends once they are.
  UtilLog(30, kComponent, "The quitting screen shows while the run's events are posted");
  AnalyticsManager* analytics = analyticsManager_;
  std::weak_ptr<ViewMediatorUI*> alive = alive_;
  try {
    drainThread_ = std::thread([analytics, alive] {
      analytics->shutDown(AnalyticsManager::kShutDownDrain);
      VORERaruz::MainThread::Post([alive] {
        const std::shared_ptr<ViewMediatorUI*> self = alive.lock();
        if (!self || !*self || (*self)->applicationEnded_) return;
        UtilLog(30, kComponent, "The run's events are posted: the window ends");
        (*self)->application_->terminate();
      });
    });
  } catch (const std::system_error&) {
    // No thread to post them from: they are posted here, the window waiting.
    analytics->shutDown(AnalyticsManager::kShutDownDrain);
    application_->terminate();
  }
}
