/*
 * Forwards each operation to the one AssetDownloadManager the handle owns and returns its result
 * unchanged. The handle keeps no state besides that manager, so refusals such as -40 before
 * initialize are decided there. The two constructors differ only in the options the manager is
 * built with.
 */
#include "package_manager/asset_download_handle.h"

#include "package_manager/assets/manifest_asset_factory.h"
#include "package_manager/extract_while_downloading/package_extractor.h"

namespace velna::PackageDownloadManager {
namespace {

// The product's manifest assets (plain files, ZIP archives, disk images) and
// its extraction while downloading.
AssetDownloadOptions ProductOptions() {
  AssetDownloadOptions options;
  options.assetFactory = std::make_shared<ManifestAssetFactory>();
  options.extractorFactory = MakePackageExtractor;
  return options;
}

}  // namespace

// The manager is made here and not replaced later, so the operations below use manager_ without a
// null check.
AssetDownloadHandle::AssetDownloadHandle()
    : manager_(std::make_unique<AssetDownloadManager>(ProductOptions())) {}

// Nothing of ProductOptions() is merged in: a factory the caller leaves unset stays unset here.
AssetDownloadHandle::AssetDownloadHandle(AssetDownloadOptions options)
    : manager_(std::make_unique<AssetDownloadManager>(std::move(options))) {}

// Freeing manager_ is the whole teardown, and it can block while the manager thread ends.
AssetDownloadHandle::~AssetDownloadHandle() = default;

int32_t AssetDownloadHandle::initialize(const PDMInputStruct& input) {
  return manager_->initialize(input);
}

int32_t AssetDownloadHandle::startWorkflow() { return manager_->startWorkflow(); }

int32_t AssetDownloadHandle::resumeWorkflow() { return manager_->resumeWorkflow(); }

int32_t AssetDownloadHandle::closeWorkflow() { return manager_->closeWorkflow(); }

int32_t AssetDownloadHandle::setDownloadPreference(const DLEPrefStruct& preferences) {
  return manager_->setDownloadPreference(preferences);
}

int32_t AssetDownloadHandle::getCurrentProgress(PDMProgressStruct& out) {
  return manager_->getCurrentProgress(out);
}

int32_t AssetDownloadHandle::getCurrentError(PDMErrorStruct& out) {
  return manager_->getCurrentError(out);
}

}  // namespace velna::PackageDownloadManager
