#pragma once

#include <memory>

#include "package_manager/workflow/asset_download_manager.h"
#include "package_manager/workflow/package_asset.h"

namespace velna::PackageDownloadManager {

// The extractor of a package download that extracts while downloading: a
// FileExtractManager that, when initialised, takes the package's asset size,
// its operation location and the segment size of its validation data (the
// engine's segments), else the engine's preferred segment size. The package
// download's default extractor factory.
std::unique_ptr<OverlappedExtractor> MakePackageExtractor(AssetDownloadManager& manager);

}  // namespace velna::PackageDownloadManager
