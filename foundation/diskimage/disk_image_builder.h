#pragma once

#include <string>

namespace velna::diskimage {

// Builds a disk image of `folder` at `imagePath`: a squashfs image
// (mksquashfs, files owned by root, no extended attributes) followed by the
// property list and the trailer (disk_image_trailer.h). With `packageData`
// the property list carries it under "PackageData"; without, it is an empty
// dictionary. The image is written under a temporary name beside `imagePath`
// and renamed when complete. Blocks for the mksquashfs run (bounded by the
// tool configuration's time limit). False with `error` set on failure.
[[nodiscard]] bool BuildDiskImage(const std::string& folder, const std::string& imagePath,
                                  const std::string* packageData, std::string& error);

}  // namespace velna::diskimage
