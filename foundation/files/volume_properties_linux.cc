/*
 * Answers questions about a volume by joining three sources: the mount table for where and what is
 * mounted, statvfs for the read-only flag, and sysfs for the disk below. GetVolumeProperties first
 * picks the mount of the path, then finds its block device, and from there walks the device's
 * sysfs folder and the devices it is built on. The results are gathered in a local struct and
 * copied out at the end. The immutable flag is a separate query on the inode itself.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_path.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/files/internal/mount_table.h"
#include "foundation/files/volume_properties.h"

namespace VORERaruz {
namespace {

using file_utils_internal::MountEntry;

// Mapped devices rarely stack deeper than a few levels (crypt on LVM on RAID).
constexpr int kMaxSlaveDepth = 8;

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and
// needs no length check.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The added slash keeps "/mnt/a" from holding "/mnt/ab". The root needs its own case, as "/" plus
// a slash would be "//", which starts no real path.
bool Contains(const std::string& folder, const std::string& path) {
  return folder == "/" || path == folder || StartsWith(path, folder + "/");
}

// The entry of the mount that holds `path`: the kernel's mount id when it
// gives one, else the longest mount point holding the real path (the last
// one listed wins, as it lies on top).
std::optional<MountEntry> MountOf(const std::string& path) {
  std::vector<MountEntry> table = file_utils_internal::ReadMountTable();
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return std::nullopt;
  // The kernel sets this bit in the answer only when it has filled in the mount id, which older
  // kernels do not do. Then, or when the table has no entry with that id, the search by path below
  // decides.
  if (info.stx_mask & STATX_MNT_ID) {
    for (const MountEntry& entry : table) {
      if (static_cast<uint64_t>(entry.mountId) == info.stx_mnt_id) return entry;
    }
  }
  std::string real;
  // The table lists real locations, so a path that goes through links has to be resolved before
  // its text can be compared.
  if (!FileUtils::getAbsoluteFilePath(path, real)) return std::nullopt;
  std::optional<MountEntry> best;
  for (const MountEntry& entry : table) {
    // With "/" and two mounts at "/data", the path /data/x first takes "/", then the first "/data"
    // as the longer one, then the second through the >= sign.
    if (Contains(entry.mountPoint, real) &&
        (!best || entry.mountPoint.size() >= best->mountPoint.size())) {
      best = entry;
    }
  }
  return best;
}

// An unreadable or missing attribute gives empty text, so the caller treats it like one that is
// not "1". Without a line break the whole text is returned.
std::string FirstLine(const std::string& path) {
  std::string text;
  if (!file_utils_internal::ReadAll(path, text)) return "";
  return text.substr(0, text.find('\n'));
}

// Folds the properties of the sysfs device folder `device` (a real path
// below `sysRoot`) into `out`.
void AddDeviceProperties(const std::string& sysRoot, std::string device, int depth,
                         BlockDeviceProperties& out) {
  // Only a partition's folder has a file named "partition". It lies inside the folder of its disk,
  // as sdb1 does in sdb, and the "removable" attribute is found at the disk.
  struct stat info {};
  if (stat((device + "/partition").c_str(), &info) == 0) {
    device = file_utils_internal::Dirname(device);
  }
  if (FirstLine(device + "/removable") == "1") out.removable = true;
  std::string_view below = device;
  // Cuts off the sysfs root, so that a root whose own path has "/usb" in it does not make each
  // device look like a USB one. Both paths must be resolved for the prefix to match.
  if (StartsWith(below, sysRoot)) below.remove_prefix(sysRoot.size());
  if (below.find("/usb") != std::string_view::npos) out.usb = true;
  // A device at the limit still adds its own flags, but the devices below it are not visited,
  // which also ends the walk if the links ever form a circle.
  if (depth >= kMaxSlaveDepth) return;
  std::vector<FilePath> slaves;
  if (!listDirectory(FilePath(device + "/slaves"), slaves)) return;
  // The flags are only ever set here, not cleared, so one removable or USB device below is enough.
  // The entries are links and are resolved first, because the checks above work on the text of the
  // real path.
  for (const FilePath& slave : slaves) {
    std::string real;
    if (FileUtils::getAbsoluteFilePath(slave.string(), real)) {
      AddDeviceProperties(sysRoot, real, depth + 1, out);
    }
  }
}

// The block device behind a mount: its source when that is a device node,
// else the mount's own device number when sysfs knows it as a block device.
bool BlockDeviceOf(const MountEntry& entry, const std::string& sysRoot, unsigned& major,
                   unsigned& minor) {
  struct stat info {};
  // The source comes first because some file systems, Btrfs among them, report a device number for
  // the mount that belongs to no block device. `st_rdev` is the device the node stands for;
  // `st_dev` would be the file system the node lies on.
  if (StartsWith(entry.source, "/dev/") && stat(entry.source.c_str(), &info) == 0 &&
      S_ISBLK(info.st_mode)) {
    major = ::major(info.st_rdev);
    minor = ::minor(info.st_rdev);
    return true;
  }
  std::string node =
      sysRoot + "/dev/block/" + std::to_string(entry.major) + ":" + std::to_string(entry.minor);
  // Mounts without a disk, such as tmpfs or NFS, have no node here and end with false.
  if (stat(node.c_str(), &info) != 0) return false;
  major = entry.major;
  minor = entry.minor;
  return true;
}

}  // namespace

// The whole type must match, so a FUSE type that is not in the list, or plain "fuse", counts as
// local.
bool IsNetworkFileSystemType(const std::string& fsType) {
  static const char* const kNetworkTypes[] = {"nfs",
                                              "nfs4",
                                              "cifs",
                                              "smb3",
                                              "smbfs",
                                              "afpfs",
                                              "ncpfs",
                                              "afs",
                                              "coda",
                                              "9p",
                                              "ceph",
                                              "glusterfs",
                                              "lustre",
                                              "davfs",
                                              "fuse.sshfs",
                                              "fuse.rclone",
                                              "fuse.s3fs",
                                              "fuse.davfs2",
                                              "fuse.smbnetfs",
                                              "fuse.curlftpfs",
                                              "fuse.glusterfs",
                                              "fuse.ceph-fuse",
                                              "fuse.afpfs",
                                              "fuse.gvfsd-fuse"};
  for (const char* type : kNetworkTypes) {
    if (fsType == type) return true;
  }
  return false;
}

bool GetBlockDeviceProperties(const std::string& sysRoot, unsigned major, unsigned minor,
                              BlockDeviceProperties& out) {
  std::string realRoot;
  std::string device;
  std::string node =
      sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // The root is resolved as well as the node, since AddDeviceProperties strips it as a prefix from
  // the resolved device path.
  if (!FileUtils::getAbsoluteFilePath(sysRoot, realRoot) ||
      !FileUtils::getAbsoluteFilePath(node, device)) {
    return false;
  }
  // Starts from cleared flags: AddDeviceProperties only turns flags on, so an earlier answer left
  // in `out` would otherwise survive.
  BlockDeviceProperties found;
  AddDeviceProperties(realRoot, device, 0, found);
  out = found;
  return true;
}

bool GetVolumeProperties(const std::string& path, VolumeProperties& out,
                         const std::string& sysRoot) {
  if (path.empty()) return false;
  std::optional<MountEntry> entry = MountOf(path);
  struct statvfs volume {};
  if (!entry || statvfs(path.c_str(), &volume) != 0) return false;
  VolumeProperties found;
  found.mountPoint = entry->mountPoint;
  found.source = entry->source;
  found.fsType = entry->fsType;
  found.network = IsNetworkFileSystemType(entry->fsType);
  found.readOnly = (volume.f_flag & ST_RDONLY) != 0;
  unsigned major = 0;
  unsigned minor = 0;
  BlockDeviceProperties device;
  // Finding no block device is not an error: the flags keep their default false and the other
  // properties are still returned.
  if (BlockDeviceOf(*entry, sysRoot, major, minor) &&
      GetBlockDeviceProperties(sysRoot, major, minor, device)) {
    found.removable = device.removable;
    found.ejectable = device.usb;
  }
  // Where desktops mount the media they offer to eject.
  if (StartsWith(found.mountPoint, "/media/") || StartsWith(found.mountPoint, "/run/media/")) {
    found.ejectable = true;
  }
  out = found;
  return true;
}

bool GetImmutableFlag(const std::string& path, bool& immutable) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one of this process.
  velna::ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  int flags = 0;
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    // File systems without inode flags (and special files) have none set.
    if (errno != ENOTTY && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return false;
    }
    flags = 0;
  }
  immutable = (flags & FS_IMMUTABLE_FL) != 0;
  return true;
}

}  // namespace VORERaruz
