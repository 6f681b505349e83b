#pragma once

#include <memory>
#include <string>

#include "package_manager/assets/asset_base.h"
#include "package_manager/assets/asset_factory.h"
#include "package_manager/workflow/package_asset.h"

namespace velna::PackageDownloadManager {

// The manifest's asset classes as the package states see them.
class ManifestAsset : public PackageAsset {
 public:
  explicit ManifestAsset(std::unique_ptr<AssetBase> asset) : asset_(std::move(asset)) {}

  int getSequenceNumber() override { return asset_->getSequenceNumber(); }
  const std::string& getAssetPath() override { return asset_->getAssetPath(); }
  const std::string& getValidationDataPath() override {
    return asset_->getValidationDataPath();
  }
  int64_t getPackageAssetSize() override { return asset_->getAssetSize(); }
  void setAssetRequiredPaths(const std::string& localPath,
                             const std::string& operationLocation) override {
    asset_->setAssetRequiredPaths(localPath, operationLocation);
  }
  int executePackageActions(int32_t& lastActionType, long& exitCode) override;

  AssetBase& asset() { return *asset_; }

 private:
  std::unique_ptr<AssetBase> asset_;
};

// Makes ManifestAssets with AssetFactory (plain files, ZIP archives, disk
// images). The package download's default asset factory.
class ManifestAssetFactory : public PackageAssetFactory {
 public:
  std::unique_ptr<PackageAsset> createPackageAsset(const std::string& assetXml,
                                                   const std::string& cdnPath) override;

  // The host rules for absolute asset URLs (deployment values).
  void setSecureHostRules(const SecureHostRules& rules) { factory_.setSecureHostRules(rules); }

 private:
  AssetFactory factory_;
};

}  // namespace velna::PackageDownloadManager
