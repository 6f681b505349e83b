#pragma once

// Helpers of the package manager's download tests: a loopback HTTPS server
// trusted through a test CA, short timing, deterministic bodies, validation
// data, a stand-in asset class for manifests and a poller of the handle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "package_manager/asset_download_handle.h"
#include "package_manager/workflow/package_asset.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"

namespace pdm_test {

using velna::PackageDownloadManager::AssetDownloadHandle;
using velna::PackageDownloadManager::AssetDownloadOptions;
using velna::PackageDownloadManager::PDMErrorStruct;
using velna::PackageDownloadManager::PDMInputStruct;
using velna::PackageDownloadManager::PDMProgressStruct;

inline constexpr uint64_t kSegment = 65536;

using velna::testing::MakeBody;

// The engine's and the manager's waits shortened for tests.
AssetDownloadOptions FastOptions();

// The text of a validation data file (MD5 per `segmentSize` bytes) of
// `body`, written through the validator's own writer in `dir`.
std::string ValidationXml(const velna::testing::TempDir& dir, const std::string& body,
                          uint32_t segmentSize = kSegment);

// A manifest listing the given asset elements.
std::string Manifest(const std::vector<std::string>& assets);
// One asset element; empty arguments are left out.
std::string AssetXml(const std::string& assetPath, const std::string& assetRelPath,
                     const std::string& validationURL, const std::string& validationRelURL,
                     uint64_t size, int sequence = 1);

// Records every progress and error report of the client intercept.
class InterceptRecorder : public velna::PackageDownloadManager::IPDMIntercept {
 public:
  int execute(const velna::PackageDownloadManager::PDMInterceptType& kind, const void* data,
              unsigned int size) override;
  std::vector<int32_t> percents() const;
  std::vector<int32_t> errors() const;
  // The errors once at least `count` were reported (the report of an error
  // follows the status that ends the run); what there is after `timeout`.
  std::vector<int32_t> errorsOnceReported(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable reported_;
  std::vector<int32_t> percents_;
  std::vector<int32_t> errors_;
};

// Stand-in of the manifest's asset classes: reads the paths, the size and
// the sequence number of an asset element; its actions answer `actionResult`.
class TestAssetFactory : public velna::PackageDownloadManager::PackageAssetFactory {
 public:
  std::unique_ptr<velna::PackageDownloadManager::PackageAsset> createPackageAsset(
      const std::string& assetXml, const std::string& cdnPath) override;

  std::atomic<int> actionResult{0};
  std::atomic<int> actionRuns{0};
  std::atomic<int> created{0};
};

// Polls until the status is one of `statuses`; false after `timeout`.
bool WaitForStatus(AssetDownloadHandle& handle, std::vector<uint32_t> statuses,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Polls until the percent reaches at least `percent`.
bool WaitForPercent(AssetDownloadHandle& handle, int32_t percent,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
uint32_t Status(AssetDownloadHandle& handle);
PDMErrorStruct Error(AssetDownloadHandle& handle);

// A loopback HTTPS server whose CA the engine trusts, with the machine's
// proxies switched off, in a temporary folder of its own.
class PdmServerTest {
 public:
  PdmServerTest();
  std::string Url(const std::string& path) const { return server.Url(path); }
  // A 200 answer of `body` with an ETag (ranges served).
  static velna::testing::HttpResponse FileAnswer(const std::string& body);
  // Requests to `path` with the given method.
  int Count(const std::string& path, const std::string& method = "GET") const;

  velna::testing::ScopedNoProxyEnvironment noProxy;
  velna::testing::TempDir dir;
  velna::testing::TestCertificateAuthority ca;
  velna::testing::ScopedEnv caFile;
  velna::testing::TestHttpServer server;
};

}  // namespace pdm_test
