#include "startup/products/catalog_download.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/strings/string_utils.h"
#include "foundation/threading/thread_stop.h"
#include "package_manager/http_user_agent.h"
#include "startup/config/config_xml.h"
#include "startup/products/product_catalog.h"

using VORERaruz::FileUtils;
namespace pdm = velna::PackageDownloadManager;

namespace velna::catalog {

namespace {

// Identification of the installer towards the catalog service.
constexpr const char* kAppIdHeader = "x-velna-app-id";
constexpr const char* kAppId = "fbwm-eqzhbt-cttlayl";
constexpr const char* kApiKeyHeader = "x-api-key";
constexpr const char* kApiKey = "KT_RB_WLM_3_2";

bool IsEndStatus(uint32_t status) {
  return status == pdm::kPdmStatusPausedByError || status == pdm::kPdmStatusFatal ||
         status == pdm::kPdmStatusDone;
}

// Removes the operation location when the download is over, after the
// transfer (whose threads may still write into it) is gone. It is a run
// folder (foundation/files/run_folder.h), marked in use through `inUse`:
// one that a run which ended without this clean-up left goes when the next
// one is made.
class OperationFolder {
 public:
  OperationFolder(std::string path, velna::ScopedFd inUse)
      : path_(std::move(path)), inUse_(std::move(inUse)) {}
  ~OperationFolder() {
    (void)FileUtils::DeleteDirectoryAtPath(path_, true, true, nullptr, true);
  }
  OperationFolder(const OperationFolder&) = delete;
  OperationFolder& operator=(const OperationFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  velna::ScopedFd inUse_;
};

// Runs the transfer to its end: kDone when it finished with no error.
CatalogDownloadResult RunTransfer(CatalogTransfer& transfer, const pdm::PDMInputStruct& input,
                                  const CatalogDownloadOptions& options) {
  // A refused input or start leaves the workflow idle for good: waiting for
  // it would only end with the time-out.
  if (transfer.initialize(input) != 0) return CatalogDownloadResult::kFailed;
  if (transfer.startWorkflow() != 0) return CatalogDownloadResult::kFailed;

  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  const int64_t deadline = clock.MonotonicMillis() + options.timeoutMillis;
  pdm::PDMProgressStruct progress;
  pdm::PDMErrorStruct error;
  for (;;) {
    transfer.getCurrentProgress(progress);
    transfer.getCurrentError(error);
    clock.SleepMillis(options.pollIntervalMillis);
    if (IsEndStatus(progress.status)) break;
    if (clock.MonotonicMillis() >= deadline) return CatalogDownloadResult::kFailed;
    // The run was cancelled: the catalog changes nothing any more.
    if (VORERaruz::ThreadStopRequested()) return CatalogDownloadResult::kCancelled;
  }
  transfer.getCurrentError(error);
  return error.errorCode == pdm::kPdmNoError && progress.status == pdm::kPdmStatusDone
             ? CatalogDownloadResult::kDone
             : CatalogDownloadResult::kFailed;
}

bool ReadCatalogFile(const std::string& path, std::string& text) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<unsigned long long>(info.st_size) > ProductCatalog::kMaxCatalogSize) {
    return false;
  }
  return FileUtils::LoadContentOfFileAtPath(path, text);
}

}  // namespace

bool BuildCatalogQueryURL(const std::string& productsURL, const std::string& channel,
                          std::string& url) {
  std::string encodedChannel = channel;
  if (!StringUtils::GetURLEncodedString(encodedChannel)) return false;
  std::string out = productsURL;
  if (out.find('?') == std::string::npos) out += "?";
  out += "&channel=" + encodedChannel;
  out += "&channel=qvm&channel=noqv";
  out += "&platform=osx10";
  out += "&platform=osx10-64";
  out += "&payload=true";
  out += "&productType=Desktop";
  out += "&_type=xml";
  url = std::move(out);
  return true;
}

pdm::PDMInputStruct MakeCatalogDownloadInput(const std::string& url,
                                             const std::string& operationLocation,
                                             const ConfigXml& config) {
  pdm::PDMInputStruct input;
  input.assetInfo.workflowType = pdm::kPdmWorkflowSingleFile;
  input.assetInfo.initiatorURL = url;
  input.assetInfo.operationLocation = operationLocation;
  input.assetInfo.targetFileName = kCatalogFileName;
  input.assetInfo.reservedFlag = 0;
  input.assetInfo.validateSignature = 0;
  input.preferences.proxyUserName = config.getValue(ConfigXml::kProxyUserName);
  input.preferences.proxyPassword = config.getValue(ConfigXml::kProxyPassword);
  input.preferences.singleStream = 1;
  input.preferences.maxStreamBytes = pdm::kPdmMaxDocumentBytes;
  input.preferences.extraHeaders[kAppIdHeader] = kAppId;
  input.preferences.extraHeaders[kApiKeyHeader] = kApiKey;
  input.preferences.extraHeaders["User-Agent"] =
      velna::Vorella::HTTPUserAgent::getHTTPUserAgentForFFC();
  return input;
}

CatalogDownloadResult DownloadCatalog(const std::string& url, const ConfigXml& config,
                                      const CatalogDownloadOptions& options,
                                      std::string& catalogText) {
  constexpr CatalogDownloadResult kFailed = CatalogDownloadResult::kFailed;
  std::string parent = options.temporaryFolder;
  if (parent.empty() && !FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, parent)) {
    return kFailed;
  }
  std::string guid;
  if (!StringUtils::GUIDString(guid)) return kFailed;
  const std::string location = parent + "/" + guid;
  // Our own private folder: a name that is already taken is never used.
  velna::ScopedFd inUse;
  if (!VORERaruz::MakeNamedRunFolder(parent, guid, &StringUtils::IsGUIDString, inUse)) {
    return kFailed;
  }
  OperationFolder folder(location, std::move(inUse));

  CatalogDownloadResult result = kFailed;
  {
    std::unique_ptr<CatalogTransfer> transfer =
        options.makeTransfer ? options.makeTransfer() : MakePackageDownloadTransfer();
    if (transfer == nullptr) return kFailed;
    result = RunTransfer(*transfer, MakeCatalogDownloadInput(url, location, config), options);
  }
  if (result != CatalogDownloadResult::kDone) return result;
  // A file that cannot be read counts as an empty catalog, not as a failed
  // download.
  std::string text;
  if (!ReadCatalogFile(location + "/" + kCatalogFileName, text)) text.clear();
  catalogText = std::move(text);
  return CatalogDownloadResult::kDone;
}

}  // namespace velna::catalog
