/*
 * Lets the package workflow run an AssetBase from AssetFactory through the PackageAsset interface.
 */
#include "package_manager/assets/manifest_asset_factory.h"

namespace velna::PackageDownloadManager {

int ManifestAsset::executePackageActions(int32_t& lastActionType, long& exitCode) {
  ActionType type = kActionTypeNone;
  int result = asset_->executeActions(type, exitCode);
  // executeActions needs an ActionType to write to, so a local carries the value over, after a
  // failure as well.
  lastActionType = type;
  return result;
}

std::unique_ptr<PackageAsset> ManifestAssetFactory::createPackageAsset(
    const std::string& assetXml, const std::string& cdnPath) {
  std::unique_ptr<AssetBase> asset = factory_.create(assetXml, cdnPath);
  if (!asset) return nullptr;
  return std::make_unique<ManifestAsset>(std::move(asset));
}

}  // namespace velna::PackageDownloadManager
