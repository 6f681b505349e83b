#include "standins/install_manager/nxim_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/files/folder_walk.h"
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

// What fetching a small file came to.
struct Fetched {
  int code = 0;
  bool stopped = false;
  Failure failure;
};

// Fetches one small file of the package's folder into the stage (a single
// file download; what it fetches is checked by the package's own
// validation data and signature).
Fetched FetchFile(const ProductRequest& product, const std::string& url, const HeldStage& stage,
                  const std::string& name, StepContext& context) {
  Fetched fetched;
  (void)VORERaruz::RemoveTreeAt(stage.fd, name.c_str());
  pdm::AssetDownloadHandle handle(LibraryOptions());
  pdm::PDMInputStruct input = Input(product, url, stage.path, name);
  input.assetInfo.workflowType = pdm::kPdmWorkflowSingleFile;
  input.assetInfo.validateSignature = 0;
  input.preferences.singleStream = 1;
  pdm::PDMProgressStruct last;
  if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) {
    fetched.code = kDownloadFailed;
    fetched.failure.text = "cannot start the download of " + url;
    return fetched;
  }
  const Ended ended = Follow(handle, context, last, [](const pdm::PDMProgressStruct&) {});
  fetched.stopped = ended == Ended::kStopped;
  if (ended == Ended::kFailed) {
    fetched.code = kDownloadFailed;
    fetched.failure.text = "download of " + url + " failed with " + ErrorOf(handle);
  }
  return fetched;
}

// Checks the finished package against its signature file once that is
// fetched: 0, the fetch's failure, or kUntrustedPackage.
Fetched Verify(std::shared_future<Fetched> signatureFile, const std::string& package,
               const std::string& url) {
  Fetched verified = signatureFile.get();
  if (verified.code == 0 && !verified.stopped &&
      !pdm::CodeSignatureVerifier().verifyFile(package)) {
    verified.code = kUntrustedPackage;
    verified.failure.text = "the signature of " + url + " does not verify";
  }
  return verified;
}

// Everything the download put beside the package's tree.
void RemoveDownloadFiles(const HeldStage& stage, const std::string& file,
                         const PackageFacts& facts) {
  for (const std::string& name :
       {file, file + ".p7s", file + ".rqmdownload", file + ".rqmdownload.rqmd",
        std::string(kManifestName), std::string(kValidationName)}) {
    if (!facts.topNames.contains(name)) (void)VORERaruz::RemoveTreeAt(stage.fd, name.c_str());
  }
}

// The reason an extraction failed: no room, or a damaged package (whose
// download then goes too: the stage is emptied).
int ExtractionFailure(const HeldStage& stage, const std::string& package,
                      const std::vector<std::string>& kept, Failure& failure) {
  const PackageFacts facts = ReadFacts(package);
  (void)ClearStage(stage.fd, kept);
  if (facts.readable && NoRoom(stage.shown, facts.extractedSize, failure)) return kNoRoom;
  (void)ClearStage(stage.fd, {});
  // A package in the stage is named by the stage's own path.
  const bool staged = package.rfind(stage.path + "/", 0) == 0;
  failure.text = "the package " +
                 (staged ? stage.shown + package.substr(stage.path.size()) : package) +
                 " is damaged: it does not extract";
  return kDamagedPackage;
}

// One download of a package into its stage, extracting while it downloads.
struct PackageDownload {
  PackageDownload(const ProductRequest& request, const HeldStage& held, StepContext& steps)
      : product(request),
        stage(held),
        context(steps),
        url(PackageURL(request)),
        manifestURL(pdm::FolderOfURL(url) + "/" + kManifestName),
        file(request.sapCode + ".zip"),
        package(held.path + "/" + file),
        kept{file, file + ".rqmdownload", file + ".rqmdownload.rqmd"} {}

  // Fetches the manifest and starts the package workflow on it.
  Fetched start(pdm::AssetDownloadHandle& handle) {
    Fetched fetched = FetchFile(product, manifestURL, stage, kManifestName, context);
    pdm::PDMInputStruct input = Input(product, manifestURL, stage.path, file);
    input.assetInfo.workflowType = pdm::kPdmWorkflowManifestTextExtracting;
    // The end of the package (its central directory) first, so that the
    // entries are written as their bytes arrive.
    input.preferences.tailFirst = 1;
    if (fetched.code != 0 || fetched.stopped) return fetched;
    if (!VORERaruz::FileUtils::LoadContentOfFileAtPath(stage.path + "/" + kManifestName,
                                                       input.assetInfo.initiatorData)) {
      return {kDownloadFailed, false, {"cannot read the manifest of " + url, ""}};
    }
    if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) {
      return {kDownloadFailed, false, {"cannot start the download of " + url, ""}};
    }
    return fetched;
  }

  // Follows the run to its end; the signature is checked on the finished
  // file while the last entries are still being written.
  Fetched follow(pdm::AssetDownloadHandle& handle, std::shared_future<Fetched> signatureFile) {
    std::future<Fetched> verified;
    pdm::PDMProgressStruct last;
    const Ended ended = Follow(handle, context, last, [&](const pdm::PDMProgressStruct& now) {
      if (now.percent >= 0) {
        context.progress(10.0f + 0.8f * static_cast<float>(now.percent), "download");
      }
      if (!verified.valid() && ::access(package.c_str(), F_OK) == 0) {
        verified = std::async(std::launch::async, Verify, signatureFile, package, url);
      }
    });
    if (ended != Ended::kDone) return failed(handle, last, ended == Ended::kStopped);
    Fetched result;
    if (last.status == pdm::kPdmStatusExtractionFailed) {
      result.code = ExtractionFailure(stage, package, kept, result.failure);
      if (result.code == kNoRoom) dropPartial();
      return result;
    }
    // Found whole from an earlier run: nothing was extracted while
    // downloading.
    if (last.status == pdm::kPdmStatusDone) {
      result.code = ExtractIntoStage(package, stage, result.failure);
      if (result.code != 0) return result;
    }
    result = verified.valid() ? verified.get() : Verify(signatureFile, package, url);
    if (result.code != 0 || result.stopped) {
      (void)ClearStage(stage.fd,
                       result.code == kUntrustedPackage ? std::vector<std::string>{} : kept);
      return result;
    }
    RemoveDownloadFiles(stage, file, ReadFacts(package));
    return result;
  }

  // A stopped or failed download: the partial file stays for the next run,
  // unless the volume has no room.
  Fetched failed(pdm::AssetDownloadHandle& handle, const pdm::PDMProgressStruct& last,
                 bool stopped) {
    Fetched result;
    result.stopped = stopped;
    (void)ClearStage(stage.fd, kept);
    if (stopped) return result;
    const uint64_t present = BytesOnDisk(package + ".rqmdownload");
    const uint64_t remaining = last.totalSize > present ? last.totalSize - present : 1;
    result.code = kNoRoom;
    if (NoRoom(stage.shown, remaining, result.failure)) {
      dropPartial();
      return result;
    }
    result.code = kDownloadFailed;
    result.failure.text = "download of " + url + " failed with " + ErrorOf(handle);
    return result;
  }

  // A volume without room: the partial download holds the rest of it and
  // nothing can resume it until room is made, so it goes with its record.
  void dropPartial() {
    for (const std::string& name : {file + ".rqmdownload", file + ".rqmdownload.rqmd"}) {
      (void)VORERaruz::RemoveTreeAt(stage.fd, name.c_str());
    }
  }

  const ProductRequest& product;
  const HeldStage& stage;
  StepContext& context;
  const std::string url;
  const std::string manifestURL;
  const std::string file;
  const std::string package;
  // The engine's partial file and its resume record.
  const std::vector<std::string> kept;
};

}  // namespace

std::string PackageURL(const ProductRequest& product) {
  velna::config::ServiceHosts hosts = velna::config::LoadServiceHosts();
  return "https://" + hosts.productCdn[0] + "/velna/products/" + product.sapCode + "/" +
         product.version + "/" + product.platform + "/" + product.sapCode + ".zip";
}

int DownloadIntoStage(const ProductRequest& product, const HeldStage& stage,
                      StepContext& context, bool& stopped, Failure& failure) {
  stopped = false;
  PackageDownload download(product, stage, context);
  if (!ClearStage(stage.fd, download.kept)) {
    failure.text = "cannot empty " + stage.shown + ": " + std::strerror(errno);
    return kWriteFailed;
  }
  std::shared_future<Fetched> signatureFile =
      std::async(std::launch::async, FetchFile, std::cref(product), download.url + ".p7s",
                 std::cref(stage), download.file + ".p7s", std::ref(context))
          .share();
  pdm::AssetDownloadHandle handle(LibraryOptions());
  Fetched started = download.start(handle);
  if (started.code == 0 && !started.stopped) started = download.follow(handle, signatureFile);
  signatureFile.wait();
  stopped = started.stopped;
  failure = started.failure;
  return started.code;
}

int ExtractIntoStage(const std::string& package, const HeldStage& stage, Failure& failure) {
  std::string name;
  (void)VORERaruz::FileUtils::GetFileNameFromPath(package, name);
  const std::vector<std::string> kept = {name, name + ".p7s"};
  pdm::UnzipHandler unzip;
  if (unzip.unzip(package.c_str(), stage.path.c_str(), false, pdm::UnzipHandler::kEntryMode))
    return 0;
  return ExtractionFailure(stage, package, kept, failure);
}

}  // namespace nxim_standin
