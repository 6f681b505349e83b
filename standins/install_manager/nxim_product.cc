#include "standins/install_manager/nxim_product.h"

#include <dirent.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/extract/unzip_handler.h"
#include "startup/config/service_hosts.h"
#include "stores/install_db/ruv_db_communicator.h"
#include "stores/install_db/ruv_sqlite_wrapper.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace nxim_standin {
namespace {

using VORERaruz::FileUtils;
namespace pdm = velna::PackageDownloadManager;

std::string Value(VORERaruz::XMLParser& parser, const char* query) {
  std::string value;
  (void)parser.stringValueForXQuery(query, value);
  return value;
}

// A name that may become one path component.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string FamilyText(const std::string& platform) {
  return NXRUVDBHelper::getProcessorFamily(platform) == 0 ? "32Bit" : "64Bit";
}

std::string Now() {
  char text[32];
  time_t now = time(nullptr);
  struct tm parts {};
  gmtime_r(&now, &parts);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// The install database, opened read-write for one change.
class InstallDb {
 public:
  bool open() {
    std::string path = RUVWrapper::RUVDBCommunicator::DefaultDbPath();
    if (path.empty()) return false;
    std::string folder = path.substr(0, path.rfind('/'));
    if (!FileUtils::CreateDirectoryAtPathEx(folder, nullptr, false)) return false;
    return wrapper_.initWithDBPath(path.c_str(), 1) && wrapper_.beginTransction("NXIM");
  }
  bool run(const std::string& sql, const std::vector<std::string>& parameters) {
    return wrapper_.executeGeneralSQLQueryWithCallbackAndContext(sql, parameters, nullptr);
  }
  bool put(const char* table, const RUVColumnMap& values) {
    return wrapper_.insertOrReplaceRecordWithMapIntoTable(values, table);
  }
  std::string meta(const ProductRequest& product, const char* key) {
    RUVColumnMap predicates = {{"SAPCode", product.sapCode},
                               {"ProductVersion", product.version},
                               {"ProcessorFamily", FamilyText(product.platform)},
                               {"Key", key}};
    RUVColumnMap wanted = {{"Value", ""}};
    (void)wrapper_.getMapValuesWithMapAndPredicatesFromTable(
        predicates, " == ", " AND ", "product_installation_meta_info", wanted);
    return wanted["Value"];
  }
  // (version, install folder) of every install of `sapCode`.
  std::vector<std::pair<std::string, std::string>> installs(const std::string& sapCode) {
    std::vector<velna::stores::SqlRow> rows;
    std::vector<std::pair<std::string, std::string>> found;
    if (!wrapper_.executeGeneralSQLQueryWithCallbackAndContext(
            "SELECT ProductVersion, Value FROM product_installation_meta_info WHERE SAPCode = "
            "? "
            "AND Key = 'InstallDir'",
            {sapCode}, &rows)) {
      return found;
    }
    for (const velna::stores::SqlRow& row : rows) {
      if (row.values.size() == 2 && row.values[0] && row.values[1]) {
        found.emplace_back(*row.values[0], *row.values[1]);
      }
    }
    return found;
  }
  bool commit() { return wrapper_.endTransaction("NXIM"); }

 private:
  RUVSqliteWrapper wrapper_;
};

bool RecordInstall(const ProductRequest& product, const std::string& folder,
                   const std::string& language, const std::string& package) {
  InstallDb db;
  if (!db.open()) return false;
  const std::string family = FamilyText(product.platform);
  bool ok = db.put("product_installation_info", {{"SAPCode", product.sapCode},
                                                 {"ProductVersion", product.version},
                                                 {"ProcessorFamily", family},
                                                 {"Status", "1"}});
  const std::pair<const char*, std::string> meta[] = {{"InstallDir", folder},
                                                      {"Name", product.name},
                                                      {"InstallLang", language},
                                                      {"Platform", product.platform},
                                                      {"BaseVersion", product.baseVersion},
                                                      {"AppLaunch", product.appLaunch}};
  for (const auto& [key, value] : meta) {
    ok = ok && db.put("product_installation_meta_info", {{"SAPCode", product.sapCode},
                                                         {"ProductVersion", product.version},
                                                         {"ProcessorFamily", family},
                                                         {"Key", key},
                                                         {"Value", value}});
  }
  if (!product.baseVersion.empty()) {
    ok =
        ok && db.put("product_installation_meta_info", {{"SAPCode", product.sapCode},
                                                        {"ProductVersion", product.baseVersion},
                                                        {"ProcessorFamily", family},
                                                        {"Key", "LatestInstalledVersion"},
                                                        {"Value", product.version}});
  }
  ok = ok && db.put("package_installation_info", {{"SAPCode", product.sapCode},
                                                  {"ProductVersion", product.version},
                                                  {"ProcessorFamily", family},
                                                  {"PackageName", package},
                                                  {"PackageVersion", product.version}});
  ok = ok && db.put("user_action_info", {{"SAPCode", product.sapCode},
                                         {"ProductVersion", product.version},
                                         {"ProcessorFamily", family},
                                         {"Action", "install"},
                                         {"TimeOfAction", Now()}});
  return db.commit() && ok;
}

// The ZIP of the product in its media folder, or empty.
std::string PackageInMedia(const ProductRequest& product) {
  if (product.esdDirectory.empty()) return "";
  std::string named = product.esdDirectory + "/" + product.sapCode + ".zip";
  if (FileUtils::PathExists(named)) return named;
  std::vector<std::string> zips;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(product.esdDirectory.c_str()), closedir);
  if (!dir) return "";
  while (struct dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) zips.push_back(name);
  }
  std::sort(zips.begin(), zips.end());
  return zips.empty() ? "" : product.esdDirectory + "/" + zips[0];
}

// Downloads the product's ZIP from the CDN into `folder`; 0 or an error.
int DownloadPackage(const ProductRequest& product, const std::string& folder,
                    StepContext& context, bool& stopped, std::string& path,
                    std::string& error) {
  velna::config::ServiceHosts hosts = velna::config::LoadServiceHosts();
  const std::string& host = hosts.productCdn[0];
  pdm::PDMInputStruct input;
  input.assetInfo.workflowType = 1;
  input.assetInfo.initiatorURL = "https://" + host + "/velna/products/" + product.sapCode +
                                 "/" + product.version + "/" + product.platform + "/" +
                                 product.sapCode + ".zip";
  input.assetInfo.operationLocation = folder;
  input.assetInfo.targetFileName = product.sapCode + ".zip";
  input.assetInfo.validateSignature = 0;
  input.preferences.proxyUserName = product.proxyUserName;
  input.preferences.proxyPassword = product.proxyPassword;
  pdm::AssetDownloadHandle handle;
  if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) {
    error = "cannot start the download of " + input.assetInfo.initiatorURL;
    return kDownloadFailed;
  }
  while (true) {
    pdm::PDMProgressStruct progress;
    (void)handle.getCurrentProgress(progress);
    if (progress.percent >= 0) {
      context.progress(10.0f + 0.6f * static_cast<float>(progress.percent), "download");
    }
    if (progress.status == 32) break;
    if (progress.status == 2 || progress.status == 4) {
      pdm::PDMErrorStruct failure;
      (void)handle.getCurrentError(failure);
      error = "download of " + input.assetInfo.initiatorURL + " failed with " +
              std::to_string(failure.errorCode);
      return kDownloadFailed;
    }
    if (context.stopRequested()) {
      (void)handle.closeWorkflow();
      stopped = true;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  path = folder + "/" + product.sapCode + ".zip";
  return 0;
}

}  // namespace

bool ProductRequest::parse(const std::string& driverXml) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(driverXml)) return false;
  sapCode = Value(parser, "/DriverInfo/ProductInfo/SAPCode");
  // The document that the installer builds from its command line (uninstall,
  // update, launch) spells the element "SapCode".
  if (sapCode.empty()) sapCode = Value(parser, "/DriverInfo/ProductInfo/SapCode");
  version = Value(parser, "/DriverInfo/ProductInfo/CodexVersion");
  baseVersion = Value(parser, "/DriverInfo/ProductInfo/BaseVersion");
  platform = Value(parser, "/DriverInfo/ProductInfo/Platform");
  name = Value(parser, "/DriverInfo/ProductInfo/Name");
  esdDirectory = Value(parser, "/DriverInfo/ProductInfo/EsdDirectory");
  appLaunch = Value(parser, "/DriverInfo/ProductInfo/AppLaunch");
  proxyUserName = Value(parser, "/DriverInfo/RequestInfo/ProxyUserName");
  proxyPassword = Value(parser, "/DriverInfo/RequestInfo/ProxyPassword");
  if (!IsPlainName(name)) name = sapCode;
  if (appLaunch.empty()) appLaunch = "bin/launch";
  return IsPlainName(sapCode) && IsPlainName(version) && IsPlainName(platform);
}

int InstallProduct(const ProductRequest& product, const std::string& installLocation,
                   const std::string& language, StepContext& context, bool& stopped,
                   std::string& error) {
  stopped = false;
  std::string parent = installLocation;
  if (parent.empty() && !FileUtils::GetDirectoryPath(0, parent)) {
    error = "no applications folder";
    return kBadInstallFolder;
  }
  const std::string folder = parent + "/" + product.name;
  if (parent[0] != '/' || FileUtils::IsOSSpecialPath(folder)) {
    error = "refused install folder " + folder;
    return kBadInstallFolder;
  }
  std::string package = PackageInMedia(product);
  std::string downloads;
  if (package.empty()) {
    std::string temp;
    if (!FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, temp)) return kNoPackage;
    downloads = temp + "/VelnaNXIM-XXXXXX";
    if (mkdtemp(downloads.data()) == nullptr) {
      error = "no download folder";
      return kNoPackage;
    }
    int result = DownloadPackage(product, downloads, context, stopped, package, error);
    if (result != 0 || stopped) {
      (void)FileUtils::DeleteDirectoryAtPath(downloads, true, false);
      return result;
    }
  }
  context.progress(75.0f, "extract");
  const bool existed = FileUtils::PathExists(folder);
  pdm::UnzipHandler unzip;
  bool extracted =
      FileUtils::CreateDirectoryAtPathEx(folder, nullptr, false) &&
      unzip.unzip(package.c_str(), folder.c_str(), false, pdm::UnzipHandler::kEntryMode);
  if (!downloads.empty()) (void)FileUtils::DeleteDirectoryAtPath(downloads, true, false);
  if (!extracted) {
    if (!existed) (void)FileUtils::DeleteDirectoryAtPath(folder, true, false);
    error = "cannot extract " + package + " into " + folder;
    return kExtractionFailed;
  }
  if (context.stopRequested()) {
    if (!existed) (void)FileUtils::DeleteDirectoryAtPath(folder, true, false);
    stopped = true;
    return 0;
  }
  std::string packageName;
  (void)FileUtils::GetFileNameFromPath(package, packageName);
  if (!RecordInstall(product, folder, language, packageName)) {
    error = "cannot record the install in the install database";
    return kDatabaseFailed;
  }
  context.progress(95.0f, "record");
  return 0;
}

int UpdateProduct(const ProductRequest& product, const std::string& language,
                  StepContext& context, bool& stopped, std::string& error) {
  std::vector<std::pair<std::string, std::string>> previous;
  {
    InstallDb db;
    if (!db.open()) {
      error = "no install database";
      return kDatabaseFailed;
    }
    previous = db.installs(product.sapCode);
    (void)db.commit();
  }
  // The update goes where the installed version is.
  std::string parent;
  for (const auto& [version, folder] : previous) {
    if (version != product.version && folder.rfind('/') != std::string::npos) {
      parent = folder.substr(0, folder.rfind('/'));
    }
  }
  int result = InstallProduct(product, parent, language, context, stopped, error);
  if (result != 0 || stopped) return result;
  InstallDb db;
  bool ok = db.open();
  for (const auto& [version, folder] : previous) {
    if (version == product.version) continue;
    for (const char* table : {"product_installation_info", "product_installation_meta_info",
                              "package_installation_info"}) {
      ok = ok && db.run(std::string("DELETE FROM ") + table +
                            " WHERE SAPCode = ? AND ProductVersion = ?",
                        {product.sapCode, version});
    }
  }
  if (!db.commit() || !ok) {
    error = "cannot replace the records of the older version";
    return kDatabaseFailed;
  }
  return 0;
}

int UninstallProduct(const ProductRequest& product, std::string& error) {
  InstallDb db;
  if (!db.open()) {
    error = "no install database";
    return kDatabaseFailed;
  }
  std::string folder = db.meta(product, "InstallDir");
  if (folder.empty()) {
    (void)db.commit();
    error = product.sapCode + " " + product.version + " is not installed";
    return kNotInstalled;
  }
  if (folder[0] != '/' || FileUtils::IsOSSpecialPath(folder) ||
      (FileUtils::PathExists(folder) &&
       !FileUtils::DeleteDirectoryAtPath(folder, true, false))) {
    (void)db.commit();
    error = "cannot remove " + folder;
    return kExtractionFailed;
  }
  const std::vector<std::string> key = {product.sapCode, product.version,
                                        FamilyText(product.platform)};
  const char* where = " WHERE SAPCode = ? AND ProductVersion = ? AND ProcessorFamily = ?";
  bool ok = true;
  for (const char* table : {"product_installation_info", "product_installation_meta_info",
                            "package_installation_info"}) {
    ok = ok && db.run(std::string("DELETE FROM ") + table + where, key);
  }
  ok = ok && db.put("user_action_info", {{"SAPCode", product.sapCode},
                                         {"ProductVersion", product.version},
                                         {"ProcessorFamily", FamilyText(product.platform)},
                                         {"Action", "uninstall"},
                                         {"TimeOfAction", Now()}});
  if (!db.commit() || !ok) {
    error = "cannot remove the install records";
    return kDatabaseFailed;
  }
  return 0;
}

int LaunchProduct(const ProductRequest& product, std::string& error) {
  InstallDb db;
  if (!db.open()) {
    error = "no install database";
    return kDatabaseFailed;
  }
  std::string folder = db.meta(product, "InstallDir");
  std::string launch = db.meta(product, "AppLaunch");
  (void)db.commit();
  if (folder.empty() || launch.empty()) {
    error = product.sapCode + " " + product.version + " is not installed";
    return kNotInstalled;
  }
  std::string program = folder + "/" + launch;
  unsigned long ignored = 0;
  unsigned long exitCode = 0;
  if (launch.find("..") != std::string::npos ||
      !VORERaruz::ProcessUtils::LaunchProcessDeElevated(program, {}, ignored, false, exitCode,
                                                        false)) {
    error = "cannot launch " + program + " as the console user";
    return kLaunchFailed;
  }
  return 0;
}

std::string FindConflictingProcesses(const std::string& xml) {
  VORERaruz::XMLParser input;
  if (!input.initWithXMLString(xml)) return "";
  int count = 0;
  void* list = input.getNodeListForXQuery("//ConflictingProcess", &count);
  std::vector<std::pair<std::string, std::string>> wanted;  // program, display name
  for (int i = 0; i < count; ++i) {
    void* node = input.getNodeAtIndexFromNodeList(list, i);
    std::map<std::string, std::string> children = input.getMapFromNode(node);
    std::string program = children["ProcessName"];
    if (program.empty() && children.empty())
      (void)input.getNodeValueAtIndexFromNodeList(list, i, program);
    if (program.empty()) continue;
    std::string display = children["DisplayName"].empty() ? program : children["DisplayName"];
    wanted.emplace_back(program, display);
  }
  std::vector<std::string> running;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (proc && !wanted.empty()) {
    struct dirent* entry = readdir(proc.get());
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path;
    std::string name;
    if (!VORERaruz::getProcessNameFromPID(atoi(entry->d_name), path)) continue;
    (void)FileUtils::GetFileNameFromPath(path, name);
    for (auto& [program, display] : wanted) {
      if (name == program &&
          std::find(running.begin(), running.end(), display) == running.end()) {
        running.push_back(display);
      }
    }
  }
  if (running.empty()) return "";
  VORERaruz::XMLParser answer;
  void* root = nullptr;
  void* errorData = nullptr;
  void* processes = nullptr;
  std::string text;
  (void)answer.initWithXMLString("<messageData/>");
  (void)answer.getRootNode(root);
  (void)answer.addChildToNode("errorData", "", root, errorData);
  (void)answer.addChildToNode("conflictingProcesses", "", errorData, processes);
  for (const std::string& display : running)
    (void)answer.addChildToNode("process", display, processes);
  (void)answer.getXMLString(text);
  return text;
}

}  // namespace nxim_standin
