#pragma once

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "startup/products/view_error_state.h"
#include "ui/app/ui_application.h"
#include "ui/mediator/view_error_tables.h"
#include "ui/mediator/view_mediator_base.h"
#include "ui/mediator/view_mediator_desktop.h"
#include "ui/mediator/view_page_data.h"
#include "ui/progress/os_bar_progress_control.h"
#include "ui/webview/html_view.h"

class ESDProductInfo;

// The last path alert shown (the install location or the disk), kept so
// that it can be shown again after a warning or a declined quit.
struct ViewPathErrorState {
  bool on = false;
  bool skipAllowed = false;
  std::string errorCode;
  std::string alertTitle;
  std::string alertText;
  std::string leftBtnText;
  std::string rightBtnText;
  std::string errorParam;
  std::string moreInfoLink;
  std::string showAlertIcon;
  std::string installLocation;
  int errorParamType = 0;
};

// The view mediator of a run with a window: the installer's HTML screens in
// web views of the application window. Page messages go to the workflow
// (handleMessageFromView), workflow messages become page messages and
// screens (handleMessageFromGateway), errors become error pages and alerts
// chosen by the tables of view_error_tables.h.
//
// Whatever comes from the network or another process (product names, error
// details, process lists, update descriptions) reaches the page as JSON data,
// never as markup. Page messages are logged with their secrets masked.
//
// The window comes from the UIApplication the caller gives (GTK in the
// product), the web views are HtmlView objects, the progress strip an OSBarProgressControl,
// and the folder chooser and the opening of addresses and files a
// ViewMediatorDesktop; tests hand in their own application and desktop and
// record the views.
//
// Threads: construction, run(), the page's messages and the sign-in views'
// load events are on the main thread; handleMessageFromGateway runs on the thread that posts
// the workflow's message and returns when the page message is queued. Flags are atomic; the
// error states, the last progress and the proxy credentials are guarded by one mutex that is
// never held across a call out of the class.
class ViewMediatorUI : public ViewMediatorBase, public UIApplicationClient {
 public:
  static constexpr int kMainView = 0;
  static constexpr int kZulView = 1;
  static constexpr int kZulType3View = 2;

  // What the page's screen stands for, as far as quitting goes:
  //   kWorking   the workflow works and the page waits for it (connecting,
  //              progress, any answer given and not yet followed): quitting
  //              asks first, unless an uninstall runs, which cannot stop;
  //   kAsking    a screen asks the user (options, consent, errors, alerts):
  //              quitting asks first, or cancels at once on an error page that
  //              offers nothing to go on with;
  //   kFinished  the work is done (finish screens, no update): quitting is the
  //              screen's Close;
  //   kEnding    the run is ending (launching, quitting, cancel confirmed):
  //              nothing to quit.
  // The close button, the Quit command and signals follow it.
  enum class PageState { kWorking, kAsking, kFinished, kEnding };

  // The command line as the test library gets it: credentials (the proxy
  // password, user names) masked as in the log.
  static std::vector<std::string> TesterArguments(int argc, char** argv);

  // `application` is the window's toolkit (the product passes
  // MakeGtkUIApplication()); a null `desktop` takes the session's.
  ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                 AnalyticsManager* analyticsManager, ESDMetaData* metaData,
                 std::unique_ptr<UIApplication> application,
                 std::unique_ptr<ViewMediatorDesktop> desktop = nullptr);
  // Removes the shared resources directory.
  ~ViewMediatorUI() override;

  // Prepares the resources and the dictionary, then runs the application
  // until it ends. Returns with the UI unloaded; failures are logged ("Failed
  // to load UI") and end the run with exit code 1.
  void run() override;
  void handleMessageFromGateway(const std::string& name,
                                const std::string& messageData) override;

  // ---- UIApplicationClient (main thread) ----
  // The window exists: makes the main and sign-in views.
  void onApplicationDidFinishLaunching() override;
  // True once the workflow has sent "quit", and before the page is ready
  // (there is no page yet to ask the user on).
  bool canQuitNow() override { return quitAllowed_.load() || !uiLoaded_.load(); }
  // The window's close button or the quit command.
  void handleQuitRequest() override;
  // SIGTERM, SIGINT or SIGHUP (any thread): on the main thread, the run is
  // cancelled as a confirmed cancel does, without a question; on a finish
  // screen it is the screen's Close; before the page is ready the window
  // closes at once. While work that cannot stop runs (an uninstall), the
  // cancel waits for the next screen. Nothing happens once the run ends.
  void cancelForSignal(int signal) override;
  // The user closed the sign-in window: the workflow hears of it.
  void onZulType3WindowClosed() override;
  // A message of the main page (its bridge callback).
  void handleMessageFromView(const std::string& message, const std::string& data);
  // A load failure of the main page.
  void onMainViewLoadError(int type, const std::string& url, int code);
  void onMainViewLoadWarning(int type, const std::string& mainUrl, const std::string& errorUrl,
                             int code);
  void onMainViewLoadComplete();
  // The process of the main page ended (a crash, a kill): the first time the
  // page is loaded again and brought back to its screen; after that the
  // window can no longer show the run, which ends (cancelled, exit code 1
  // unless an error's code is the run's or the work was done). Until the
  // page is back, closing the window ends the run without a question.
  void onMainViewProcessEnded(int reason);

  // ---- resources and texts ----
  // Copies the resources and fills the resource map (run() step 1).
  void prepareResources();
  // Reads the dictionary of the configured locale, falling back to en_US;
  // throws std::runtime_error when the dictionary cannot be read.
  void loadLocalizationDictionary();
  std::string getResourcePath(const std::string& key) const;
  std::string getLocalizedString(const std::string& key) const;
  std::string getWindowTitle() const;
  std::string getContentURL() const;

  // ---- page messages ----
  // Converts messageData to JSON and queues it for the main page.
  void sendMessageToView(const std::string& message, const std::string& data);

  // ---- errors (shown by the tables and by the page messages) ----
  void showErrorScreen(const velna::ui::ErrorPageRequest& request);
  void showAlertScreen(const velna::ui::AlertRequest& request);
  void restoreErrorScreen();
  void showProxyAlert();
  void showNoNetworkScreen();

  // ---- what tests and the application layer read ----
  bool isUILoaded() const { return uiLoaded_.load(); }
  PageState pageState() const { return pageState_.load(); }
  // True when the user may ask to quit now (the close button is enabled).
  bool quitAllowedHere() const;
  int currentView() const { return currentView_.load(); }
  bool isHighDpi() const { return isHighDpi_; }
  std::string lastProgress() const;
  ViewErrorState viewErrorState() const;
  ViewPathErrorState viewPathErrorState() const;
  const Json::Value& localizationStringMap() const { return localizationStringMap_; }

 private:
  // Page messages.
  void sendInitializeMessage();
  void onPageReady();
  void onUILoaded();
  // The quit question; `backdrop`, when given, is a picture that the page
  // shows behind it (the sign-in page).
  void showQuitConfirmation(const std::string& backdrop = "");
  // A picture of the sign-in page in the resources folder; "" when none
  // could be taken.
  std::string signInPicture();
  void onLoadFileBrowser(const std::string& defaultPath);
  void onLocationChange(const std::string& path);
  bool browseForFolder(std::string& path, std::string& errorCode);
  bool showInstallLocationError(const std::string& errorCode);
  // The page's warning dialog.
  void showWarningAlert(const std::string& titleKey, const std::string& messageKey);
  void openWebAddress(const std::string& url, bool tracking);
  void openDownloadedFile(const std::string& path);
  void sendCancelAfterQuit();
  // The run is cancelled as Yes to the quit question does; `why` is logged.
  void cancelConfirmed(const char* why = "The user cancelled the run");
  // What a termination signal does, on the main thread.
  void onTerminationSignal(int signal);
  // The run ends as asked without a question (a signal, a close while the
  // page cannot ask): a question on screen is answered, a finish screen is
  // closed, anything else is cancelled as after Yes.
  void endWithoutQuestion(const char* why);
  // The window cannot show its page any more: the run ends as cancelled.
  void losePage();
  // The page that was loaded again is ready: it is brought back to the
  // screen it showed.
  void restorePage();
  void clearProductErrorState();

  // Workflow messages and screens.
  // The product the page is about before the workflow names one: the
  // current product, except in a suite (the page is about the suite until
  // the progress names a product).
  const ESDProductInfo* pageProduct() const;
  // Where a product goes when the user keeps the default location.
  std::string defaultInstallLocation() const;
  void setProxyCredentials(const std::string& messageData);
  void showZulScreen(const std::string& messageData);
  void showSpinnerScreen();
  // Shows screen `name` of the main view with `data`, standing for `state`.
  void showScreen(const std::string& name, const std::string& data, PageState state);
  void showMainScreen();
  // True when the run's work takes its packages from the installer's media
  // (see velna::ui::HoldsProductPackage): the product's, the update's, or
  // every selected product of a suite.
  bool workFromMedia() const;
  void showDownloadOptionScreen();
  void showInstallOptionScreen();
  void showSuiteOptionsScreen();
  void showSuiteInstallFinishScreen();
  void showFinishScreen(const std::string& name);
  void showUpdateAvailableScreen(const std::string& messageData);
  void updateProgress(const std::string& messageData);
  void quit();
  // Takes the update's description and version; false when it names no
  // new version (the installed one is kept).
  bool readUpdateInfo(const std::string& messageData);

  // Sign-in views.
  // "https://<installer pages host>/": every redirect of the sign-in starts
  // with it.
  std::string signInRedirectBase() const;
  VORERaruz::UIUtils::HtmlViewInitData zulViewInitData();
  // A page of the sign-in view finished loading; `from` is what led to it
  // (HtmlLoadCompleteFromCallback).
  void handleLoadComplete(const std::string& url, const std::string& from);
  // Whether the identity service's page led to a page of the sign-in view:
  // `from`, or when the view was asked for the page, the address asked for,
  // lies on the identity service's origin (the sign-in address's).
  bool ledByTheIdentityService(const std::string& from) const;
  // Whether `url` lies on the identity service's origin.
  bool onTheIdentityService(const std::string& url) const;
  // Loads `url` into the sign-in view; a page that is not http or https is
  // refused instead, which ends the sign-in ("signInError"), and gives false.
  bool loadSignInPage(const std::string& url);
  // Loads the internal page of a delegation redirect into the sign-in view:
  // only a page of the identity service; any other ends the sign-in as a
  // refused page does, and gives false.
  bool loadDelegationPage(const std::string& url);
  // Ends the sign-in on a page the sign-in view does not take:
  // "signInError" ("networkError"), and the view's later loads are ignored.
  void refuseSignInPage();
  void onZulType3Requested(const std::string& url);
  void createZulType3View(const std::string& url);
  void handleZulType3LoadComplete(const std::string& url);
  void onSignInComplete(const std::string& url);
  void onZulViewLoadError(int32_t type, const std::string& url, int32_t code);
  void onZulType3ViewLoadError(int32_t type, const std::string& url, int32_t code);
  // The process of a sign-in page ended while the sign-in waits for it: the
  // first time its page is loaded again where the sign-in was; after that
  // the run ends as when the main page is lost.
  void onZulViewProcessEnded(int reason);
  void onZulType3ViewProcessEnded(int reason);
  // One of the two sign-in views, as the end of its process concerns it:
  // the names its log lines give it, its view, the last address asked for
  // in it (under stateMutex_), how often its process ended, and whether it
  // lies in the separate sign-in window (hidden when the run ends).
  struct SignInView {
    const char* whose;        // "The <whose>'s process ended"
    const char* loadedAgain;  // "<loadedAgain> is loaded again"
    const char* page;         // "The <page> could not be loaded again"
    VORERaruz::UIUtils::HtmlView& htmlView;
    const std::string& url;
    std::atomic<int>& processEnds;
    bool inItsOwnWindow;
  };
  // What both do; `inUse` says whether the view is the one the sign-in
  // shows (not in error, not closed, on screen).
  void onSignInProcessEnded(int reason, bool inUse, const SignInView& view);
  // Tells the workflow how the sign-in ended ("signInComplete" or
  // "signInError" with its one value); the sign-in pages are no longer
  // waited for.
  void sendSignInResult(const char* name, const char* key, const std::string& value);

  // Errors.
  void handleErrorMessage(const std::string& name, const std::string& messageData);
  void showErrorChoice(const velna::ui::ErrorScreen& screen);
  void showAlertFromState(const ViewPathErrorState& state, int errorSource);
  void sendErrorAnalytics(const std::string& errorCode, const std::string& errorParam,
                          int errorSource, bool retryable);
  // The code of the error message `name` becomes the run's; after a
  // confirmed cancel only the failure of work that went on past it counts,
  // at the run's end (noteErrorAfterCancel).
  void takeErrorExitCode(const std::string& name, const velna::ui::ErrorData& data,
                         bool productSkipped);
  // A screen that stands for the run's failure (no network, a proxy that
  // wants credentials, an expired package) makes its code the run's, as in
  // the silent run, unless a confirmed cancel already ended the run.
  void takeScreenExitCode(int code);

  // The optional test library of the test builds (HTMLViewTester.dylib in
  // folder 20), which gets the views by name, and the command line with its
  // credentials masked as in the log (testerArguments_).
  void loadTesterLibrary();
  void registerWithTester(const char* name, VORERaruz::UIUtils::HtmlView& view);

  // The toolkit.
  // The main-view switch of the workflow's screens: the main page in front
  // in the main window, and the main window itself in front of the sign-in
  // window when that window is up (currentView kZulType3View). Every
  // workflow screen of the main view goes through it before its page
  // message.
  void showMainView();
  // The main page in place of the zul view inside the main window, without
  // touching the windows: for the page's own steps within the main window
  // (the sign-in's spinner and final redirect, the quit confirmation over
  // the zul view), never for a screen of the workflow.
  void showOnlyMainView();
  // Moves the page to `state`: leaving kWorking hides the progress strip;
  // the close button follows.
  void enterPageState(PageState state);
  void updateCloseButton();
  void hideZulType3Window();
  void sendToWorkflow(const std::string& name, const std::string& messageData = "");

  // The bridge's callbacks of the main view (context: the mediator).
  static bool OnMainViewMessage(const char* message, const char* data, void* context);
  static bool OnMainViewLoadError(int32_t type, const char* url, int32_t code, void* context);
  static bool OnMainViewLoadComplete(const char* url, void* context);
  static bool OnMainViewLoadWarning(int32_t type, const char* mainUrl, const char* errorUrl,
                                    int32_t code, void* context);
  static bool OnMainViewProcessEnded(int32_t reason, void* context);

  using RegisterHtmlViewFunction = void (*)(const char* name,
                                            VORERaruz::UIUtils::HtmlView* view);
  RegisterHtmlViewFunction registerHTMLView_ = nullptr;
  std::vector<std::string> testerArguments_;
  std::vector<char*> testerArgv_;
  std::unique_ptr<UIApplication> application_;
  std::unique_ptr<ViewMediatorDesktop> desktop_;
  VORERaruz::UIUtils::HtmlView mainHtmlView_;
  VORERaruz::UIUtils::HtmlView zulHtmlView_;
  VORERaruz::UIUtils::HtmlView zulType3HtmlView_;
  // Shared with the strip changes that wait for the page (updateProgress).
  std::shared_ptr<VORERaruz::UIUtils::OSBarProgressControl> dockProgress_ =
      std::make_shared<VORERaruz::UIUtils::OSBarProgressControl>(100);
  std::atomic<int> currentView_{kMainView};
  std::atomic<PageState> pageState_{PageState::kWorking};
  bool isHighDpi_ = false;

  mutable std::mutex stateMutex_;
  std::string lastProgress_ = "0";
  ViewErrorState viewErrorState_;
  ViewPathErrorState viewPathErrorState_;
  std::string gatewayText_;
  // The media folder that the update's description names (its EsdDirectory).
  std::string updateEsdFolder_;
  std::string proxyUserName_;
  std::string proxyPassword_;
  // The last sign-in page asked for, in the sign-in view and in the
  // sign-in window: where a page whose process ended is loaded again.
  std::string signInPageUrl_;
  std::string signInWindowUrl_;
  // The origin of the sign-in address of the workflow ("showZULScreen"):
  // the identity service's pages.
  std::string signInServiceOrigin_;

  std::atomic<bool> zulViewError_{false};
  std::atomic<bool> zulType3ViewError_{false};
  std::atomic<bool> zulType3ClosedByUser_{false};
  std::atomic<bool> zulViewPendingAfterQuitConfirmation_{false};
  // A sign-in waits for its pages: from the workflow's "showZULScreen"
  // until the workflow hears how it ended.
  std::atomic<bool> signInWaiting_{false};
  // How often the process of the sign-in page and of the sign-in window
  // ended while the sign-in waited for them.
  std::atomic<int> signInProcessEnds_{0};
  std::atomic<int> signInWindowProcessEnds_{0};
  std::atomic<bool> uiLoaded_{false};
  std::atomic<bool> closeButtonLocked_{false};
  std::atomic<bool> finalErrorReported_{false};
  std::atomic<bool> quitAllowed_{false};
  std::atomic<bool> quitConfirmationShown_{false};
  // The main window has been shown (it shows once, when its page is ready).
  std::atomic<bool> windowShown_{false};
  // The user (or a signal) confirmed the cancel: the run ends as cancelled,
  // whatever its cancel brings about, unless the cancel stopped nothing
  // (the work done: 0) or work went on past it and failed (its code).
  std::atomic<bool> cancelledByUser_{false};
  // A signal that came while nothing could be stopped (0: none): it cancels
  // at the next screen.
  std::atomic<int> pendingSignal_{0};
  // The run's work has begun (its progress screen was shown), and takes its
  // packages from the media: what the quit question says.
  std::atomic<bool> workBegun_{false};
  std::atomic<bool> workFromMedia_{false};
  // The user closed the window while the removal ran: the finish screen
  // closes it as its Close does.
  std::atomic<bool> closeWhenRemovalEnds_{false};
  // The application's loop has ended: a signal has nothing left to cancel.
  std::atomic<bool> applicationEnded_{false};
  // How often the main page's process ended; while the page is loaded again
  // it cannot answer (pageLoadingAgain_).
  std::atomic<int> pageProcessEnds_{0};
  std::atomic<bool> pageLoadingAgain_{false};
  // The run ends because the window could not show its page any more.
  std::atomic<bool> pageLost_{false};
  // What the page shows (under stateMutex_), for a page loaded again.
  velna::ui::PageJournal pageJournal_;
  // The user or a signal asked for the end (a cancel, Yes to the quit
  // question, a signal, a close that waited for the removal): the run's
  // events get the short drain. A run that ended by itself drains them in
  // full behind its quitting screen, on drainThread_.
  std::atomic<bool> endAsked_{false};
  std::thread drainThread_;
  // Work posted to the main thread finds the mediator through this; null
  // once the mediator is gone (main thread).
  std::shared_ptr<ViewMediatorUI*> alive_ = std::make_shared<ViewMediatorUI*>(this);

  Json::Value localizationStringMap_;
};
