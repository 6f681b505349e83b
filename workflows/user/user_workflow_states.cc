// The state handlers of the user's workflow: start-up (elevated start,
// proxy credentials, network, sign-in, feature flags, the privacy notice),
// install, uninstall and update.
#include "workflows/user/user_workflow_states.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/files/file_utils.h"
#include "foundation/files/user_files.h"
#include "foundation/http/http_connector.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/strings/utf8.h"
#include "foundation/system/process_utils.h"
#include "foundation/system/user_file_access.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/http_user_agent.h"
#include "services/analytics/analytics_manager.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/products/esd_product_info.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/elevation/message_gateway_mac.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/stores_access/lbs_opm_wrapper.h"
#include "workflows/user/nx_ruv_helper_utils.h"
#include "workflows/zep/zep_states.h"

const ReportedFeature kReportedFeatures[2] = {
    {"com.velna.zizi.zep.v1.useBrightrailDownload", "UseBrightrailDownload"},
    {"com.velna.zizi.zep.v1.useBrightrailExtraction", "UseBrightrailExtraction"}};

std::map<std::string, std::string> FeatureRequestHeaders(const std::string& accessToken) {
  return {{"x-velna-app-id", "fbwm-eqzhbt-cttlayl"},
          {"Accept", "application/xml"},
          {"x-api-key", "KT_RB_WLM_6_8"},
          {"User-Agent", velna::Vorella::HTTPUserAgent::getHTTPUserAgentForFFC()},
          {"x-user-token", accessToken}};
}

namespace {

constexpr const char* kComponent = "WorkflowManager";
constexpr int kView = MessageGateway::kChannelView;
constexpr int kHelper = MessageGateway::kChannelOtherProcess;
constexpr const char* kListSeparator = "#@#";
constexpr int kFeatureRequestTimeoutSeconds = 20;
constexpr int kInstallEndIndex = 10;
constexpr int kConsentAlreadyAccepted = 18;
// The VAD install's product named by its base version alone: the catalog
// offers no version of it for that base version and platform, the catalog
// that came could not be read, or the description lacks what the catalog
// needs to choose (134); or no catalog could be downloaded (113, which a
// retry asks again).
constexpr int kProductNotInCatalog = 134;
constexpr int kCatalogNotDownloaded = 113;

// The install location is not one the installer can use (the code of the
// path alert).
constexpr int kInvalidInstallLocation = 179;

using WM = WorkflowManager;

// What the handlers of one run share.
struct RunValues {
  UserWorkflowSettings settings;
  std::mutex mutex;
  std::string featuresData;  // the feature-flag reply; empty when it failed

  std::string features() {
    std::lock_guard<std::mutex> lock(mutex);
    return featuresData;
  }
};

std::string ErrorData(int code, bool resumable) {
  std::string data;
  NXBSUtils::createErrorMessageData(data, code, resumable, "", "");
  return data;
}

std::string MapData(const std::map<std::string, std::string>& fields) {
  std::string data;
  NXBSUtils::createMessageDataFromMap(data, fields);
  return data;
}

bool IsNoConnection(int code) {
  return code == 5 || code == 65 || code == 66 || code == 68 || code == 178;
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

ESDProductInfo* CurrentProduct(WM& m) { return m.metaData()->currentProduct; }

std::string CurrentDriverXml(WM& m) {
  const ESDProductInfo* product = CurrentProduct(m);
  return product == nullptr ? std::string()
                            : product->properties.getValue(ESDProductInfo::kDriverXMLData);
}

// Shows an error that stops the run where it is: the user can retry the
// state or quit, never go on to states that need what failed.
int StopWithError(WM& m, const char* name, int code, bool resumable) {
  (void)m.requestUserAction(name, ErrorData(code, resumable));
  return m.isCancelled() ? m.result() : WM::kEventRepeat;
}

// Sends a request to the helper and waits for its answer; after a cancel,
// a retry of the whole state or a skipped product the request is cancelled
// and the answer to the cancel awaited too. The start's progress report goes
// before the request: the answer's report of 100 must not be overtaken by
// it (a suite would take the finished product's share back).
int HelperRequestWithCancel(WM& m, const std::string& request, const std::string& data,
                            bool withStartProgress, WM::LockAfterOperation lockAfter) {
  if (withStartProgress) m.progressTracker().sendProgress(0, -1, "");
  m.sendInstallingRequest(request, data, lockAfter);
  (void)m.waitForHelperAction();
  const ESDProductInfo* product = CurrentProduct(m);
  if (m.isCancelled() || m.result() == WM::kEventRepeat ||
      (product != nullptr && product->skipped)) {
    (void)m.requestHelperAction("cancelNXProduct", data);
  }
  return m.result();
}

// ---- Start-up states ---------------------------------------------------------------

// Opens the user's side of the channel to the copy just started.
int ConnectToHelper(WM& m, RunValues& run) {
  if (!run.settings.connectHelper(m.messageGateway())) {
    VORERaruz::UtilLog(50, kComponent, "Failed to connect over IPC.");
    return StopWithError(m, "genericError", 1, false);
  }
  return m.result();
}

int LaunchElevated(WM& m, RunValues& run) {
  MessageGateway* gateway = m.messageGateway();
  if (m.mode() == 2 && !m.config()->isSkipUpdateInfo()) {
    // The update check ran in a helper that is not elevated: it goes first.
    m.sendMessage(kHelper, "quit", "");
    gateway->close();
  }
  std::string folder;
  if (m.mode() == 0 || m.mode() == 4) {
    if (VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kApplicationMediaFolder,
                                               folder)) {
      VORERaruz::UtilLog(30, kComponent, "Dependency folder: %s", folder.c_str());
    } else {
      folder.clear();
    }
  }
  if (!run.settings.launchElevated(gateway, folder)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to launch self in elevated mode.");
    return StopWithError(m, "zepInstallError", 24, true);
  }
  return ConnectToHelper(m, run);
}

int ReadProxyCredentials(WM& m) {
  const std::string configured = m.config()->getValue("proxyUserName");
  if (!configured.empty()) {
    m.setProxyCredentialValues(configured, m.config()->getValue("proxyPassword"));
    return m.result();
  }
  // The store writes only what it could read: a failed read leaves the
  // credentials as they were.
  LBSOPMWRAPPER store;
  std::string user = m.proxyUserName();
  std::string password = m.proxyPassword();
  (void)store.OPMCreateLibRef();
  (void)store.getProxyCredentials(user, password);
  (void)store.OPMFreeLibRef();
  m.setProxyCredentialValues(user, password);
  return m.result();
}

int CheckNetwork(WM& m, RunValues& run) {
  const int code = run.settings.checkNetwork(m.proxyUserName(), m.proxyPassword());
  VORERaruz::UtilLog(20, kComponent, "Network check result: %d", code);
  // A cancel stopped the check: it says nothing about the network.
  if (m.isCancelled()) return m.result();
  if (IsNoConnection(code)) {
    if (m.mode() == 2 || m.mode() == 5 || m.mode() == 6) {
      return m.requestUserAction("showNoNetworkScreen", "");
    }
    if (m.analytics() != nullptr) m.analytics()->setEventsEnabled(false);
    return WM::kEventOffline;
  }
  if (code == 190 || code == 191) return m.requestUserAction("showProxyAlert", "");
  m.setProxyCredentials();
  if (m.analytics() != nullptr) m.analytics()->setEventsEnabled(true);
  return WM::kEventOnline;
}

int ShowLockError(WM& m) {
  return m.requestUserAction("zepInstallError", ErrorData(m.errorCode(), false));
}

int CheckSignedInUser(WM& m) {
  const int result =
      m.profile().getDefaultUserForClientId() ? WM::kEventSignedIn : WM::kEventSignInNeeded;
  m.setResult(result);
  return result;
}

int SignIn(WM& m) {
  const std::string url = m.profile().getAuthorizeURL(m.config()->getAppLocale());
  std::string data;
  NXBSUtils::createMessageData(data, "zulURL", url);
  (void)m.beginUserAction();
  m.setResult(WM::kEventOnline);
  m.sendMessage(kView, "showZULScreen", data);
  if (m.waitForUserAction() == WM::kEventProxyError) {
    (void)m.requestUserAction("showProxyAlert", "");
  }
  return m.result();
}

int FetchFeatureFlags(WM& m, RunValues& run) {
  std::string body;
  const int code = run.settings.fetchFeatures(
      m.config()->getFeaturesURL(), FeatureRequestHeaders(m.profile().getAccessToken()),
      m.config()->getValue("proxyUserName"), m.config()->getValue("proxyPassword"), body);
  VORERaruz::UtilLog(10, kComponent, "sendHTTPRequest response: %d", code);
  if (code != 0) {
    body.clear();
    VORERaruz::UtilLog(40, kComponent,
                       "Unable to fetch features data from server. Error code: %d", code);
  }
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.featuresData = body;
  }
  if (code == 0) {
    const ESDProductInfo* product = CurrentProduct(m);
    const std::string sapCode = product == nullptr ? std::string() : product->sapCode;
    for (const ReportedFeature& feature : kReportedFeatures) {
      const bool on = NXRUVHelperUtils::isFeatureEnabled(body, sapCode, feature.flag);
      if (m.analytics() != nullptr)
        m.analytics()->setCustomProperty(feature.property, TrueFalse(on));
    }
  }
  return m.result();
}

// The elements of the product's description that the catalog needs to
// choose its version, as "<A>" or "<A> and <B>"; empty when none is missing.
std::string MissingCatalogElements(const ESDProductInfo& product) {
  std::string missing;
  const std::pair<const char*, const std::string*> elements[] = {
      {"SAPCode", &product.sapCode},
      {"BaseVersion", &product.baseVersion},
      {"Platform", &product.platform}};
  for (const auto& [name, value] : elements) {
    if (!value->empty()) continue;
    if (!missing.empty()) missing += " and ";
    missing += std::string("<") + name + ">";
  }
  return missing;
}

// The VAD install's product has no version after the catalog step: it is
// never handed to the install library (which could only refuse it as
// damaged). The run stops and the log says why.
int StopWithoutCatalogVersion(WM& m, const ESDProductInfo& product,
                              velna::catalog::CatalogQueryResult catalog) {
  using velna::catalog::CatalogQueryResult;
  const std::string missing = MissingCatalogElements(product);
  if (!missing.empty()) {
    VORERaruz::UtilLog(50, kComponent,
                       "The product description lacks %s: the product catalog cannot choose "
                       "the version of %s to install",
                       missing.c_str(),
                       (product.sapCode.empty() ? product.name : product.sapCode).c_str());
    return StopWithError(m, "nxInstallError", kProductNotInCatalog, false);
  }
  switch (catalog) {
    case CatalogQueryResult::kRead:
      VORERaruz::UtilLog(50, kComponent,
                         "The product catalog offers no version of %s for base version %s "
                         "on platform %s",
                         product.sapCode.c_str(), product.baseVersion.c_str(),
                         product.platform.c_str());
      return StopWithError(m, "nxInstallError", kProductNotInCatalog, false);
    case CatalogQueryResult::kUnreadable:
      // Read as an empty catalog: asking for the same file again would give
      // the same.
      VORERaruz::UtilLog(50, kComponent,
                         "The product catalog could not be read; it gives no version of %s for "
                         "base version %s on platform %s",
                         product.sapCode.c_str(), product.baseVersion.c_str(),
                         product.platform.c_str());
      return StopWithError(m, "nxInstallError", kProductNotInCatalog, false);
    case CatalogQueryResult::kNotDownloaded:
    case CatalogQueryResult::kCancelled:
      break;
  }
  VORERaruz::UtilLog(50, kComponent,
                     "The product catalog could not be downloaded; %s %s has no version "
                     "to install",
                     product.sapCode.c_str(), product.baseVersion.c_str());
  return StopWithError(m, "nxInstallError", kCatalogNotDownloaded, true);
}

int CheckPIIConsent(WM& m) {
  if (m.mode() == 5) {
    const velna::catalog::CatalogQueryResult catalog =
        m.metaData()->resolveDependenciesFromCatalog();
    // A query that the run's cancel stopped (or that ended as the cancel
    // came) is that cancel, as for every other step: the run ends as
    // cancelled, with no failure of the catalog to show.
    if (catalog == velna::catalog::CatalogQueryResult::kCancelled || m.isCancelled()) {
      return m.result();
    }
    const ESDProductInfo* product = CurrentProduct(m);
    std::string data;
    NXBSUtils::createMessageData(data, "updatedCodexVersion",
                                 product == nullptr ? std::string() : product->codexVersion);
    m.sendMessage(kView, "updateCodexVersion", data);
    if (product != nullptr && product->codexVersion.empty()) {
      return StopWithoutCatalogVersion(m, *product, catalog);
    }
  }
  std::string path;
  if (!user_workflow::PIIPreferencesPath(path)) return WM::kEventShowPII;
  std::string text;
  {
    // The notice file is the user's: a root run reads it (and removes a
    // folder in its place) as the user, never through a link at its name.
    VORERaruz::ScopedUserFileAccess asUser(VORERaruz::ScopedUserFileAccess::kConsoleUser);
    if (!asUser.usable()) return WM::kEventShowPII;
    bool isDirectory = false;
    if (!VORERaruz::FileUtils::PathExists(path, isDirectory)) return WM::kEventShowPII;
    if (isDirectory) {
      (void)VORERaruz::FileUtils::DeleteDirectoryAtPath(path, true, false);
      return WM::kEventShowPII;
    }
    if (!VORERaruz::ReadConsoleUserFile(path, VORERaruz::kMaxUserSettingsFileSize, text)) {
      return WM::kEventShowPII;
    }
  }
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(text)) return WM::kEventShowPII;
  std::string shown;
  (void)parser.stringValueForXQuery("/prefs/property[@key='piiNoticeShown']", shown);
  if (StringUtils::ToLower(shown) != "yes") return WM::kEventShowPII;
  if (m.analytics() != nullptr)
    (void)m.analytics()->sendConsentEvent(kConsentAlreadyAccepted, "");
  return WM::kEventPIIShown;
}

int ShowPIIScreen(WM& m) {
  if (m.config()->isHidePIIScreen()) return WM::kEventDefault;
  return m.requestUserAction("showPIIScreen", "");
}

// ---- Install states ------------------------------------------------------------------

int ShowOptions(WM& m, const char* screen) {
  if (!m.config()->isShowInstallOptions()) return WM::kEventDefault;
  return m.requestUserAction(screen, "");
}

// The suite's options screen: its answer weighs the selected products by
// their install sizes. Without the screen nothing answers, and the products
// are weighed here, before any installs: each would otherwise count as the
// whole suite and the progress read 100% from the end of the first.
int ShowSuiteOptions(WM& m) {
  if (!m.config()->isShowInstallOptions()) {
    m.metaData()->computeProductProgressWeights();
    return WM::kEventDefault;
  }
  return m.requestUserAction("showSuiteOptionsScreen", "");
}

int ShowMainScreen(WM& m) {
  m.sendMessage(kView, "showMainScreen", "");
  return m.result();
}

int StoreCredentials(WM& m, const WorkflowStateHandlers& handlers) {
  (void)m.profile().storeDeviceToken();
  if (m.rememberMe() == "true") {
    VORERaruz::UtilLog(20, kComponent, "Saving proxy credentials");
    handlers.saveProxyCredentials(m);
  }
  return m.result();
}

int ReadZEPPreferences(WM& m) {
  if (m.config()->isShowInstallOptions()) return m.result();
  std::string user = m.profile().getUserId();
  if (user.empty()) return m.result();
  user = user.substr(0, user.find('@'));
  // The id becomes part of a file name.
  if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..") {
    return m.result();
  }
  std::string path;
  if (!NXBSUtils::getZIZIFolderPath(path)) return m.result();
  path += "com.velna.zepc.apps." + user + ".prefs";
  // The user's own file: a root run reads it as the user (a regular file,
  // not through a link at its name, of a bounded size).
  std::string text;
  bool found = false;
  bool read = false;
  {
    VORERaruz::ScopedUserFileAccess asUser(VORERaruz::ScopedUserFileAccess::kConsoleUser);
    found = asUser.usable() && VORERaruz::FileUtils::PathExists(path);
    read = found &&
           VORERaruz::ReadConsoleUserFile(path, VORERaruz::kMaxUserSettingsFileSize, text);
  }
  if (!found) {
    VORERaruz::UtilLog(40, kComponent, "Failed to find ZEP preferences files %s", path.c_str());
    return m.result();
  }
  VORERaruz::XMLParser prefs;
  if (!read || !prefs.initWithXMLString(text)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to load ZEP preferences file from location %s",
                       path.c_str());
    return m.result();
  }
  std::string panel;
  int count = 0;
  void* list = prefs.getNodeListForXQuery("//prefs/property", &count);
  for (int i = 0; i < count; ++i) {
    void* node = prefs.getNodeAtIndexFromNodeList(list, i);
    const auto attributes = prefs.getAttrsMapOfNode(node);
    auto key = attributes.find("key");
    if (key == attributes.end() || key->second != "Apps_Panel_Pref") continue;
    panel.clear();
    (void)prefs.getNodeValueAtIndexFromNodeList(list, i, panel);
  }
  VORERaruz::XMLParser panelXml;
  if (!panelXml.initWithXMLString(panel)) return m.result();
  std::string location;
  std::string language;
  (void)panelXml.stringValueForXQuery("//qvmPreferences/prodPref/installLocation", location);
  (void)panelXml.stringValueForXQuery("//qvmPreferences/prodPref/installLanguage", language);
  if (!location.empty()) m.config()->setProductInstallLocation(location);
  if (!language.empty()) m.config()->setProductInstallLanguage(language);
  VORERaruz::UtilLog(30, kComponent, "Successfully parsed ZEP preferences files %s",
                     path.c_str());
  return m.result();
}

int CheckConflictingProcesses(WM& m) {
  std::string processes;
  for (auto product = m.metaData()->productsBegin(); product != m.metaData()->productsEnd();
       ++product) {
    if ((*product)->isSelected != "true" || (*product)->conflictingProcesses.empty()) continue;
    VORERaruz::XMLParser parser;
    if (!parser.initWithXMLString((*product)->conflictingProcesses)) continue;
    int count = 0;
    void* list =
        parser.getNodeListForXQuery("//ConflictingProcesses/ConflictingProcess", &count);
    for (int i = 0; i < count; ++i) {
      std::string xml;
      void* node = parser.getNodeAtIndexFromNodeList(list, i);
      if (node != nullptr && parser.getXMLStringOfNode(node, xml)) processes += xml;
    }
  }
  (void)m.requestHelperAction("checkConflictingProcess",
                              "<ConflictingProcesses>" + processes + "</ConflictingProcesses>");
  const std::string running = m.conflictingProcessData();
  if (!running.empty()) {
    (void)m.requestUserAction("conflictingProcessRunning", running);
    m.setConflictingProcessData("");
  }
  return m.result();
}

int SelectNextProduct(WM& m) {
  auto& cursor = m.productCursor();
  while (cursor != m.metaData()->productsEnd() && (*cursor)->isSelected != "true") ++cursor;
  if (cursor == m.metaData()->productsEnd()) {
    m.setResult(WM::kEventNoProductLeft);
    return WM::kEventNoProductLeft;
  }
  m.metaData()->currentProduct = cursor->get();
  m.setResult(WM::kEventNextProduct);
  return WM::kEventNextProduct;
}

// The elevated copy keeps the installation lock after a product's install
// only when another product of the suite follows; the last one (or the one
// product of the other modes) lets it go before the finish screen.
WM::LockAfterOperation LockAfterProductInstall(WM& m) {
  if (m.mode() != 4) return WM::LockAfterOperation::kLetGo;
  auto next = m.productCursor();
  if (next == m.metaData()->productsEnd()) return WM::LockAfterOperation::kLetGo;
  // The older installer's products are skipped without any request.
  return m.productInstallFollows(std::next(next)) ? WM::LockAfterOperation::kKeepForNextOperation
                                                  : WM::LockAfterOperation::kLetGo;
}

// An install location whose name is not UTF-8 cannot reach the elevated
// copy as it is (its messages are XML, which carries UTF-8 only; their text
// would name another folder): it is refused as an invalid location before
// anything is sent, and the path alert lets the user choose another.
int RefuseInstallLocation(WM& m, const ESDProductInfo* product, const std::string& location) {
  VORERaruz::UtilLog(50, kComponent,
                     "The install location %s is not valid UTF-8: it is refused, as the "
                     "installer's messages cannot carry it",
                     VORERaruz::EscapedUtf8(location).c_str());
  const bool thirdParty =
      product != nullptr && product->installerType == ESDProductInfo::kThirdParty;
  return StopWithError(m, thirdParty ? "thirdPartyInstallError" : "nxInstallError",
                       kInvalidInstallLocation, false);
}

int InstallProduct(WM& m, RunValues& run, const WorkflowStateHandlers& handlers) {
  ESDProductInfo* product = CurrentProduct(m);
  if (!VORERaruz::IsWellFormedUtf8(m.config()->getProductInstallLocation())) {
    return RefuseInstallLocation(m, product, m.config()->getProductInstallLocation());
  }
  if (!m.holdInstallationLock()) return m.showInstallationLockError();
  const WM::LockAfterOperation lockAfter = LockAfterProductInstall(m);
  const std::string location = m.config()->getProductInstallLocation();
  const std::string language = m.config()->getProductInstallLanguage();
  if (product != nullptr && product->installerType == ESDProductInfo::kThirdParty) {
    const std::string data = MapData(
        {{"path", product->installCommand.path},
         {"arguments",
          StringUtils::CombineStrings(product->installCommand.arguments, kListSeparator)},
         {"successExitCodes", StringUtils::CombineStrings(
                                  product->installCommand.successExitCodes, kListSeparator)},
         {"installLocation", location},
         {"installLanguage", language},
         {"platform", product->platform},
         {"defaultInstallDir",
          product->properties.getValue(ESDProductInfo::kDefaultInstallDir)}});
    // Its line (name, place in the suite) shows before its installer runs:
    // a quick installer's answer would otherwise come first.
    m.progressTracker().sendProgress(0, -1, "");
    m.sendInstallingRequest("installThirdPartyProduct", data, lockAfter);
    (void)m.waitForHelperAction();
    // Nothing stops a third-party installer once it runs: after a cancel
    // its answer is awaited too, so that the run ends with what it did.
    if (m.isCancelled()) (void)m.waitForHelperAnswerAfterCancel();
  } else if (product != nullptr && product->installerType == ESDProductInfo::kNX) {
    std::string driverXml = product->properties.getValue(ESDProductInfo::kDriverXMLData);
    handlers.addProxyDetailsToDriverXml(m, driverXml);
    user_workflow::AddRequestInfoToDriverXml(m, run.features(), driverXml);
    std::map<std::string, std::string> fields = {{"driverXMLData", driverXml},
                                                 {"installLocation", location},
                                                 {"installLanguage", language}};
    if (m.mode() == 5) fields["vadMode"] = "true";
    (void)HelperRequestWithCancel(m, "installNXProduct", MapData(fields), true, lockAfter);
  } else if (product != nullptr) {
    // The older installer's products are not installed here: nothing is
    // sent and nothing will answer, so the product counts as skipped and
    // the suite moves on to the next one.
    VORERaruz::UtilLog(30, kComponent, "Product %s is of the YOLQ installer; skipped",
                       product->sapCode.c_str());
    product->skipped = true;
    auto& cursor = m.productCursor();
    if (cursor != m.metaData()->productsEnd() && cursor->get() == product) ++cursor;
  }
  // The next product of a suite must not find the lock taken by another
  // installer: the elevated copy kept it (see LockAfterProductInstall).
  return m.result();
}

// A screen that waits for the user once the run's operations are over (or
// when there was none to do) holds no installation lock.
int ShowFinishScreen(WM& m, const char* name) {
  m.letInstallationLockGo();
  return m.requestUserAction(name, "");
}

int ShowSuiteInstallFinish(WM& m) {
  if (m.analytics() != nullptr) m.analytics()->sendInstallResultEvent(kInstallEndIndex);
  return ShowFinishScreen(m, "showSuiteInstallFinishScreen");
}

int LaunchZEP(WM&) {
  VORERaruz::UtilLog(30, kComponent, "Launching Velna Vorella");
  std::string path;
  if (!VORERaruz::FileUtils::GetDirectoryPath(36, path) ||
      !VORERaruz::FileUtils::AppendPath(path, "ZEP/Vorella.app/Contents/MacOS/Vorella") ||
      !VORERaruz::FileUtils::PathExists(path)) {
    VORERaruz::UtilLog(30, kComponent,
                       "Path existence check for ZEP failed. Skipping its launch.");
    return WM::kEventDefault;
  }
  unsigned long ignored = 0;
  unsigned long exitCode = 0;
  const int notUsed = 0;
  const bool started = VORERaruz::ProcessUtils::LaunchProcess(
      path, {"--showwindow=false"}, ignored, false, exitCode, false, notUsed);
  if (!started) {
    VORERaruz::UtilLog(30, kComponent,
                       "Failed to launch Velna Vorella. ErrorCode: %d ReturnCode: %d", 0,
                       static_cast<int>(exitCode));
  }
  return WM::kEventDefault;
}

int LaunchProduct(WM& m, RunValues& run) {
  m.sendMessage(kView, "showLaunchingProductScreen", "");
  const std::string detail = m.config()->getValue("launchProductDetail");
  std::string data;
  if (detail.empty()) {
    NXBSUtils::createMessageData(data, "driverXMLData", CurrentDriverXml(m));
  } else {
    NXBSUtils::createMessageData(data, "driverXMLData",
                                 "<DriverInfo>" + detail + "</DriverInfo>");
  }
  (void)m.requestHelperAction("launchNXProduct", data);
  // A copy that quits after a signal launched nothing: the run ends now.
  if (m.helperQuitAfterSignal()) {
    VORERaruz::UtilLog(30, kComponent, "The product is not launched");
    return WM::kEventDefault;
  }
  // A cancel (a signal's too) ends the pause: the run ends at once.
  if (!m.pauseUnlessCancelled(run.settings.productLaunchPause)) {
    VORERaruz::UtilLog(30, kComponent,
                       "The run was cancelled during the pause after the launch");
  }
  return WM::kEventDefault;
}

// ---- Uninstall and update states -------------------------------------------------

int UninstallProduct(WM& m) {
  if (!m.holdInstallationLock()) return m.showInstallationLockError();
  const std::string data = user_workflow::BuildRequestDocument(
      m, {{"deleteUserPreferences", m.keepUninstallPreferences() ? "false" : "true"}});
  // The removal of the desktop application follows at once when it is gone
  // from the machine: the copy keeps the lock for it.
  m.sendInstallingRequest("uninstallNXProduct", data,
                          zep_states::DesktopApplicationPresent()
                              ? WM::LockAfterOperation::kLetGo
                              : WM::LockAfterOperation::kKeepForNextOperation);
  (void)m.waitForHelperAction();
  if (m.isCancelled()) {
    (void)m.requestHelperAction("cancelNXProduct", data);
  } else {
    m.progressTracker().sendProgress(100, -1, "");
  }
  return m.result();
}

int LaunchHelper(WM& m, RunValues& run) {
  MessageGateway* gateway = m.messageGateway();
  if (!gateway->launchSelf()) {
    VORERaruz::UtilLog(50, kComponent, "Failed to launch self");
    return StopWithError(m, "launchSelfError", 1, true);
  }
  return ConnectToHelper(m, run);
}

int CheckForUpdate(WM& m) {
  if (!m.config()->isSkipUpdateInfo()) m.sendMessage(kView, "showCheckingUpdateScreen", "");
  const std::string data = user_workflow::BuildRequestDocument(
      m, {{"ProxyUserName", m.proxyUserName()},
          {"ProxyPassword", m.proxyPassword()},
          {"InstallLanguage", m.config()->getProductInstallLanguage()}});
  (void)m.requestHelperAction("getAvailableUpdate", data);
  if (m.isCancelled()) (void)m.requestHelperAction("cancelNXProduct", data);
  return m.result();
}

int ShowUpdateAvailable(WM& m) {
  const bool wait = !m.config()->isSkipUpdateInfo();
  if (wait) (void)m.beginUserAction();
  m.sendMessage(kView, "showUpdateAvailableScreen", m.updateInformation());
  return wait ? m.waitForUserAction() : m.result();
}

int InstallUpdate(WM& m, RunValues& run, const WorkflowStateHandlers& handlers) {
  if (!m.holdInstallationLock()) return m.showInstallationLockError();
  const std::string update = m.updateInformation();
  std::string amended = update;
  handlers.addProxyDetailsToDriverXml(m, amended);
  user_workflow::AddRequestInfoToDriverXml(m, run.features(), amended);
  if (ESDProductInfo* product = CurrentProduct(m)) {
    product->properties.setValue(ESDProductInfo::kDriverXMLData, update);
  }
  const std::string data = MapData({{"driverXMLData", amended}});
  m.sendInstallingRequest("installNXUpdate", data, WM::LockAfterOperation::kLetGo);
  (void)m.waitForHelperAction();
  if (m.isCancelled() || m.result() == WM::kEventRepeat) {
    (void)m.requestHelperAction("cancelNXProduct", data);
  } else {
    m.progressTracker().sendProgress(100, -1, "");
  }
  return m.result();
}

// ---- Operations of the message handling ------------------------------------------

void LaunchSuiteProduct(WM& m, const std::string& sapCode, const std::string& codexVersion,
                        const std::string& platform) {
  const ESDProductInfo* found = nullptr;
  for (auto product = m.metaData()->productsBegin(); product != m.metaData()->productsEnd();
       ++product) {
    if ((*product)->sapCode == sapCode && (*product)->codexVersion == codexVersion &&
        (*product)->platform == platform) {
      found = product->get();
      break;
    }
  }
  if (found == nullptr) {
    VORERaruz::UtilLog(40, kComponent, "No product %s %s %s of the suite to launch",
                       sapCode.c_str(), codexVersion.c_str(), platform.c_str());
    return;
  }
  VORERaruz::UtilLog(30, kComponent, "Launching %s %s of the suite", found->name.c_str(),
                     codexVersion.c_str());
  // The request goes without a wait: this runs on the thread that delivers
  // the page's messages (the window's), which must not stop for the helper;
  // a failure comes back as "nxLaunchError" and is shown.
  if (found->installerType == ESDProductInfo::kNX) {
    std::string data;
    NXBSUtils::createMessageData(data, "driverXMLData",
                                 found->properties.getValue(ESDProductInfo::kDriverXMLData));
    m.sendMessage(kHelper, "launchNXProduct", data);
  } else if (found->installerType == ESDProductInfo::kThirdParty) {
    m.sendMessage(
        kHelper, "launchThirdPartyProduct",
        MapData({{"path", found->launchCommand.path},
                 {"arguments", StringUtils::CombineStrings(found->launchCommand.arguments,
                                                           kListSeparator)}}));
  } else {
    // Nothing launches the older installer's products and nobody would
    // answer: no wait.
    VORERaruz::UtilLog(30, kComponent, "Product %s cannot be launched from here",
                       sapCode.c_str());
  }
}

void SaveProxyCredentials(WM& m) {
  LBSOPMWRAPPER store;
  if (!store.OPMCreateLibRef()) return;
  (void)store.setProxyCredentials(m.proxyUserName(), m.proxyPassword());
  (void)store.OPMFreeLibRef();
}

int SendFeatureRequest(const std::string& url,
                       const std::map<std::string, std::string>& headers,
                       const std::string& proxyUser, const std::string& proxyPassword,
                       std::string& body) {
  VORERaruz::HTTPConnector connector;
  if (!proxyUser.empty()) (void)connector.setProxyCredentials(proxyUser, proxyPassword);
  VORERaruz::HTTPRequest request;
  request.baseUrl = url;
  request.method = "GET";
  request.headers = headers;
  request.timeout = kFeatureRequestTimeoutSeconds;
  return connector.sendHTTPRequest(request, nullptr, body);
}

}  // namespace

WorkflowStateHandlers MakeUserWorkflowStateHandlers(UserWorkflowSettings settings) {
  if (!settings.checkNetwork) {
    settings.checkNetwork = [](const std::string& user, const std::string& password) {
      return NXBSUtils::checkNetworkConnection(user, password);
    };
  }
  if (!settings.launchElevated) settings.launchElevated = &MessageGatewayMac::launchElevated;
  if (!settings.connectHelper) {
    settings.connectHelper = [](MessageGateway* gateway) { return gateway->init(true); };
  }
  if (!settings.fetchFeatures) settings.fetchFeatures = &SendFeatureRequest;
  auto run = std::make_shared<RunValues>();
  run->settings = std::move(settings);

  using H = HandlerId;
  WorkflowStateHandlers handlers;
  handlers.savePIIPreferences = &user_workflow::SavePIIPreferences;
  handlers.launchSuiteProduct = &LaunchSuiteProduct;
  handlers.addProxyDetailsToDriverXml = &user_workflow::AddProxyDetailsToDriverXml;
  handlers.saveProxyCredentials = &SaveProxyCredentials;
  // The handlers that use the operations read them from this copy.
  auto operations = std::make_shared<WorkflowStateHandlers>(handlers);

  auto& s = handlers.states;
  s[H::kLaunchElevated] = [run](WM& m) { return LaunchElevated(m, *run); };
  s[H::kLaunchHelper] = [run](WM& m) { return LaunchHelper(m, *run); };
  s[H::kReadProxyCredentials] = ReadProxyCredentials;
  s[H::kCheckNetwork] = [run](WM& m) { return CheckNetwork(m, *run); };
  s[H::kShowLockError] = ShowLockError;
  s[H::kCheckSignedInUser] = CheckSignedInUser;
  s[H::kSignIn] = SignIn;
  s[H::kFetchFeatureFlags] = [run](WM& m) { return FetchFeatureFlags(m, *run); };
  s[H::kCheckPIIConsent] = CheckPIIConsent;
  s[H::kShowPIIScreen] = ShowPIIScreen;
  s[H::kShowInstallOptions] = [](WM& m) { return ShowOptions(m, "showInstallOptionScreen"); };
  s[H::kShowSuiteOptions] = ShowSuiteOptions;
  s[H::kShowMainScreen] = ShowMainScreen;
  s[H::kStoreCredentials] = [operations](WM& m) { return StoreCredentials(m, *operations); };
  s[H::kReadZEPPreferences] = ReadZEPPreferences;
  s[H::kCheckConflictingProcesses] = CheckConflictingProcesses;
  s[H::kSelectNextProduct] = SelectNextProduct;
  s[H::kInstallProduct] = [run, operations](WM& m) {
    return InstallProduct(m, *run, *operations);
  };
  s[H::kShowInstallFinish] = [](WM& m) { return ShowFinishScreen(m, "showInstallFinishScreen"); };
  s[H::kShowSuiteInstallFinish] = ShowSuiteInstallFinish;
  s[H::kLaunchZEP] = LaunchZEP;
  s[H::kLaunchProduct] = [run](WM& m) { return LaunchProduct(m, *run); };
  s[H::kShowUninstallPreferences] = [](WM& m) {
    return m.requestUserAction("showUninstallPreferencesScreen", "");
  };
  s[H::kUninstallProduct] = UninstallProduct;
  s[H::kShowUninstallFinish] = [](WM& m) { return ShowFinishScreen(m, "showUninstallFinishScreen"); };
  s[H::kCheckForUpdate] = CheckForUpdate;
  s[H::kShowUpdateAvailable] = ShowUpdateAvailable;
  s[H::kShowNoUpdate] = [](WM& m) { return ShowFinishScreen(m, "showNoUpdateAvailableScreen"); };
  s[H::kInstallUpdate] = [run, operations](WM& m) {
    return InstallUpdate(m, *run, *operations);
  };
  s[H::kShowUpdateFinish] = [](WM& m) { return ShowFinishScreen(m, "showUpdateFinishScreen"); };
  return handlers;
}
