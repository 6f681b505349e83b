#include "package_manager/assets/dmg_asset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "package_manager/assets/folder_copy.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {
namespace {

constexpr char kComponent[] = "DMGAsset";

}  // namespace

DMGAsset::DMGAsset() : CompressedAssetBase(kAssetTypeDiskImage) {}

DMGAsset::~DMGAsset() { detach(); }

int DMGAsset::extract() {
  // A previous run that could not detach gets another chance first.
  detach();
  std::string parent = mountFolderParent_;
  if (parent.empty() &&
      !VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kTemporaryFolder, parent)) {
    PdmLog(50, kComponent, "Failed to get the temporary folder for the disk image");
    return kActionFailed;
  }
  std::string guid;
  if (!StringUtils::GUIDString(guid)) return kActionFailed;
  std::string folder = parent;
  if (!VORERaruz::FileUtils::AppendPath(folder, guid)) return kActionFailed;
  // A fresh private folder: mkdir fails rather than reuse anything there.
  if (mkdir(folder.c_str(), 0700) != 0) {
    PdmLog(50, kComponent, "Failed to create the mount folder %s: %s", folder.c_str(),
           strerror(errno));
    return kActionFailed;
  }
  mountFolder_ = folder;

  bool mountedHere = false;
  std::string mountPoint;
  if (!VORERaruz::FileUtils::MountDmgAtPath(getAssetLocalPath(), folder, mountPoint,
                                            attachFlag_, mountedHere)) {
    PdmLog(50, kComponent, "Failed to attach the disk image %s", getAssetLocalPath().c_str());
    rmdir(folder.c_str());
    mountFolder_.clear();
    return kActionFailed;
  }
  mountPoint_ = mountPoint;
  // An image that was attached elsewhere already is read there and left
  // attached: it is not ours to detach.
  imageAttached_ = mountedHere;

  bool copied =
      UtilCopySourceFolderToDestinationFolder(mountPoint_, getOperationLocation(), false);
  detach();
  return copied ? kActionSucceeded : kActionFailed;
}

void DMGAsset::detach() {
  if (imageAttached_) {
    if (!VORERaruz::FileUtils::UnmountDmgAtPath(mountPoint_)) {
      PdmLog(40, kComponent, "Failed to detach the disk image at %s", mountPoint_.c_str());
      return;
    }
    imageAttached_ = false;
  }
  if (!mountFolder_.empty()) {
    // Empty once detached; rmdir never removes anything else.
    if (rmdir(mountFolder_.c_str()) != 0 && errno != ENOENT) {
      PdmLog(40, kComponent, "Failed to remove the mount folder %s: %s", mountFolder_.c_str(),
             strerror(errno));
    }
    mountFolder_.clear();
  }
}

}  // namespace velna::PackageDownloadManager
