#pragma once

#include <string>

#include "package_manager/assets/compressed_asset_base.h"

namespace velna::PackageDownloadManager {

// A disk image (a squashfs image with its trailer, see docs/platform.md).
// Extraction attaches the image read-only at a fresh private folder, copies
// its content into the operation location (merged into what is there, see
// folder_copy.h) and detaches it again, on success and on failure alike.
class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset();
  // Detaches the image if an earlier detach failed.
  ~DMGAsset() override;

  // Blocks while the image is attached, copied and detached (the attach and
  // detach tools are bounded by the disk-image layer's time limit). 0 when
  // the content was copied, else 2.
  int extract() override;

  // The folder under which the mount folder "<GUID>" is made; by default the
  // temporary folder.
  void setMountFolderParent(const std::string& folder) { mountFolderParent_ = folder; }

  // The mount point of the last extraction (empty before the first).
  const std::string& getMountPoint() const { return mountPoint_; }
  bool isImageAttached() const { return imageAttached_; }

 private:
  // Detaches the image this asset attached, then removes the mount folder.
  void detach();

  bool imageAttached_ = false;
  bool attachFlag_ = true;
  std::string mountPoint_;
  std::string mountFolder_;
  std::string mountFolderParent_;
};

}  // namespace velna::PackageDownloadManager
