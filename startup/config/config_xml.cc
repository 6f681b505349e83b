/*
 * Keeps the settings in one string map and derives typed answers and service addresses from it.
 * Values enter through setValue and loadESDConfig and leave through getValue, on which isTrue and
 * the environment lookup are built. Addresses are put together anew on each call from the stored
 * environment and hosts_, so a later change of either shows in the next result. The mutex is not
 * recursive: a method holding it must not call another one that locks.
 */
#include "startup/config/config_xml.h"

#include <mutex>
#include <utility>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_utils.h"
#include "foundation/xml/xml_parser.h"

namespace {

constexpr const char* kComponent = "ConfigXml";

struct UIConfigKey {
  const char* path;
  const char* key;
};

// Each row ties the element to read to the property that receives it, so a further plain option
// needs only a key and a new row here; loadESDConfig walks the table.
constexpr UIConfigKey kUIConfigKeys[] = {
    {"/Config/UIConfig/HideVersion", ConfigXml::kHideVersion},
    {"/Config/UIConfig/SkipLaunch", ConfigXml::kSkipLaunch},
    {"/Config/UIConfig/SkipZepLaunch", ConfigXml::kSkipZepLaunch},
    {"/Config/UIConfig/HidePIIScreen", ConfigXml::kHidePIIScreen},
    {"/Config/UIConfig/ShowInstallOptions", ConfigXml::kShowInstallOptions},
    {"/Config/UIConfig/CarouselType", ConfigXml::kCarouselType},
    {"/Config/UIConfig/HideProductLaunch", ConfigXml::kHideProductLaunch},
};
// Kept out of the table because its value is the whole element with its markup, fetched through a
// different parser call.
constexpr const char* kLaunchProductDetailPath =
    "/Config/UIConfig/LaunchProductDetail/ProductInfo";

}  // namespace

ConfigXml::ConfigXml() : ConfigXml(velna::config::LoadServiceHosts()) {}

ConfigXml::ConfigXml(const velna::config::ServiceHosts& hosts) : hosts_(hosts) {
  properties_[kEnvironment] = "PROD";
  properties_[kAppLocale] = "en_US";
}

void ConfigXml::setValue(const std::string& key, const std::string& value) {
  std::unique_lock lock(mutex_);
  properties_[key] = value;
}

std::string ConfigXml::getValue(const std::string& key) const {
  std::shared_lock lock(mutex_);
  // Uses find because operator[] would insert an absent key while other readers share the lock.
  const auto found = properties_.find(key);
  return found == properties_.end() ? std::string() : found->second;
}

bool ConfigXml::hasValue(const std::string& key) const {
  std::shared_lock lock(mutex_);
  return properties_.count(key) != 0;
}

bool ConfigXml::isTrue(const std::string& key) const {
  // Case is folded but blanks are not trimmed: "TRUE" counts as true, " true" and "1" do not. An
  // absent key reads as empty, hence false.
  return StringUtils::ToLower(getValue(key)) == "true";
}

void ConfigXml::setCommandLineArgs(int argc, char** argv) {
  std::unique_lock lock(mutex_);
  argc_ = argc;
  argv_ = argv;
}

void ConfigXml::getCommandLineArgs(int& argc, char**& argv) const {
  std::shared_lock lock(mutex_);
  argc = argc_;
  argv = argv_;
}

bool ConfigXml::loadESDConfig(const std::string& xml) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(xml)) return false;

  // Everything is read first and stored under one lock, so a reader never
  // sees half of a configuration file.
  std::map<std::string, std::string> values;
  for (const UIConfigKey& entry : kUIConfigKeys) {
    std::string value;
    if (void* node = parser.getNodeForXQuery(entry.path)) {
      if (!parser.getNodeXMLString(node, value)) value.clear();
    }
    // Stored even when the element is missing or unreadable, so a second load leaves no value of
    // the first one behind.
    values[entry.key] = value;
  }
  std::string detail;
  if (void* node = parser.getNodeForXQuery(kLaunchProductDetailPath)) {
    if (!parser.getXMLStringOfNode(node, detail)) detail.clear();
  }
  values[kLaunchProductDetail] = detail;

  {
    std::unique_lock lock(mutex_);
    for (auto& [key, value] : values) properties_[key] = std::move(value);
  }
  // getValue takes the lock itself, so the exclusive lock has to end with the block above before
  // this call.
  VORERaruz::UtilLog(30, kComponent, "hideVersion = %s, skipLaunch = %s",
                     getValue(kHideVersion).c_str(), getValue(kSkipLaunch).c_str());
  return true;
}

velna::config::EnvironmentKind ConfigXml::getEnvironmentKind() const {
  const std::string environment = getEnvironment();
  if (environment == "STG" || environment == "STAGE") {
    return velna::config::EnvironmentKind::kStage;
  }
  if (environment == "QE") return velna::config::EnvironmentKind::kQE;
  return velna::config::EnvironmentKind::kProduction;
}

std::string ConfigXml::getFeatureServiceBaseURL() const {
  // Resolved before locking, because getEnvironmentKind takes the same mutex through getValue. The
  // number is the index into the host arrays, so the enum and the arrays have to keep the same
  // order.
  const int kind = static_cast<int>(getEnvironmentKind());
  std::shared_lock lock(mutex_);
  return "https://" + hosts_.featureService[kind] + "/velna-ffc-external";
}

std::string ConfigXml::getFeaturesURL() const {
  return getFeatureServiceBaseURL() + "/core/v3/features";
}

std::string ConfigXml::getProductCDNBaseURL() const {
  const int kind = static_cast<int>(getEnvironmentKind());
  std::shared_lock lock(mutex_);
  return "https://" + hosts_.productCdn[kind];
}

std::string ConfigXml::getProductsURL() const {
  return getProductCDNBaseURL() + "/core/v4/products/all";
}

std::string ConfigXml::getApplicationsServiceURL() const {
  VORERaruz::OSUtils::OSVersion version;
  std::string osVersion;
  (void)VORERaruz::OSUtils::GetCurrentOSVersion(version);
  VORERaruz::OSUtils::GetOSVersionStringFromOSVersion(version, osVersion);

  // A multimap keeps the pairs ordered by name, and pairs of the same name in
  // the order they were added.
  std::multimap<std::string, std::string> query;
  // The query comes out as name=Vorella, name=VIDOR, osVersion, platform: platform is added before
  // osVersion but sorts after it.
  query.emplace("name", "Vorella");
  query.emplace("name", "VIDOR");
  query.emplace("platform", "osx10");
  query.emplace("osVersion", osVersion);

  std::string url = getProductCDNBaseURL() + "/core/v1/applications";
  bool first = true;
  for (const auto& [name, value] : query) {
    url += first ? "?" : "&";
    url += name + "=" + value;
    first = false;
  }
  VORERaruz::UtilLog(30, kComponent, "The resolved URL for package service is %s", url.c_str());
  return url;
}

velna::config::ServiceHosts ConfigXml::getServiceHosts() const {
  std::shared_lock lock(mutex_);
  return hosts_;
}

void ConfigXml::setServiceHosts(const velna::config::ServiceHosts& hosts) {
  std::unique_lock lock(mutex_);
  hosts_ = hosts;
}
