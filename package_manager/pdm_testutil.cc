/*
 * Builds the inputs of a download test (validation data, manifest text, server answers) and
 * watches the handle from outside. Validation data comes from the real MD5 writer, so what the
 * tests serve has the form the validator reads. TestAssetFactory turns the XML made by AssetXml
 * back into assets that count their action runs in the factory. Progress is seen in two ways:
 * InterceptRecorder collects the pushed reports under a mutex, while the Wait functions poll the
 * handle until a deadline.
 */
#include "package_manager/pdm_testutil.h"

#include <thread>

#include "download_engine/engine/fast_timing_testutil.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/validation/md5_validator.h"
#include "testing/http/tls_server_stream.h"

namespace pdm_test {

using velna::PackageDownloadManager::PackageAsset;
using velna::PackageDownloadManager::PDMInterceptType;

AssetDownloadOptions FastOptions() {
  AssetDownloadOptions options;
  options.tick = std::chrono::milliseconds(5);
  options.engineTiming = dle_test::FastTiming();
  // Has to follow the assignment of the whole timing record, which would otherwise overwrite it.
  options.engineTiming.headRetryTotalMillis = 2000;
  return options;
}

std::string ValidationXml(const velna::testing::TempDir& dir, const std::string& body,
                          uint32_t segmentSize) {
  // Gives each call its own pair of file names, so several bodies can share one folder without
  // overwriting each other; being atomic, it also holds across threads.
  static std::atomic<int> counter{0};
  const std::string name = "validation-source-" + std::to_string(counter++);
  const std::string data = dir.WriteFile(name + ".bin", body);
  const std::string output = dir.Path(name + ".xml");
  velna::PackageDownloadManager::MD5Validator validator;
  // An empty body ends here with an empty string, because createSignatureFile refuses data without
  // segments.
  if (!validator.createSignatureFile(data, output, segmentSize)) return std::string();
  return velna::testing::ReadFile(output);
}

std::string Manifest(const std::vector<std::string>& assets) {
  std::string text = "<manifest><version>1.0</version><asset_list>";
  for (const std::string& asset : assets) text += asset;
  return text + "</asset_list></manifest>";
}

// Values are pasted in without XML escaping, so a URL holding "&" must arrive already escaped. If
// both the absolute and the relative form of a path are given, both are written and
// TestAssetFactory takes the relative one.
std::string AssetXml(const std::string& assetPath, const std::string& assetRelPath,
                     const std::string& validationURL, const std::string& validationRelURL,
                     uint64_t size, int sequence) {
  std::string text = "<asset><asset_type>BINARY</asset_type>";
  if (!assetPath.empty()) text += "<asset_path>" + assetPath + "</asset_path>";
  if (!assetRelPath.empty()) text += "<asset_rel_path>" + assetRelPath + "</asset_rel_path>";
  if (!validationURL.empty()) text += "<validation_data>" + validationURL + "</validation_data>";
  if (!validationRelURL.empty()) {
    text += "<validation_data_rel_url>" + validationRelURL + "</validation_data_rel_url>";
  }
  text += "<sequence_no>" + std::to_string(sequence) + "</sequence_no>";
  text += "<asset_size>" + std::to_string(size) + "</asset_size>";
  return text + "</asset>";
}

int InterceptRecorder::execute(const PDMInterceptType& kind, const void* data,
                               unsigned int size) {
  // Reports arrive on the manager's thread while the test thread reads the vectors, so each access
  // takes this mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  // The size is compared before the cast, so a report whose size doesn't match its kind is dropped
  // rather than read as the wrong record.
  if (kind == velna::PackageDownloadManager::kPdmInterceptProgress &&
      size == sizeof(PDMProgressStruct)) {
    percents_.push_back(static_cast<const PDMProgressStruct*>(data)->percent);
  } else if (kind == velna::PackageDownloadManager::kPdmInterceptError &&
             size == sizeof(PDMErrorStruct)) {
    errors_.push_back(static_cast<const PDMErrorStruct*>(data)->errorCode);
    // Only errors wake a waiter, since errorsOnceReported is the one method that waits.
    reported_.notify_all();
  }
  return 0;
}

std::vector<int32_t> InterceptRecorder::percents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return percents_;
}

std::vector<int32_t> InterceptRecorder::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<int32_t> InterceptRecorder::errorsOnceReported(size_t count,
                                                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so errors that were already recorded return at once.
  // The wait gives up the mutex while it sleeps, which lets execute add entries. After a timeout
  // the list may be shorter than `count`, so callers should check its size.
  reported_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
  return errors_;
}

namespace {

// An asset that performs no real work and reports its runs to the factory that made it. It keeps a
// reference to that factory, which therefore must outlive every asset it creates.
class TestAsset : public PackageAsset {
 public:
  explicit TestAsset(TestAssetFactory& factory) : factory_(factory) {}
  int getSequenceNumber() override { return sequence; }
  const std::string& getAssetPath() override { return assetPath; }
  const std::string& getValidationDataPath() override { return validationPath; }
  int64_t getPackageAssetSize() override { return size; }
  void setAssetRequiredPaths(const std::string& local, const std::string& operation) override {
    localPath = local;
    operationLocation = operation;
  }
  int executePackageActions(int32_t& lastActionType, long& exitCode) override {
    ++factory_.actionRuns;
    lastActionType = 0;
    exitCode = 0;
    // Read afresh on each run, so a test can change the outcome between runs.
    return factory_.actionResult.load();
  }

  int sequence = 0;
  std::string assetPath;
  std::string validationPath;
  int64_t size = 0;
  std::string localPath;
  std::string operationLocation;

 private:
  TestAssetFactory& factory_;
};

}  // namespace

std::unique_ptr<PackageAsset> TestAssetFactory::createPackageAsset(const std::string& assetXml,
                                                                   const std::string& cdnPath) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(assetXml)) return nullptr;
  auto asset = std::make_unique<TestAsset>(*this);
  std::string text;
  if (parser.stringValueForXQuery("//asset/asset_rel_path", text)) {
    asset->assetPath = cdnPath + text;
  } else if (!parser.stringValueForXQuery("//asset/asset_path", asset->assetPath)) {
    return nullptr;
  }
  if (parser.stringValueForXQuery("//asset/validation_data_rel_url", text)) {
    asset->validationPath = cdnPath + text;
  } else if (!parser.stringValueForXQuery("//asset/validation_data", asset->validationPath)) {
    return nullptr;
  }
  if (!parser.stringValueForXQuery("//asset/sequence_no", text)) return nullptr;
  asset->sequence = std::atoi(text.c_str());
  if (!parser.stringValueForXQuery("//asset/asset_size", text)) return nullptr;
  asset->size = std::atoll(text.c_str());
  // atoi and atoll give 0 for text that doesn't start with a number, so this refuses such text
  // along with a literal zero.
  if (asset->sequence == 0 || asset->size == 0) return nullptr;
  // Counts accepted elements only; each refusal has returned before this point.
  ++created;
  return asset;
}

uint32_t Status(AssetDownloadHandle& handle) {
  PDMProgressStruct progress;
  (void)handle.getCurrentProgress(progress);
  return progress.status;
}

PDMErrorStruct Error(AssetDownloadHandle& handle) {
  PDMErrorStruct error;
  (void)handle.getCurrentError(error);
  return error;
}

// Samples every 5 ms, so a status that is held only briefly can be missed; wait for states that
// last. The steady clock keeps the deadline unaffected by changes of the system time. A zero
// timeout returns false without looking at the handle.
bool WaitForStatus(AssetDownloadHandle& handle, std::vector<uint32_t> statuses,
                   std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const uint32_t status = Status(handle);
    for (uint32_t wanted : statuses) {
      if (status == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool WaitForPercent(AssetDownloadHandle& handle, int32_t percent,
                    std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    PDMProgressStruct progress;
    (void)handle.getCurrentProgress(progress);
    // Compares with "at least" because the percentage can jump past the wanted value between two
    // polls.
    if (progress.percent >= percent) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Members are built in the order the header declares them, not the order written here: `caFile`
// needs `dir` and `ca`, and `server` needs `ca`. Moving those declarations would use objects that
// don't exist yet. Destruction runs in reverse, so the server goes before the folder and the CA.
PdmServerTest::PdmServerTest()
    : caFile("VELNA_CA_FILE", ca.WriteCertificate(dir.Path("ca.pem"))),
      server(velna::testing::MakeTlsStreamFactory(ca.ValidServer())) {}

velna::testing::HttpResponse PdmServerTest::FileAnswer(const std::string& body) {
  velna::testing::HttpResponse answer;
  answer.body = body;
  // The inner quotes belong to the value, as HTTP requires for an entity tag.
  answer.etag = "\"v1\"";
  return answer;
}

int PdmServerTest::Count(const std::string& path, const std::string& method) const {
  int count = 0;
  for (const auto& request : server.Requests()) {
    if (request.path == path && request.method == method) ++count;
  }
  return count;
}

}  // namespace pdm_test
