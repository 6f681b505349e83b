#pragma once

#include <string>

// What the system tells about the mounted volume that holds a path, and about
// the flags of a file: the Linux layer behind the install-location checks (in
// place of the workspace's file-system information and the volume values of
// a file URL). Free functions without state, callable from any thread; they
// block while they read /proc/self/mountinfo and sysfs.
namespace VORERaruz {

struct VolumeProperties {
  std::string mountPoint;  // where the volume is mounted
  std::string source;      // what it is mounted from: "/dev/sdb1", "srv:/export", "tmpfs"
  std::string fsType;      // "ext4", "nfs4", "fuse.sshfs", ...
  bool network = false;    // a network file system (IsNetworkFileSystemType)
  bool removable = false;  // its disk holds a removable medium (sysfs "removable")
  bool ejectable = false;  // its disk hangs on USB, or the desktop mounted it
                           // below /media or /run/media for the user to eject
  bool readOnly = false;   // the mount is read-only (statvfs ST_RDONLY)
};

// The properties of the volume that holds the existing path `path` (links
// followed). The mount is the one the kernel names for the path (statx's
// mount id), else the longest mount point of the table that holds the
// path's real location. `sysRoot` is where sysfs is mounted. False, `out`
// untouched, when the path cannot be examined or no mount holds it.
[[nodiscard]] bool GetVolumeProperties(const std::string& path, VolumeProperties& out,
                                       const std::string& sysRoot = "/sys");

// True for the types of network file systems: NFS, SMB/CIFS, AFP, AFS, Coda,
// 9p, Ceph, GlusterFS, Lustre, WebDAV and the FUSE clients of remote stores.
bool IsNetworkFileSystemType(const std::string& fsType);

struct BlockDeviceProperties {
  bool removable = false;  // the disk's "removable" attribute is 1
  bool usb = false;        // the disk sits on a USB bus
};

// The properties of the block device `major`:`minor` as sysfs below
// `sysRoot` describes it. A partition answers for its disk; a mapped or RAID
// device (device-mapper, md) for the devices below it ("slaves"), any of
// which counts. False, `out` untouched, when sysfs has no such device.
[[nodiscard]] bool GetBlockDeviceProperties(const std::string& sysRoot, unsigned major,
                                            unsigned minor, BlockDeviceProperties& out);

// Whether the inode at `path` (links followed) carries the immutable flag
// (FS_IOC_GETFLAGS). A file system without inode flags answers false. False,
// `immutable` untouched, when the path cannot be opened.
[[nodiscard]] bool GetImmutableFlag(const std::string& path, bool& immutable);

}  // namespace VORERaruz
