#pragma once

#include <functional>
#include <string>

// The real work of the stand-in install-manager library: a product's
// package is taken from the installer's media (a ZIP in its EsdDirectory:
// "<SAPCode>.zip", else the first ZIP there) or downloaded from the product
// CDN through the package download manager
// ("https://<product CDN host>/velna/products/<SAPCode>/<version>/<platform>/<SAPCode>.zip",
// the host of the production environment in the installer's service hosts),
// extracted into "<install location>/<Name>" (the install location defaults
// to the applications folder) and recorded in the install database with its
// meta values (InstallDir, Name, InstallLang, Platform, BaseVersion,
// AppLaunch, LatestInstalledVersion). AppLaunch is the driver XML's
// "AppLaunch" element, else "bin/launch": the program a launch starts, as
// the console user.
namespace nxim_standin {

// The stand-in's own error codes (reported with type-4 reports).
enum StandinError {
  kBadDriverXml = 8101,
  kNoPackage = 8102,
  kDownloadFailed = 8103,
  kExtractionFailed = 8104,
  kDatabaseFailed = 8105,
  kNotInstalled = 8106,
  kLaunchFailed = 8107,
  kBadInstallFolder = 8108,
};

struct ProductRequest {
  std::string sapCode;
  std::string version;
  std::string baseVersion;
  std::string platform;
  std::string name;
  std::string esdDirectory;
  std::string appLaunch;
  std::string proxyUserName;
  std::string proxyPassword;

  // Reads a DriverInfo document. False when it does not parse or lacks the
  // SAP code, the version or the platform.
  bool parse(const std::string& driverXml);
};

// How a long step reports and learns that it must stop.
struct StepContext {
  std::function<void(float percent, const std::string& phase)> progress;
  std::function<bool()> stopRequested;
};

// 0, or a StandinError with `error` describing it. A stop request ends the
// install early with 0 and `stopped` set; what it had extracted is removed.
int InstallProduct(const ProductRequest& product, const std::string& installLocation,
                   const std::string& language, StepContext& context, bool& stopped,
                   std::string& error);
// Installs the new version where the installed one is, then drops the
// older version's records.
int UpdateProduct(const ProductRequest& product, const std::string& language,
                  StepContext& context, bool& stopped, std::string& error);
int UninstallProduct(const ProductRequest& product, std::string& error);
// Starts the product's AppLaunch program as the console user, not waiting.
int LaunchProduct(const ProductRequest& product, std::string& error);

// The running programs among the ConflictingProcess entries of `xml` (each
// a ProcessName, with an optional DisplayName, or a plain text naming the
// program) as "<messageData><errorData><conflictingProcesses><process>..."
// with the display names; empty when none runs.
std::string FindConflictingProcesses(const std::string& xml);

}  // namespace nxim_standin
