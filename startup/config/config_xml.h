#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "startup/config/service_hosts.h"

// The run's configuration: one string-to-string property map filled at
// start-up (defaults, command line, the installer's configuration XML, the
// signed configuration file) and read for the whole run by the workflows and
// the view mediators. It also keeps the process's argc/argv and builds the
// addresses of the web services from the environment name and the service
// hosts (service_hosts.h).
//
// Ownership: the application context owns the one instance; everyone else
// keeps a non-owning pointer.
//
// Threads: every member may be called from any thread. Reads never insert
// into the map; a reader on one thread and a writer on another (the workflow
// storing proxy credentials while the view reads) are serialised by an
// internal reader-writer lock. Getters return copies.
class ConfigXml {
 public:
  // Keys of the run.
  static constexpr const char* kEnvironment = "environment";
  static constexpr const char* kAppLocale = "appLocale";
  static constexpr const char* kProductInstallLanguage = "productInstallLanguage";
  static constexpr const char* kProductInstallLocation = "productInstallLocation";
  static constexpr const char* kProductDownloadLocation = "productDownloadLocation";
  static constexpr const char* kProductDownloadLocationFromStarter =
      "productDownloadLocationFromStarter";
  static constexpr const char* kEsdSourcePath = "esdSourcePath";
  static constexpr const char* kDeleteUserPreferences = "deleteUserPreferences";
  static constexpr const char* kSkipUpdateInfo = "skipUpdateInfo";
  static constexpr const char* kProxyUserName = "proxyUserName";
  static constexpr const char* kProxyPassword = "proxyPassword";
  static constexpr const char* kHideVersion = "hideVersion";
  static constexpr const char* kSkipLaunch = "skipLaunch";
  static constexpr const char* kSkipZepLaunch = "skipZepLaunch";
  static constexpr const char* kHidePIIScreen = "hidePIIScreen";
  static constexpr const char* kShowInstallOptions = "showInstallOptions";
  static constexpr const char* kCarouselType = "carouselType";
  static constexpr const char* kHideProductLaunch = "hideProductLaunch";
  static constexpr const char* kLaunchProductDetail = "launchProductDetail";

  // The two defaults ("environment" = "PROD", "appLocale" = "en_US") and the
  // service hosts of the installer's configuration file (LoadServiceHosts()).
  ConfigXml();
  // The same with the given service hosts.
  explicit ConfigXml(const velna::config::ServiceHosts& hosts);
  ~ConfigXml() = default;
  ConfigXml(const ConfigXml&) = delete;
  ConfigXml& operator=(const ConfigXml&) = delete;

  // Inserts or overwrites.
  void setValue(const std::string& key, const std::string& value);
  // A copy of the value; empty when the key is absent (which stays absent).
  std::string getValue(const std::string& key) const;
  // True when the key is present.
  bool hasValue(const std::string& key) const;

  void setAppLocale(const std::string& value) { setValue(kAppLocale, value); }
  std::string getAppLocale() const { return getValue(kAppLocale); }
  std::string getEnvironment() const { return getValue(kEnvironment); }
  void setProductInstallLocation(const std::string& value) {
    setValue(kProductInstallLocation, value);
  }
  std::string getProductInstallLocation() const { return getValue(kProductInstallLocation); }
  // `fromStarter`: the folder is the one the run's starter named on its
  // command line (--downloadDir), which the package download writes with the
  // starter's identity; any other (the user's Downloads folder, the folder
  // chosen on the options page) is the console user's.
  void setProductDownloadLocation(const std::string& value, bool fromStarter = false) {
    setValue(kProductDownloadLocation, value);
    setValue(kProductDownloadLocationFromStarter, fromStarter ? "true" : "false");
  }
  std::string getProductDownloadLocation() const { return getValue(kProductDownloadLocation); }
  bool isProductDownloadLocationFromStarter() const {
    return isTrue(kProductDownloadLocationFromStarter);
  }
  void setProductInstallLanguage(const std::string& value) {
    setValue(kProductInstallLanguage, value);
  }
  std::string getProductInstallLanguage() const { return getValue(kProductInstallLanguage); }
  std::string getCarouselType() const { return getValue(kCarouselType); }

  // True when the value, lower-cased, is exactly "true".
  bool isHideVersion() const { return isTrue(kHideVersion); }
  bool isSkipLaunch() const { return isTrue(kSkipLaunch); }
  bool isSkipZepLaunch() const { return isTrue(kSkipZepLaunch); }
  bool isHidePIIScreen() const { return isTrue(kHidePIIScreen); }
  bool isShowInstallOptions() const { return isTrue(kShowInstallOptions); }
  bool isSkipUpdateInfo() const { return isTrue(kSkipUpdateInfo); }
  bool isHideProductLaunch() const { return isTrue(kHideProductLaunch); }

  // The pair is kept as given (argv is not copied: it must outlive the
  // configuration, as the process's own argv does).
  void setCommandLineArgs(int argc, char** argv);
  void getCommandLineArgs(int& argc, char**& argv) const;

  // Reads the user-interface options of the installer's configuration XML
  // ("/Config/UIConfig/..."), storing every one of the eight keys (empty when
  // its element is missing). False, nothing changed, when the text is not XML.
  bool loadESDConfig(const std::string& xml);

  // The addresses of the web services of the environment: "STG" or "STAGE"
  // select stage, "QE" QE, anything else production (exact comparison).
  velna::config::EnvironmentKind getEnvironmentKind() const;
  std::string getFeatureServiceBaseURL() const;
  std::string getFeaturesURL() const;
  std::string getProductCDNBaseURL() const;
  std::string getProductsURL() const;
  // The applications query of the CDN, with the current OS version.
  std::string getApplicationsServiceURL() const;

  // The service hosts of this run.
  velna::config::ServiceHosts getServiceHosts() const;
  void setServiceHosts(const velna::config::ServiceHosts& hosts);

 private:
  bool isTrue(const std::string& key) const;

  mutable std::shared_mutex mutex_;  // guards everything below
  std::map<std::string, std::string> properties_;
  int argc_ = 0;
  char** argv_ = nullptr;
  velna::config::ServiceHosts hosts_;
};
