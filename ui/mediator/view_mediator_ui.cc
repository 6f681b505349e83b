#include "ui/mediator/view_mediator_ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "foundation/files/file_utils.h"
#include "foundation/logging/log_masking.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/native_library.h"
#include "startup/config/config_xml.h"
#include "startup/config/json_helpers.h"
#include "startup/platform/main_thread.h"
#include "startup/platform/startup_platform.h"
#include "startup/products/esd_meta_data.h"
#include "startup/utils/nxbs_utils.h"
#include "ui/mediator/view_page_data.h"

using VORERaruz::FileUtils;
using VORERaruz::UtilLog;

namespace {

constexpr const char* kComponent = "ViewMediatorUI";
// Why a run ends that its window could no longer show (when the dictionary
// has no text for it).
constexpr const char* kPageLostTextKey = "WindowLostText";
constexpr const char* kPageLostText =
    "The installer has stopped because its window could no longer show its page. Run the "
    "installer again.";
constexpr const char* kFallbackLocale = "en_US";
constexpr const char* kDictionaryFolder = "Dictionary";
constexpr const char* kTesterLibraryName = "HTMLViewTester.dylib";
constexpr int kModeUninstall = 1;
constexpr int kModeUpdate = 2;
constexpr int kModeSuite = 4;
constexpr int kModePackageDownload = 6;

const char* Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

ViewMediatorUI::ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                               AnalyticsManager* analyticsManager, ESDMetaData* metaData,
                               std::unique_ptr<UIApplication> application,
                               std::unique_ptr<ViewMediatorDesktop> desktop)
    : ViewMediatorBase(gateway, config, mode, analyticsManager, metaData),
      application_(std::move(application)),
      desktop_(desktop ? std::move(desktop) : MakeDefaultViewMediatorDesktop()) {
  if (!application_) throw std::invalid_argument("ViewMediatorUI needs an application");
  isHighDpi_ = desktop_->screenScaleFactor() > 1.0;
  closeButtonLocked_ = mode == kModeUninstall;
  loadTesterLibrary();
}

void ViewMediatorUI::loadTesterLibrary() {
  std::string path;
  if (!FileUtils::GetDirectoryPath(FileUtils::kVelnaCommonFolder, path)) return;
  (void)FileUtils::AppendPath(path, kTesterLibraryName);
  // Loaded only when nobody but root or this user could have put it there.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_uid != 0 && info.st_uid != geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH))) {
    return;
  }
  // Never unloaded: the library keeps its state and a main-loop timer for
  // the life of the process.
  static VORERaruz::NativeLibrary& library = *new VORERaruz::NativeLibrary;
  if (!library.isLoaded() && !library.loadLibraryWithPath(path)) return;
  UtilLog(10, kComponent, "Successfully loaded HTMLViewTester.");
  using InitializeFunction = void (*)(int argc, char** argv);
  auto initialize =
      reinterpret_cast<InitializeFunction>(library.getMethodHandle("initializeTester"));
  registerHTMLView_ =
      reinterpret_cast<RegisterHtmlViewFunction>(library.getMethodHandle("registerHTMLView"));
  if (initialize != nullptr && config_ != nullptr) {
    int argc = 0;
    char** argv = nullptr;
    config_->getCommandLineArgs(argc, argv);
    // The library gets no secret: a proxy password given on the command
    // line reaches it masked, as in the log. The copy lives as long as this
    // mediator.
    testerArguments_ = TesterArguments(argc, argv);
    testerArgv_.clear();
    for (std::string& argument : testerArguments_) testerArgv_.push_back(argument.data());
    testerArgv_.push_back(nullptr);
    initialize(static_cast<int>(testerArguments_.size()), testerArgv_.data());
  }
}

std::vector<std::string> ViewMediatorUI::TesterArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    std::string masked;
    zizi::MaskCredentials(argv[i], zizi::MaskedElementNames(), masked);
    arguments.push_back(std::move(masked));
  }
  return arguments;
}

void ViewMediatorUI::registerWithTester(const char* name, VORERaruz::UIUtils::HtmlView& view) {
  if (registerHTMLView_ != nullptr) registerHTMLView_(name, &view);
}

ViewMediatorUI::~ViewMediatorUI() {
  *alive_ = nullptr;
  if (drainThread_.joinable()) drainThread_.join();
  if (!deleteResourcesDirectoryInTemp()) {
    UtilLog(50, kComponent, "Failed to delete resources directory in temp.");
  }
}

void ViewMediatorUI::run() {
  // Until the window's loop runs, a failure is one of the installer's own
  // files (its pages, its dictionary): the user hears it as a damaged
  // installer.
  bool windowRan = false;
  try {
    prepareResources();
    loadLocalizationDictionary();
    if (!setASFFolderPermissions()) {
      UtilLog(40, kComponent,
              "Failed to set access permissions for some files/directories in ASF");
    }
    application_->initViewMediator(this);
    windowRan = true;
    const bool started = application_->run();
    applicationEnded_ = true;
    // The window may have been closed while the events were posted: they
    // have their bound all the same.
    if (drainThread_.joinable()) drainThread_.join();
    if (!started) throw std::runtime_error("the application did not start");
    // Ended before the page was ready and without the workflow's "quit" (the
    // user quit at once): the run did not finish.
    if (!quitAllowed_ && !uiLoaded_) {
      UtilLog(40, kComponent, "The window was closed before the installer's page was ready");
      setErrorExitCode(1);
    }
    // The window is gone because it could not show its page: the user hears
    // why the run failed before it ends.
    if (pageLost_ && getExitCode() != 0) {
      std::string text = getLocalizedString(kPageLostTextKey);
      if (text.empty()) text = kPageLostText;
      application_->showErrorDialog(text);
    }
  } catch (...) {
    applicationEnded_ = true;
    UtilLog(50, kComponent, "Failed to load UI");
    // A run that never showed its window has not succeeded.
    setErrorExitCode(1);
    if (!windowRan) {
      application_->showErrorDialog(NXBSUtilsMac::kDamagedInstallerMessage);
    }
  }
  uiLoaded_ = false;
}

void ViewMediatorUI::prepareResources() {
  copyApplicationResources();
  velna::ui::AddPageResources(getResourcesDirectoryInTemp(), isHighDpi_,
                              mutableResourcePathMap());
  copySharedResources();
}

void ViewMediatorUI::loadLocalizationDictionary() {
  std::string locale = config_ != nullptr ? config_->getAppLocale() : kFallbackLocale;
  std::string folder = getResourcesDirectoryInTemp();
  (void)FileUtils::AppendPath(folder, kDictionaryFolder);
  std::string path = folder;
  // The locale comes from the command line: it names a file only when it is
  // a plain locale name.
  const bool valid = velna::ui::IsValidLocaleName(locale);
  if (valid) (void)FileUtils::AppendPath(path, locale + ".json");
  if (!valid || !FileUtils::PathExists(path)) {
    UtilLog(10, kComponent, "Dictionary for %s locale doesn't exist. Using en_US as fallback.",
            locale.c_str());
    if (config_ != nullptr) config_->setAppLocale(kFallbackLocale);
    path = folder;
    (void)FileUtils::AppendPath(path, std::string(kFallbackLocale) + ".json");
  }
  if (!velna::ui::LoadDictionaryFile(path, localizationStringMap_)) {
    UtilLog(40, kComponent, "Failed to parse locale string file at: %s", path.c_str());
    throw std::runtime_error("Failed to parse locale string file");
  }
}

std::string ViewMediatorUI::getResourcePath(const std::string& key) const {
  const Json::Value& value = resourcePathMap()[key];
  return value.isString() ? value.asString() : "";
}

std::string ViewMediatorUI::getLocalizedString(const std::string& key) const {
  return velna::ui::LocalizedString(localizationStringMap_, key);
}

std::string ViewMediatorUI::getWindowTitle() const {
  const std::string name = metaData_ != nullptr ? metaData_->name : "";
  const char* key = mode_ == kModePackageDownload ? "WindowTitlePackageDownloader"
                    : mode_ == kModeUpdate        ? "WindowTitleUpdater"
                    : mode_ == kModeUninstall     ? "WindowTitleUninstaller"
                                                  : "WindowTitle";
  return velna::ui::FormatWindowTitle(getLocalizedString(key), name);
}

std::string ViewMediatorUI::getContentURL() const {
  const std::string locale = config_ != nullptr ? config_->getAppLocale() : "";
  const std::string name = metaData_ != nullptr ? metaData_->name : "";
  if (mode_ == kModePackageDownload) {
    return velna::ui::BuildContentURL(
        getResourcePath("contenthtml"),
        {{"locale", locale}, {"isHighDpi", Flag(isHighDpi_)}, {"packageName", name}});
  }
  const ESDProductInfo* product = pageProduct();
  return velna::ui::BuildContentURL(
      getResourcePath("contenthtml"),
      {{"sapCode", product != nullptr ? product->sapCode : ""},
       {"locale", locale},
       {"isHighDpi", Flag(isHighDpi_)},
       {"hideVersion", Flag(config_ != nullptr && config_->isHideVersion())},
       {"productName", name},
       {"productVersion", metaData_ != nullptr ? metaData_->version : ""},
       {"carouselType", config_ != nullptr ? config_->getCarouselType() : ""}});
}

void ViewMediatorUI::onApplicationDidFinishLaunching() {
  // The window carries its title from the start; it shows once its page is
  // ready (onPageReady).
  if (UIWindow* window = application_->window(); window != nullptr) {
    window->setTitle(getWindowTitle());
  }
  VORERaruz::UIUtils::HtmlViewInitData main;
  main.parentViewPtr = application_->mainView();
  main.initUrl = getResourcePath("mainhtml");
  main.showOnInit = true;
  main.callbackContext = this;
  main.messageCallbackFnPtr = &ViewMediatorUI::OnMainViewMessage;
  main.loadCompleteCallbackFnPtr = &ViewMediatorUI::OnMainViewLoadComplete;
  main.loadErrorCallbackFnPtr = &ViewMediatorUI::OnMainViewLoadError;
  main.loadWarningCallbackFnPtr = &ViewMediatorUI::OnMainViewLoadWarning;
  main.processEndedCallbackFnPtr = &ViewMediatorUI::OnMainViewProcessEnded;
  if (!mainHtmlView_.createHtmlView(main)) {
    UtilLog(50, kComponent, "Failed to create the main html view");
    // Without its view the window has nothing to show: the run ends as a
    // window that could not start.
    if (!quitAllowed_.exchange(true)) {
      setErrorExitCode(1);
      application_->terminate();
    }
    return;
  }
  // The sign-in pages load later, into a view that stays hidden until then.
  if (!zulHtmlView_.createHtmlView(zulViewInitData())) {
    UtilLog(50, kComponent, "Failed to create the zul html view");
  }
  registerWithTester("main", mainHtmlView_);
  registerWithTester("zul", zulHtmlView_);
}

void ViewMediatorUI::onZulType3WindowClosed() {
  if (zulType3ViewError_) {
    sendSignInResult("signInError", "errorType", "networkError");
  } else {
    sendToWorkflow("retryClicked");
  }
  hideZulType3Window();
  zulType3ClosedByUser_ = true;
}

bool ViewMediatorUI::OnMainViewMessage(const char* message, const char* data, void* context) {
  static_cast<ViewMediatorUI*>(context)->handleMessageFromView(
      message != nullptr ? message : "", data != nullptr ? data : "");
  return true;
}

bool ViewMediatorUI::OnMainViewLoadComplete(const char* /*url*/, void* context) {
  static_cast<ViewMediatorUI*>(context)->onMainViewLoadComplete();
  return true;
}

// The page says it is ready before its load completes. One that never says
// so still gets its window, so that the user can close it (and the run
// ends as failed).
void ViewMediatorUI::onMainViewLoadComplete() {
  if (uiLoaded_ || quitAllowed_ || windowShown_.exchange(true)) return;
  UtilLog(40, kComponent, "The installer's page loaded without saying that it is ready");
  application_->bringToFront();
}

bool ViewMediatorUI::OnMainViewLoadError(int32_t type, const char* url, int32_t code,
                                         void* context) {
  static_cast<ViewMediatorUI*>(context)->onMainViewLoadError(type, url != nullptr ? url : "",
                                                             code);
  return true;
}

bool ViewMediatorUI::OnMainViewLoadWarning(int32_t type, const char* mainUrl,
                                           const char* errorUrl, int32_t code, void* context) {
  static_cast<ViewMediatorUI*>(context)->onMainViewLoadWarning(
      type, mainUrl != nullptr ? mainUrl : "", errorUrl != nullptr ? errorUrl : "", code);
  return true;
}

bool ViewMediatorUI::OnMainViewProcessEnded(int32_t reason, void* context) {
  static_cast<ViewMediatorUI*>(context)->onMainViewProcessEnded(reason);
  return true;
}

void ViewMediatorUI::onMainViewProcessEnded(int reason) {
  if (applicationEnded_ || quitAllowed_) return;
  if (!uiLoaded_) {
    // The page never became ready: as a page that could not be loaded.
    onMainViewLoadError(VORERaruz::UIUtils::kLoadFailureOther, getResourcePath("mainhtml"),
                        VORERaruz::UIUtils::kLoadErrorGeneric);
    return;
  }
  // Whatever the page asked is gone with it: the window may be closed again.
  quitConfirmationShown_ = false;
  if (zulViewPendingAfterQuitConfirmation_.exchange(false)) {
    (void)zulHtmlView_.showView();
    (void)mainHtmlView_.hideView();
    currentView_ = kZulView;
  }
  if (pageState_ == PageState::kEnding) {
    UtilLog(30, kComponent, "The page's process ended (reason %d) while the run ends", reason);
    return;
  }
  if (pageProcessEnds_.fetch_add(1) == 0) {
    UtilLog(40, kComponent,
            "The page's process ended (reason %d): the page is loaded again and shows its "
            "screen again",
            reason);
    pageLoadingAgain_ = true;
    updateCloseButton();
    if (mainHtmlView_.setUrl(getResourcePath("mainhtml"))) return;
    UtilLog(50, kComponent, "The page could not be loaded again: the run ends");
  } else {
    UtilLog(50, kComponent,
            "The page's process ended again (reason %d): the window cannot show the run any "
            "more, and the run ends",
            reason);
  }
  losePage();
}

void ViewMediatorUI::losePage() {
  pageLost_ = true;
  endWithoutQuestion("The window cannot show its page; the run is cancelled");
}

void ViewMediatorUI::restorePage() {
  std::vector<velna::ui::PageJournal::Message> messages;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    messages = pageJournal_.replay();
  }
  UtilLog(30, kComponent, "The page is back; it shows its screen again");
  for (const auto& [name, data] : messages) (void)mainHtmlView_.sendMessageToView(name, data);
  updateCloseButton();
}

void ViewMediatorUI::sendInitializeMessage() {
  Json::Value object(Json::objectValue);
  object["entityName"] = metaData_ != nullptr ? metaData_->name : "";
  object["platform"] = "mac";
  object["contentURL"] = getContentURL();
  // Objects even before anything was loaded: the page reads members of them.
  const Json::Value empty(Json::objectValue);
  object["resourcePathMap"] = resourcePathMap().isObject() ? resourcePathMap() : empty;
  object["localizationStringMap"] =
      localizationStringMap_.isObject() ? localizationStringMap_ : empty;
  object["isUninstall"] = Flag(mode_ == kModeUninstall);
  object["isUpdate"] = Flag(mode_ == kModeUpdate);
  object["isVoxrPackageDownloading"] = Flag(mode_ == kModePackageDownload);
  std::string application;
  if (mode_ == kModePackageDownload) {
    if (metaData_ != nullptr && metaData_->packageInfo) {
      application = metaData_->packageInfo->packageName;
    }
  } else if (const ESDProductInfo* product = pageProduct(); product != nullptr) {
    application = product->name;
  } else if (mode_ == kModeSuite && metaData_ != nullptr) {
    application = metaData_->name;
  }
  object["applicationName"] = application;
  object["isHighDpi"] = Flag(isHighDpi_);
  object["isNonQV"] = Flag(metaData_ != nullptr && metaData_->isNonQVProduct());
  sendMessageToView("initialize", WriteCompactJson(object));
}

void ViewMediatorUI::onPageReady() {
  if (UIWindow* window = application_->window(); window != nullptr) {
    window->setTitle(getWindowTitle());
  }
  application_->localizeMenu(
      [this](const std::string& key) { return getLocalizedString(key); });
  windowShown_ = true;
  application_->bringToFront();
  onUILoaded();
}

void ViewMediatorUI::onUILoaded() {
  // Set before the workflow hears of it: its answer may come back at once.
  if (!uiLoaded_.exchange(true)) {
    UtilLog(30, kComponent, "UI loaded");
    sendToWorkflow("UILoaded");
  }
  updateCloseButton();
}

void ViewMediatorUI::onMainViewLoadError(int type, const std::string& url, int code) {
  UtilLog(50, kComponent, "Error in main html type: %d url: %s code: %d", type,
          velna::ui::MaskSecretsForLog(url).c_str(), code);
  sendToWorkflow("uiLoadError");
  // The page loaded again after its process ended did not come back: the
  // window cannot show the run.
  if (uiLoaded_ && pageLoadingAgain_.exchange(false)) {
    UtilLog(50, kComponent, "The page could not be loaded again: the run ends");
    losePage();
    return;
  }
  // The workflow does not act on "uiLoadError": without its main page the
  // window has nothing to show, so the user is told and the run ends as
  // failed (once, however many failures the page reports).
  if (!uiLoaded_ && !quitAllowed_.exchange(true)) {
    setErrorExitCode(1);
    application_->showErrorDialog(NXBSUtilsMac::kDamagedInstallerMessage);
    application_->terminate();
  }
}

void ViewMediatorUI::onMainViewLoadWarning(int type, const std::string& mainUrl,
                                           const std::string& errorUrl, int code) {
  UtilLog(40, kComponent, "Warning in main html type: %d mainUrl: %s errorUrl: %s code:%d",
          type, velna::ui::MaskSecretsForLog(mainUrl).c_str(),
          velna::ui::MaskSecretsForLog(errorUrl).c_str(), code);
}

void ViewMediatorUI::sendMessageToView(const std::string& message, const std::string& data) {
  std::string converted = data;
  NXBSUtils::convertMessageDataToJSON(converted);
  UtilLog(20, kComponent, "Send message to view. Message: '%s' MessageData: '%s'",
          message.c_str(), velna::ui::MaskSecretsForLog(converted).c_str());
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pageJournal_.record(message, converted);
  }
  (void)mainHtmlView_.sendMessageToView(message, converted);
}

void ViewMediatorUI::sendToWorkflow(const std::string& name, const std::string& messageData) {
  sendMessageToGateway(1, name, messageData);
}

void ViewMediatorUI::showMainView() {
  (void)zulHtmlView_.hideView();
  (void)mainHtmlView_.showView();
  if (currentView_ == kZulType3View) hideZulType3Window();
  currentView_ = kMainView;
}

void ViewMediatorUI::showOnlyMainView() {
  (void)zulHtmlView_.hideView();
  (void)mainHtmlView_.showView();
  currentView_ = kMainView;
}

void ViewMediatorUI::hideZulType3Window() {
  UIApplication* application = application_.get();
  VORERaruz::MainThread::Post([application] { application->hideZulType3Window(); });
}

const ESDProductInfo* ViewMediatorUI::pageProduct() const {
  if (metaData_ == nullptr || mode_ == kModeSuite) return nullptr;
  return metaData_->currentProduct;
}

bool ViewMediatorUI::quitAllowedHere() const {
  const PageState state = pageState_;
  // While the page is loaded again, closing ends the run without asking.
  if (pageLoadingAgain_) return state != PageState::kEnding;
  return !quitConfirmationShown_ && state != PageState::kEnding &&
         !(state == PageState::kWorking && closeButtonLocked_);
}

void ViewMediatorUI::enterPageState(PageState state) {
  pageState_ = state;
  // The strip stands for the progress the page shows: it goes with it.
  if (state != PageState::kWorking) dockProgress_.setProgress(0);
  updateCloseButton();
  // A signal that waited for the work to finish cancels now.
  if (state == PageState::kAsking || state == PageState::kFinished) {
    if (const int signal = pendingSignal_.exchange(0); signal != 0) cancelForSignal(signal);
  }
  // A window closed while the removal ran closes with its finish screen; an
  // error screen in between is the user's to see, and the request goes.
  if (state == PageState::kAsking) closeWhenRemovalEnds_ = false;
  if (state == PageState::kFinished && closeWhenRemovalEnds_.exchange(false)) {
    UtilLog(30, kComponent, "The removal has finished: the window closes as the user asked");
    endAsked_ = true;
    enterPageState(PageState::kEnding);
    sendToWorkflow("cancelClicked");
  }
}

void ViewMediatorUI::updateCloseButton() {
  VORERaruz::UIUtils::UpdateWindowCloseButton(application_->window(), quitAllowedHere());
}

std::string ViewMediatorUI::lastProgress() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return lastProgress_;
}

ViewErrorState ViewMediatorUI::viewErrorState() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return viewErrorState_;
}

ViewPathErrorState ViewMediatorUI::viewPathErrorState() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return viewPathErrorState_;
}
