#include "standins/install_manager/nxim_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/files/volume_info.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/assets/manifest_asset_factory.h"
#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract_while_downloading/package_extractor.h"
#include "package_manager/workflow/asset_urls.h"
#include "package_manager/workflow/code_signature_verifier.h"
#include "standins/install_manager/nxim_stage.h"
#include "startup/config/service_hosts.h"

namespace nxim_standin {
namespace {

namespace pdm = velna::PackageDownloadManager;
using Clock = std::chrono::steady_clock;

// The package workflow's tick and the poll of its records: the library
// follows its download closely (the product's own downloads keep the
// package download manager's default tick).
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr const char* kManifestName = "manifest.xml";
// Written into the stage by the package workflow's validation step.
constexpr const char* kValidationName = "validation.xml";

pdm::AssetDownloadOptions LibraryOptions() {
  pdm::AssetDownloadOptions options;
  options.tick = kTick;
  options.assetFactory = std::make_shared<pdm::ManifestAssetFactory>();
  options.extractorFactory = pdm::MakePackageExtractor;
  return options;
}

pdm::PDMInputStruct Input(const ProductRequest& product, const std::string& url,
                          const std::string& folder, const std::string& name) {
  pdm::PDMInputStruct input;
  input.assetInfo.initiatorURL = url;
  input.assetInfo.operationLocation = folder;
  input.assetInfo.targetFileName = name;
  input.preferences.proxyUserName = product.proxyUserName;
  input.preferences.proxyPassword = product.proxyPassword;
  return input;
}

enum class Ended { kDone, kFailed, kStopped };

// Polls `handle` until its run ends; `tick` runs at every poll.
Ended Follow(pdm::AssetDownloadHandle& handle, StepContext& context,
             pdm::PDMProgressStruct& last,
             const std::function<void(const pdm::PDMProgressStruct&)>& tick) {
  while (true) {
    (void)handle.getCurrentProgress(last);
    tick(last);
    switch (last.status) {
      case pdm::kPdmStatusDone:
      case pdm::kPdmStatusExtractionDone:
      case pdm::kPdmStatusExtractionFailed:
        return Ended::kDone;
      case pdm::kPdmStatusPausedByError:
      case pdm::kPdmStatusFatal:
        return Ended::kFailed;
      default:
        break;
    }
    if (context.stopRequested()) {
      (void)handle.closeWorkflow();
      return Ended::kStopped;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string ErrorOf(pdm::AssetDownloadHandle& handle) {
  pdm::PDMErrorStruct error;
  (void)handle.getCurrentError(error);
  return std::to_string(error.errorCode) + " (" + error.message + ")";
}

// Bytes the file at `path` holds on disk (0 when there is none).
uint64_t BytesOnDisk(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 : 0;
}

// True, with `failure` saying so, when the volume of `folder` has fewer than
// `needed` bytes free.
bool NoRoom(const std::string& folder, uint64_t needed, Failure& failure) {
  try {
    VolumeInfo volume{FilePath(folder)};
    uint64_t free = 0;
    if (!volume.getFreeSpace(free) || free >= needed) return false;
    failure.driveName = volume.mountPoint().string();
    failure.text = "the volume " + failure.driveName + " is full: " + std::to_string(free) +
                   " bytes free, " + std::to_string(needed) + " needed in " + folder;
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// What the central directory of a finished package says.
struct PackageFacts {
  bool readable = false;
  uint64_t extractedSize = 0;
  std::set<std::string> topNames;
};

PackageFacts ReadFacts(const std::string& zip) {
  PackageFacts facts;
  pdm::UnzipHandler handler;
  if (!handler.openZip(zip.c_str())) return facts;
  for (bool more = handler.gotoFirstFile(""); more; more = handler.gotoNextFile("")) {
    pdm::UZ_FileInfo info{};
    if (!handler.getFileInfo(&info)) return facts;
    facts.extractedSize += info.uncompressedSize;
    const std::string name = info.name;
    facts.topNames.insert(name.substr(0, name.find('/')));
  }
  facts.readable = true;
  return facts;
}

// Fetches one small file of the package's folder into the stage (a single
// file download; what it fetches is checked by the package's own
// validation data and signature).
int FetchFile(const ProductRequest& product, const std::string& url, const std::string& stage,
              const std::string& name, StepContext& context, bool& stopped, Failure& failure) {
  const std::string path = stage + "/" + name;
  (void)RemoveTree(path);
  pdm::AssetDownloadHandle handle(LibraryOptions());
  pdm::PDMInputStruct input = Input(product, url, stage, name);
  input.assetInfo.workflowType = pdm::kPdmWorkflowSingleFile;
  input.assetInfo.validateSignature = 0;
  input.preferences.singleStream = 1;
  pdm::PDMProgressStruct last;
  if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) {
    failure.text = "cannot start the download of " + url;
    return kDownloadFailed;
  }
  const Ended ended = Follow(handle, context, last, [](const pdm::PDMProgressStruct&) {});
  if (ended == Ended::kStopped) stopped = true;
  if (ended != Ended::kFailed) return 0;
  failure.text = "download of " + url + " failed with " + ErrorOf(handle);
  return kDownloadFailed;
}

// Everything the download put beside the package's tree.
void RemoveDownloadFiles(const std::string& stage, const std::string& file,
                         const PackageFacts& facts) {
  for (const std::string& name :
       {file, file + ".p7s", file + ".rqmdownload", file + ".rqmdownload.rqmd",
        std::string(kManifestName), std::string(kValidationName)}) {
    if (!facts.topNames.contains(name)) (void)RemoveTree(stage + "/" + name);
  }
}

// The reason an extraction failed: no room, or a damaged package (whose
// download then goes too).
int ExtractionFailure(const std::string& stage, const std::string& package,
                      const std::vector<std::string>& kept, Failure& failure) {
  const PackageFacts facts = ReadFacts(package);
  (void)ClearStage(stage, kept);
  if (facts.readable && NoRoom(stage, facts.extractedSize, failure)) return kNoRoom;
  (void)RemoveTree(stage);
  failure.text = "the package " + package + " is damaged: it does not extract";
  return kDamagedPackage;
}

}  // namespace

std::string PackageURL(const ProductRequest& product) {
  velna::config::ServiceHosts hosts = velna::config::LoadServiceHosts();
  return "https://" + hosts.productCdn[0] + "/velna/products/" + product.sapCode + "/" +
         product.version + "/" + product.platform + "/" + product.sapCode + ".zip";
}

int DownloadIntoStage(const ProductRequest& product, const std::string& stage,
                      StepContext& context, bool& stopped, Failure& failure) {
  stopped = false;
  const std::string url = PackageURL(product);
  const std::string folderURL = pdm::FolderOfURL(url);
  const std::string file = product.sapCode + ".zip";
  const std::string package = stage + "/" + file;
  // The engine's partial file and its resume record.
  const std::vector<std::string> kept = {file, file + ".rqmdownload",
                                         file + ".rqmdownload.rqmd"};
  if (!ClearStage(stage, kept)) {
    failure.text = "cannot empty " + stage;
    return kWriteFailed;
  }
  const std::string manifestURL = folderURL + "/" + kManifestName;
  int result = FetchFile(product, manifestURL, stage, kManifestName, context, stopped, failure);
  if (result == 0 && !stopped) {
    result = FetchFile(product, url + ".p7s", stage, file + ".p7s", context, stopped, failure);
  }
  std::string manifest;
  if (result != 0 || stopped) return result;
  if (!VORERaruz::FileUtils::LoadContentOfFileAtPath(stage + "/" + kManifestName, manifest)) {
    failure.text = "cannot read the manifest of " + url;
    return kDownloadFailed;
  }

  pdm::AssetDownloadHandle handle(LibraryOptions());
  pdm::PDMInputStruct input = Input(product, manifestURL, stage, file);
  input.assetInfo.workflowType = pdm::kPdmWorkflowManifestTextExtracting;
  input.assetInfo.initiatorData = manifest;
  if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) {
    failure.text = "cannot start the download of " + url;
    return kDownloadFailed;
  }
  // The signature is checked on the finished file while the last entries
  // are still being written.
  std::future<bool> signature;
  pdm::PDMProgressStruct last;
  const Ended ended = Follow(handle, context, last, [&](const pdm::PDMProgressStruct& now) {
    if (now.percent >= 0)
      context.progress(10.0f + 0.8f * static_cast<float>(now.percent), "download");
    if (!signature.valid() && ::access(package.c_str(), F_OK) == 0) {
      signature = std::async(std::launch::async, [package] {
        return pdm::CodeSignatureVerifier().verifyFile(package);
      });
    }
  });
  if (ended == Ended::kStopped) {
    stopped = true;
    (void)ClearStage(stage, kept);
    return 0;
  }
  if (ended == Ended::kFailed) {
    (void)ClearStage(stage, kept);
    uint64_t remaining = last.totalSize;
    const uint64_t present = BytesOnDisk(package + ".rqmdownload");
    remaining = remaining > present ? remaining - present : 0;
    if (NoRoom(stage, remaining == 0 ? 1 : remaining, failure)) return kNoRoom;
    failure.text = "download of " + url + " failed with " + ErrorOf(handle);
    return kDownloadFailed;
  }
  if (last.status == pdm::kPdmStatusExtractionFailed) {
    return ExtractionFailure(stage, package, kept, failure);
  }
  if (!signature.valid()) {
    signature = std::async(std::launch::deferred, [package] {
      return pdm::CodeSignatureVerifier().verifyFile(package);
    });
  }
  // Found whole from an earlier run: nothing was extracted while downloading.
  if (last.status == pdm::kPdmStatusDone) {
    result = ExtractIntoStage(package, stage, failure);
    if (result != 0) return result;
  }
  if (!signature.get()) {
    (void)RemoveTree(stage);
    failure.text = "the signature of " + url + " does not verify";
    return kUntrustedPackage;
  }
  RemoveDownloadFiles(stage, file, ReadFacts(package));
  return 0;
}

int ExtractIntoStage(const std::string& package, const std::string& stage, Failure& failure) {
  std::string name;
  (void)VORERaruz::FileUtils::GetFileNameFromPath(package, name);
  const std::vector<std::string> kept = {name, name + ".p7s"};
  pdm::UnzipHandler unzip;
  if (unzip.unzip(package.c_str(), stage.c_str(), false, pdm::UnzipHandler::kEntryMode))
    return 0;
  return ExtractionFailure(stage, package, kept, failure);
}

}  // namespace nxim_standin
