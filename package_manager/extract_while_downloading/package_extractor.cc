#include "package_manager/extract_while_downloading/package_extractor.h"

#include "package_manager/extract_while_downloading/file_extract_manager.h"

namespace velna::PackageDownloadManager {

std::unique_ptr<OverlappedExtractor> MakePackageExtractor(AssetDownloadManager& manager) {
  // Read when the extractor is initialised, on the manager thread, after the
  // manifest and the validation data were parsed.
  AssetDownloadManager* owner = &manager;
  return std::make_unique<FileExtractManager>([owner] {
    ExtractionParameters parameters;
    parameters.totalSize = owner->copyProgress().totalSize;
    parameters.destination = owner->input().assetInfo.operationLocation;
    parameters.segmentSize = owner->validator ? owner->validator->getSegmentSize()
                                              : owner->input().preferences.segmentSize;
    return parameters;
  });
}

}  // namespace velna::PackageDownloadManager
