#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/clock.h"
#include "package_manager/pdm_records.h"

class ConfigXml;

namespace velna::PackageDownloadManager {
struct AssetDownloadOptions;
}

namespace velna::catalog {

// The catalog channel asked for when the driver XML names none.
inline constexpr const char* kDefaultCatalogChannel = "sti";
// Name of the downloaded catalog file in the operation location.
inline constexpr const char* kCatalogFileName = "ffc.xml";

// The catalog request address: `productsURL`, a "?" unless it already holds
// one, then "&channel=" with the percent-encoded `channel`, the two fixed
// channels, both platforms, and the payload, product-type and format
// parameters. False (and `url` unchanged) when the channel is not UTF-8.
[[nodiscard]] bool BuildCatalogQueryURL(const std::string& productsURL,
                                        const std::string& channel, std::string& url);

// The package-download input of the catalog: one file (workflow type 1)
// from `url` named kCatalogFileName in `operationLocation`, no signature
// check, one stream without a size query, the proxy credentials of the
// configuration, and the application-id, API-key and User-Agent headers of
// the catalog service.
PackageDownloadManager::PDMInputStruct MakeCatalogDownloadInput(
    const std::string& url, const std::string& operationLocation, const ConfigXml& config);

// One download as the catalog query drives it: the operations of the
// package download manager's handle that it uses. Results as the handle
// defines them (0 = accepted/started). Destroying the object closes a
// running download and waits for its threads.
class CatalogTransfer {
 public:
  virtual ~CatalogTransfer() = default;
  virtual int initialize(const PackageDownloadManager::PDMInputStruct& input) = 0;
  virtual int startWorkflow() = 0;
  virtual void getCurrentProgress(PackageDownloadManager::PDMProgressStruct& progress) = 0;
  virtual void getCurrentError(PackageDownloadManager::PDMErrorStruct& error) = 0;
};

using CatalogTransferFactory = std::function<std::unique_ptr<CatalogTransfer>()>;

// A transfer over a new AssetDownloadHandle of the package download manager
// (with its default options, or the given ones).
std::unique_ptr<CatalogTransfer> MakePackageDownloadTransfer();
std::unique_ptr<CatalogTransfer> MakePackageDownloadTransfer(
    const PackageDownloadManager::AssetDownloadOptions& options);

struct CatalogDownloadOptions {
  // Makes the transfer of one download; empty: MakePackageDownloadTransfer().
  CatalogTransferFactory makeTransfer;
  // Time source of the polling and of the overall bound; null: SystemClock().
  const Clock* clock = nullptr;
  int64_t pollIntervalMillis = 100;
  // The whole download must end within this time, or it is given up.
  int64_t timeoutMillis = 180000;
  // Folder in which the private operation location is made; empty: the
  // temporary folder (FileUtils folder 17).
  std::string temporaryFolder;
};

// How a catalog download ended.
enum class CatalogDownloadResult {
  kDone,       // the catalog's text is in `catalogText`
  kFailed,     // no catalog came
  kCancelled,  // the calling thread's stop flag ended the download
};

// Downloads the catalog from `url` into a fresh private folder (0700, named
// by a new GUID) and returns its text in `catalogText`. Blocks the calling
// thread until the download ends or the time-out passes, polling at the
// configured interval. kFailed when the folder cannot be made, the transfer
// refuses the input or the start, the download ends other than done or with
// an error recorded, or the time-out passes; kCancelled when the calling
// thread's stop flag is found set at a poll before the download ended. A
// download that ends well but leaves no readable regular file of at most
// ProductCatalog::kMaxCatalogSize bytes gives kDone and an empty text. The
// transfer is destroyed and then the folder removed with everything in it,
// whatever the outcome.
[[nodiscard]] CatalogDownloadResult DownloadCatalog(const std::string& url,
                                                    const ConfigXml& config,
                                                    const CatalogDownloadOptions& options,
                                                    std::string& catalogText);

}  // namespace velna::catalog
