#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "startup/products/catalog_query_result.h"
#include "startup/products/esd_product_info.h"

class ConfigXml;

namespace VORERaruz {
class CommandLineParser;
}

// The customised-package record of the package download mode (6), filled
// from the package JSON embedded in the installer's disk image.
struct VOXRPackageInfo {
  std::string packageName;
  std::string packageId;
  std::string orgName;
  std::string orgId;
  std::string expiryTimestamp;
  std::string downloadUrl;  // address of the package download
  std::string headUrl;      // address queried before the download
  std::string downloadFileSize;
  std::string downloadFileName;  // also written by the download thread
  std::string adminConsoleUrl;
  ConfigXml* config = nullptr;  // not owned

  // Fills the ten texts from the members of the same names (matched without
  // regard to case): a string as is, a number as decimal text, a boolean as
  // "true"/"false", missing or null as "". An array or object member leaves
  // its field as it was. False when the text is not JSON.
  bool initFromJson(const std::string& json);
};

// The list of products that one run works on, with what the run knows about
// them as a whole. Filled once during start-up by the reader of the mode,
// then checked by runSanityCheck.
//
// Ownership: the application context owns the list; the list owns its
// records and the package record.
//
// Threads: readers run on the main thread before the workflow starts; later
// the workflow thread sets currentProduct and per-record state while the
// views read them. No lock of its own.
class ESDMetaData {
 public:
  using ProductList = std::vector<std::unique_ptr<ESDProductInfo>>;

  // The locales offered when the product description names none.
  static const std::vector<std::string>& PresetLanguages();

  explicit ESDMetaData(ConfigXml* config);
  ~ESDMetaData() = default;
  ESDMetaData(const ESDMetaData&) = delete;
  ESDMetaData& operator=(const ESDMetaData&) = delete;

  // Modes 1 and 2.
  bool readFromCommandLine(const VORERaruz::CommandLineParser& commandLine);
  // Modes 0 and 5. False when the file cannot be read or names no product
  // with both its code (SAPCode) and its version (CodexVersion, else
  // BaseVersion). Throws
  // std::runtime_error when the installer's folder cannot be determined for
  // the language fallback.
  bool readFromDriverXml(const std::string& driverXmlPath);
  // The languages of products/<esdDirectory>/Application.json beside the
  // installer. Throws std::runtime_error when the installer's folder cannot
  // be determined.
  void readSupportedLanguages(ESDProductInfo& product);
  // Mode 4.
  bool readFromSuiteXml(const std::string& suiteXmlPath);
  // Mode 6.
  bool readVOXRPackageJson(const std::string& json);

  // In mode 6 the package's head and download addresses must be https
  // addresses of a package-download host, and the admin-console address one
  // of an admin-console host (else it is replaced by the production admin
  // console). In modes 0, 4 and 5 a product description that failed to read
  // fails the check. True otherwise.
  bool runSanityCheck(int32_t mode);

  // VAD install mode: downloads the product catalog of the configuration's
  // product CDN through the package download manager and writes what it
  // offers for the current product and its dependencies into the product's
  // driver XML (property "driverXMLData") and codexVersion (see
  // startup/products/catalog_dependency_resolver.h). Blocks the calling
  // thread until the download ends, at most about three minutes, or until
  // the thread's stop flag (the run's cancel) ends it. A failed or cancelled
  // download changes nothing. Neither throws nor logs. Says whether a
  // catalog was read, came but could not be read, did not come, or was
  // cancelled.
  velna::catalog::CatalogQueryResult resolveDependenciesFromCatalog();

  // The UI configuration file of the mode; empty when there is none. Throws
  // std::runtime_error in mode 5 when the bundle cannot be determined.
  std::string getUIConfigFilePath(int32_t mode);

  void setHideProductLaunchForAll(const std::string& value);
  int32_t getSelectedProductCount() const;
  int32_t getCompletedProductCount() const;
  int32_t getSkippedProductCount() const;
  bool isNonQVProduct() const { return nonQVProduct_; }
  bool isRQMRequired() const { return rqmRequired_; }

  // Each selected record's weight := its install size / the selected total;
  // when the total is not positive every selected record gets an equal share.
  void computeProductProgressWeights();

  ProductList::iterator productsBegin() { return products_.begin(); }
  ProductList::iterator productsEnd() { return products_.end(); }
  ProductList::const_iterator productsBegin() const { return products_.begin(); }
  ProductList::const_iterator productsEnd() const { return products_.end(); }
  size_t productCount() const { return products_.size(); }

  std::string name;
  std::string version;
  std::map<std::string, std::string> icons;
  std::vector<std::string> supportedLanguages;
  ConfigXml* config = nullptr;
  ESDProductInfo* currentProduct = nullptr;  // into the list; set by the workflows
  std::unique_ptr<VOXRPackageInfo> packageInfo;

 private:
  ESDProductInfo& addProduct();
  // Sets supportedLanguages from a set of locales unless it holds "mul".
  void takeLanguages(const std::vector<std::string>& locales);

  ProductList products_;
  bool nonQVProduct_ = false;
  bool rqmRequired_ = true;
  bool readFailed_ = false;  // the last reader returned false
};
