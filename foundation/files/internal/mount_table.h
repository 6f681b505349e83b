#pragma once

#include <string>
#include <vector>

// The mount table of the process (/proc/self/mountinfo), one parser for the
// file utilities, the volume helpers and the disk-image layer.
namespace VORERaruz::file_utils_internal {

struct MountEntry {
  int mountId = -1;    // unique id of the mount (statx's stx_mnt_id)
  unsigned major = 0;  // st_dev of files on the mount
  unsigned minor = 0;
  std::string mountPoint;  // unescaped
  std::string options;     // per-mount options: "ro,nosuid,..."
  std::string fsType;      // "ext4", "tmpfs", "fuse.squashfuse", ...
  std::string source;      // unescaped: a device node, a share, a name
};

// Parses mountinfo text in order; lines that do not parse are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The current table of this process. Blocks while it reads the file.
std::vector<MountEntry> ReadMountTable();

}  // namespace VORERaruz::file_utils_internal
