#pragma once

#include <string>
#include <vector>

#include "foundation/files/internal/mount_table.h"

// The mount table of the process (/proc/self/mountinfo) as far as the disk
// image layer needs it.
namespace velna::diskimage::internal {

using VORERaruz::file_utils_internal::MountEntry;
using VORERaruz::file_utils_internal::ParseMountInfo;
using VORERaruz::file_utils_internal::ReadMountTable;

// Whether the entry is an attached disk image (a squashfs loop mount or a
// squashfuse mount).
bool IsImageMount(const MountEntry& entry);

// The image file behind an image mount: squashfuse's fsname, or the backing
// file of the loop device (from /sys/block). Empty when unknown.
std::string ImagePathOfMount(const MountEntry& entry);

// `path` with "." and ".." components resolved and duplicate or trailing "/"
// removed, then made canonical with realpath when it exists.
std::string StandardisePath(const std::string& path);

}  // namespace velna::diskimage::internal
