// The operations of the user's workflow on driver XML, the
// personal-information notice file and the proxy credentials.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/user_file_access.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/products/esd_product_info.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/stores_access/lbs_opm_wrapper.h"
#include "workflows/user/user_workflow_states.h"

namespace user_workflow {
namespace {

constexpr const char* kComponent = "WorkflowManager";
// The consent event for an acceptance given on the notice now; CheckPIIConsent sends 18 when the
// notice file already records one.
constexpr int kConsentAccepted = 17;

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)localtime_r(&now, &local);
  char text[32] = {};
  (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Writes `content` as a new file of mode 0600 (never through a link).
bool WritePrivateFile(const std::string& path, const std::string& content) {
  // O_EXCL makes the open fail when anything is already at the path, so the caller has to remove
  // an old file first.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  bool ok = true;
  // write may take only part of the buffer, so the loop goes on from `written`. A call interrupted
  // by a signal is repeated; a result of 0 counts as a failure, which keeps the loop from
  // spinning.
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. A file that
  // is not complete is removed, and no later start finds half a notice.
  if (close(fd) != 0) ok = false;
  if (!ok) (void)unlink(path.c_str());
  return ok;
}

}  // namespace

// Puts the run's proxy credentials into the RequestInfo element of the driver XML. `driverXml` is
// replaced only at the end, once each step has succeeded; on an early return or a failed step the
// caller keeps its text as it was.
void AddProxyDetailsToDriverXml(WorkflowManager& manager, std::string& driverXml) {
  const std::string user = manager.proxyUserName();
  const std::string password = manager.proxyPassword();
  if (user.empty() && password.empty()) return;
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(driverXml)) {
    VORERaruz::UtilLog(40, kComponent, "Error in parsing driver XML. Proxy details not added.");
    return;
  }
  std::string presentUser;
  std::string presentPassword;
  (void)parser.stringValueForXQuery("/DriverInfo/RequestInfo/ProxyUserName", presentUser);
  (void)parser.stringValueForXQuery("/DriverInfo/RequestInfo/ProxyPassword", presentPassword);
  // Credentials that the driver XML already carries win: one non-empty value of the two is enough
  // to leave both alone.
  if (!presentUser.empty() || !presentPassword.empty()) return;

  void* driver = parser.getNodeForXQuery("/DriverInfo");
  void* request = nullptr;
  if (driver == nullptr) {
    void* root = nullptr;
    if (!parser.getRootNode(root) || !parser.addChildToNode("DriverInfo", "", root, driver)) {
      return;
    }
  } else {
    request = parser.getNodeForXQuery("/DriverInfo/RequestInfo");
  }
  // An existing RequestInfo is reused, and a new one is made only where none was found.
  if (request == nullptr && !parser.addChildToNode("RequestInfo", "", driver, request)) return;
  std::string amended;
  if (parser.addChildToNode("ProxyUserName", user, request) &&
      parser.addChildToNode("ProxyPassword", password, request) &&
      parser.getXMLString(amended)) {
    driverXml = amended;
  }
}

// Adds the display language and the feature-flag reply to RequestInfo, making that element under
// the root if it is missing. The two go together: without a usable reply the language is not added
// either.
void AddRequestInfoToDriverXml(WorkflowManager& manager, const std::string& featuresData,
                               std::string& driverXml) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(driverXml)) {
    // Never replaced by an empty document: the helper reports what it got.
    VORERaruz::UtilLog(40, kComponent, "Error in parsing driver XML. Request info not added.");
    return;
  }
  // Parsed only to check that the reply is well-formed; the tree is not used, and the text itself
  // goes into the request. FetchFeatureFlags leaves the text empty when its request failed.
  VORERaruz::XMLParser features;
  if (featuresData.empty() || !features.initWithXMLString(featuresData)) return;
  void* request = parser.getNodeForXQuery("/DriverInfo/RequestInfo");
  if (request == nullptr) {
    void* root = nullptr;
    if (!parser.getRootNode(root) || !parser.addChildToNode("RequestInfo", "", root, request)) {
      return;
    }
  }
  std::string amended;
  // The text is taken over only when both elements were added and the document serialised, so a
  // failure halfway does not reach the caller.
  if (parser.addChildToNode("uiDisplayLanguage", manager.config()->getAppLocale(), request) &&
      parser.addChildToNode("FeaturesData", featuresData, request) &&
      parser.getXMLString(amended)) {
    driverXml = amended;
  }
}

// Builds the messageData of a removal or an update check, where the driver XML is a child element
// and not escaped text as in an install request. The fields go into a new RequestInfo in the order
// given. Without a current product, or with driver XML that does not parse, the driverXMLData
// element is sent empty.
std::string BuildRequestDocument(
    WorkflowManager& manager, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string driverText;
  const ESDProductInfo* product = manager.metaData()->currentProduct;
  VORERaruz::XMLParser driver;
  if (product != nullptr &&
      driver.initWithXMLString(product->properties.getValue(ESDProductInfo::kDriverXMLData))) {
    void* root = nullptr;
    void* request = nullptr;
    // The root element is serialised, not the whole document, because the text is placed inside
    // another element, where an XML declaration would not be allowed.
    if (driver.getRootNode(root) && driver.addChildToNode("RequestInfo", "", root, request)) {
      for (const auto& [name, value] : fields)
        (void)driver.addChildToNode(name, value, request);
      (void)driver.getXMLStringOfNode(root, driverText);
    }
  }
  VORERaruz::XMLParser document;
  (void)document.initWithXMLString("<messageData><driverXMLData>" + driverText +
                                   "</driverXMLData></messageData>");
  void* root = nullptr;
  std::string text;
  // Parsing the joined text and serialising it again means that the result is a readable document
  // or an empty string.
  if (!document.getRootNode(root) || !document.getXMLStringOfNode(root, text)) text.clear();
  return text;
}

// SavePIIPreferences writes to this path and CheckPIIConsent reads from it, so both must get it
// here.
bool PIIPreferencesPath(std::string& path) {
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserAppSupportFolder,
                                              path)) {
    return false;
  }
  return VORERaruz::FileUtils::AppendPath(path, "Velna/PII/com.velna.pii.prefs");
}

// Reports the consent, then replaces the notice file. The event goes out first and does not depend
// on the file. Failures are only logged: with no file at the path, CheckPIIConsent asks for the
// notice again at the next start.
void SavePIIPreferences(WorkflowManager& manager, const std::string& consentButtonLabel) {
  if (manager.analytics() != nullptr) {
    (void)manager.analytics()->sendConsentEvent(kConsentAccepted, consentButtonLabel);
  }
  std::string path;
  if (!PIIPreferencesPath(path)) {
    VORERaruz::UtilLog(50, kComponent, "Save PII failed - File: %s", path.c_str());
    return;
  }
  // A root run writes the notice file into the user's folder as that user.
  VORERaruz::ScopedUserFileAccess asUser(VORERaruz::ScopedUserFileAccess::kConsoleUser);
  // Without the user's access nothing is touched. `asUser` lives to the end of the function, so
  // the removal, the new folder and the write below all fall within its scope.
  if (!asUser.usable()) {
    VORERaruz::UtilLog(50, kComponent, "Save PII failed - File: %s", path.c_str());
    return;
  }
  bool isDirectory = false;
  // The old entry has to go because WritePrivateFile refuses an existing path. A failed removal is
  // only a warning here; the write then fails and logs the error.
  if (VORERaruz::FileUtils::PathExists(path, isDirectory)) {
    const bool removed = isDirectory
                             ? VORERaruz::FileUtils::DeleteDirectoryAtPath(path, true, false)
                             : VORERaruz::FileUtils::DeleteFileAtPath(path);
    if (!removed) VORERaruz::UtilLog(40, kComponent, "Failed to remove %s", path.c_str());
  } else {
    std::string parent = path;
    (void)VORERaruz::FileUtils::GetParentDirectory(parent);
    (void)VORERaruz::FileUtils::CreateDirectoryAtPathEx(parent, nullptr, false);
  }

  // CheckPIIConsent looks up the row piiNoticeShown by its key and accepts "yes" in any letter
  // case; a change to that key or value would make the notice appear at each start.
  const std::pair<const char*, std::string> rows[] = {
      {"piiNoticeShown", "YES"},
      {"piiNoticeVersion", "2.0"},
      {"timestamp", LocalTimestamp()},
      {"velnaID", manager.profile().getEmail()},
      {"userGuid", manager.profile().getUserId()},
      {"locale", manager.config()->getAppLocale()},
      {"consentButtonLabel", consentButtonLabel}};
  VORERaruz::XMLParser document;
  void* root = nullptr;
  bool built = document.initWithXMLString("<prefs/>") && document.getRootNode(root);
  for (const auto& [key, value] : rows) {
    void* property = nullptr;
    // `built` stops the chain at the first failure, so neither a root nor a property that was not
    // obtained is used, and the remaining rows are passed over.
    built = built && document.addChildToNode("property", value, root, property) &&
            document.addAttributeToNode(property, "key", key);
  }
  std::string text;
  // The order matters: the file is created only after the whole document was built and serialised.
  if (!built || !document.getXMLString(text) || !WritePrivateFile(path, text)) {
    VORERaruz::UtilLog(50, kComponent, "Save PII failed - File: %s", path.c_str());
  }
}

}  // namespace user_workflow
