/*
 * Checks what the volume layer reports about mounts, immutable flags, file system types and block
 * devices. The mount test runs in two processes: the parent prepares folders and starts a child,
 * the child mounts and prints "key=value" lines, and the parent compares them with expected
 * strings. The keys and the order of the joined fields are therefore a contract between both
 * halves. The other tests call the library directly, on literal text, on a sysfs tree built in a
 * temporary folder, or on the real /sys.
 */
#include "foundation/files/volume_properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/files/internal/mount_table.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::TempDir;
using VORERaruz::VolumeProperties;

// The child can't use the parent's EXPECT macros, so its findings travel as text. The key is what
// the parent later looks up in result.values.
void Report(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
}

// Joins seven fields with "|", for example "<mount
// point>|velna-test|tmpfs|local|fixed|internal|rw". The expected strings in RealMountsAndFlags
// repeat this order and these words, so change both together. A failed lookup is reported as
// "none" and does not end the child.
void ReportVolume(const std::string& name, const std::string& path) {
  VolumeProperties volume;
  if (!VORERaruz::GetVolumeProperties(path, volume)) {
    Report(name, "none");
    return;
  }
  Report(name, volume.mountPoint + "|" + volume.source + "|" + volume.fsType + "|" +
                   (volume.network ? "network" : "local") + "|" +
                   (volume.removable ? "removable" : "fixed") + "|" +
                   (volume.ejectable ? "ejectable" : "internal") + "|" +
                   (volume.readOnly ? "ro" : "rw"));
}

// Keeps a failed read ("unreadable") apart from a flag that was read and is not set ("mutable"),
// so a missing path can't pass for an ordinary folder.
void ReportImmutable(const std::string& name, const std::string& path) {
  bool immutable = false;
  if (!VORERaruz::GetImmutableFlag(path, immutable)) {
    Report(name, "unreadable");
    return;
  }
  Report(name, immutable ? "immutable" : "mutable");
}

// In a private mount namespace below the folder args[0]: a tmpfs on
// "tmpfs", a read-only bind mount of "plain" on "ro", an immutable folder
// on the tmpfs; prints what the volume layer says about each.
VELNA_TEST_CHILD(VolumeMounts) {
  const std::string root = args.at(0);
  std::string why;
  // The order matters: the private namespace comes first, so the mounts after it stay out of the
  // rest of the system. The chain stops at the first failure, and its reason is left in `why`.
  if (!velna::testing::EnterPrivateMountNamespace(why) ||
      !velna::testing::MountTmpfs(root + "/tmpfs", why) ||
      !velna::testing::BindMount(root + "/plain", root + "/ro", true, why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kCannotMountExitCode;
  }
  // Made after the mount, so both folders lie on the tmpfs. Folders made earlier would be hidden
  // beneath it.
  mkdir((root + "/tmpfs/sub").c_str(), 0755);
  mkdir((root + "/tmpfs/locked").c_str(), 0755);
  ReportVolume("tmpfs", root + "/tmpfs");
  ReportVolume("sub", root + "/tmpfs/sub");
  ReportVolume("ro", root + "/ro");
  // "plain" is also the source of the read-only bind mount. Reporting it again shows that the
  // mount on "ro" does not change what is said about the original folder.
  ReportVolume("plain", root + "/plain");
  ReportVolume("missing", root + "/tmpfs/missing");
  ReportVolume("link", root + "/link");
  ReportImmutable("sub-flag", root + "/tmpfs/sub");
  ReportImmutable("missing-flag", root + "/tmpfs/missing");
  // A file system without the flag is an expected outcome. It is reported as a value with exit
  // code 0, so the parent can still check the results above.
  if (!velna::testing::SetImmutable(root + "/tmpfs/locked", true, why)) {
    Report("locked-flag", "unsupported: " + why);
    return 0;
  }
  ReportImmutable("locked-flag", root + "/tmpfs/locked");
  return 0;
}

TEST(VolumePropertiesTest, RealMountsAndFlags) {
  TempDir dir;
  // The mount points and the bind source must exist before the child starts, because the child
  // only mounts onto them.
  for (const char* name : {"tmpfs", "plain", "ro"}) mkdir(dir.Path(name).c_str(), 0755);
  ASSERT_EQ(0, symlink(dir.Path("tmpfs").c_str(), dir.Path("link").c_str()));
  // The folder arrives in the child as args[0]. The parent builds its expected paths from the same
  // TempDir, which has to live until the comparisons are done.
  auto result = velna::testing::RunMountChild("VolumeMounts", {dir.path()});
  if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;

  // The file system under the temporary folder differs between machines, so its properties are
  // read here and used to build the expectations for "plain" and "ro".
  VolumeProperties plain;
  ASSERT_TRUE(VORERaruz::GetVolumeProperties(dir.path(), plain));
  // Shared by three cases: the mount point itself, a folder below it and a symlink to it must all
  // resolve to the same volume.
  const std::string tmpfs = dir.Path("tmpfs") + "|velna-test|tmpfs|local|fixed|internal|rw";
  struct Case {
    std::string key;
    std::string expected;
  } cases[] = {
      {"tmpfs", tmpfs},
      {"sub", tmpfs},
      {"link", tmpfs},  // links are followed
      {"ro", dir.Path("ro") + "|" + plain.source + "|" + plain.fsType + "|local|fixed|" +
                 (plain.ejectable ? "ejectable" : "internal") + "|ro"},
      {"plain", plain.mountPoint + "|" + plain.source + "|" + plain.fsType + "|" +
                    (plain.network ? "network" : "local") + "|" +
                    (plain.removable ? "removable" : "fixed") + "|" +
                    (plain.ejectable ? "ejectable" : "internal") + "|" +
                    (plain.readOnly ? "ro" : "rw")},
      {"missing", "none"},
      {"sub-flag", "mutable"},
      {"missing-flag", "unreadable"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, result.values[c.key]) << c.key;
  // rfind with position 0 is a prefix test, which matches "unsupported: <reason>". The skip stands
  // after the table, so the other cases have been checked by then.
  if (result.values["locked-flag"].rfind("unsupported", 0) == 0) {
    GTEST_SKIP() << "no immutable flag on tmpfs here: " << result.values["locked-flag"];
  }
  EXPECT_EQ("immutable", result.values["locked-flag"]);
}

TEST(VolumePropertiesTest, NetworkFileSystemTypes) {
  struct Case {
    const char* type;
    bool network;
  } cases[] = {{"nfs", true},         {"nfs4", true},     {"cifs", true},
               {"smb3", true},        {"smbfs", true},    {"afpfs", true},
               {"9p", true},          {"ceph", true},     {"fuse.sshfs", true},
               {"fuse.rclone", true}, {"ext4", false},    {"tmpfs", false},
               {"btrfs", false},      {"overlay", false}, {"fuse.squashfuse", false},
               {"squashfs", false},   {"NFS", false},     {"", false}};
  // The match is exact and respects case: "nfs" counts as network, "NFS" and the empty string do
  // not. FUSE types are judged by their full name, so "fuse.sshfs" is network and
  // "fuse.squashfuse" is not.
  for (const Case& c : cases)
    EXPECT_EQ(c.network, VORERaruz::IsNetworkFileSystemType(c.type)) << c.type;
}

// A sysfs tree of our own: /dev/block/<major>:<minor> links into
// /devices, partitions with a "partition" file, disks with "removable".
class FakeSysfs {
 public:
  void AddDisk(const std::string& devicePath, const std::string& removable) {
    velna::testing::MakeDirs(dir_.Path("devices/" + devicePath));
    dir_.WriteFile("devices/" + devicePath + "/removable", removable + "\n");
  }
  // The partition folder gets no "removable" file; in this tree that file exists only in the disk
  // folder above it.
  void AddPartition(const std::string& diskPath, const std::string& name) {
    velna::testing::MakeDirs(dir_.Path("devices/" + diskPath + "/" + name));
    dir_.WriteFile("devices/" + diskPath + "/" + name + "/partition", "1\n");
  }
  // The target is relative to dev/block, so "../../devices/" leads back to the root of this tree
  // and not to the real /sys. ASSERT_EQ needs a void function and on failure leaves this helper
  // only, not the calling test.
  void Link(const std::string& number, const std::string& devicePath) {
    velna::testing::MakeDirs(dir_.Path("dev/block"));
    ASSERT_EQ(0, symlink(("../../devices/" + devicePath).c_str(),
                         dir_.Path("dev/block/" + number).c_str()));
  }
  void AddSlave(const std::string& devicePath, const std::string& slavePath) {
    velna::testing::MakeDirs(dir_.Path("devices/" + devicePath + "/slaves"));
    // Keeps the last path part: a slave path ending in "/sdb/sdb1" gives a link called "sdb1".
    std::string name = slavePath.substr(slavePath.rfind('/') + 1);
    ASSERT_EQ(0, symlink(dir_.Path("devices/" + slavePath).c_str(),
                         dir_.Path("devices/" + devicePath + "/slaves/" + name).c_str()));
  }
  std::string root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(VolumePropertiesTest, BlockDevicesFromSysfs) {
  // The three disks differ in their paths and in their "removable" values: this one has USB parts
  // in its path but "0" in the file, while the reader has "1" and no USB part. The two properties
  // must therefore be found independently.
  const std::string usbDisk = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb";
  const std::string sataDisk = "pci0000:00/0000:00:17.0/ata1/host0/block/sda";
  const std::string reader = "pci0000:00/0000:00:1c.0/host7/block/sdc";
  FakeSysfs sys;
  sys.AddDisk(usbDisk, "0");
  sys.AddPartition(usbDisk, "sdb1");
  sys.Link("8:17", usbDisk + "/sdb1");
  sys.AddDisk(sataDisk, "0");
  sys.AddPartition(sataDisk, "sda2");
  sys.Link("8:2", sataDisk + "/sda2");
  sys.AddDisk(reader, "1");
  sys.Link("8:32", reader);
  // A mapped device has nothing of USB in its own path. The expected difference between dm-0 and
  // dm-1 can come only from the device behind their "slaves" link.
  sys.AddDisk("virtual/block/dm-0", "0");
  sys.AddSlave("virtual/block/dm-0", usbDisk + "/sdb1");
  sys.Link("253:0", "virtual/block/dm-0");
  sys.AddDisk("virtual/block/dm-1", "0");
  sys.AddSlave("virtual/block/dm-1", sataDisk + "/sda2");
  sys.Link("253:1", "virtual/block/dm-1");

  struct Case {
    unsigned major, minor;
    bool found, removable, usb;
  } cases[] = {
      {8, 17, true, false, true},    // partition of a USB disk
      {8, 2, true, false, false},    // partition of an internal disk
      {8, 32, true, true, false},    // card reader with a removable medium
      {253, 0, true, false, true},   // mapped device on the USB partition
      {253, 1, true, false, false},  // mapped device on the internal disk
      {8, 99, false, false, false},  // unknown to sysfs
  };
  for (const Case& c : cases) {
    VORERaruz::BlockDeviceProperties device;
    std::string name = std::to_string(c.major) + ":" + std::to_string(c.minor);
    // For 8:99 the lookup must fail, and the checks below also require both flags to be false
    // after that failure. ASSERT stops at the first wrong lookup result, while wrong flags are
    // collected.
    ASSERT_EQ(c.found,
              VORERaruz::GetBlockDeviceProperties(sys.root(), c.major, c.minor, device))
        << name;
    EXPECT_EQ(c.removable, device.removable) << name;
    EXPECT_EQ(c.usb, device.usb) << name;
  }
}

// Major number 7 is the Linux loop driver, so 7:0 is the first loop device. It is virtual, hence
// neither removable nor USB.
TEST(VolumePropertiesTest, LoopDevicesOfTheRealSysfs) {
  struct stat info {};
  if (stat("/sys/dev/block/7:0", &info) != 0) GTEST_SKIP() << "no loop device in /sys";
  VORERaruz::BlockDeviceProperties device;
  ASSERT_TRUE(VORERaruz::GetBlockDeviceProperties("/sys", 7, 0, device));
  EXPECT_FALSE(device.removable);
  EXPECT_FALSE(device.usb);
}

// Of the four lines two must survive: the third has "x" where the mount id belongs, and the fourth
// lacks the "-" separator. The first line has two optional fields before the separator and the
// second has none, so the type and source have to be located from the "-" and not by a fixed
// position.
TEST(MountTableTest, ParsesIdsDevicesAndOptions) {
  std::string text =
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root "
      "rw,errors=continue\n"
      "412 29 0:77 / /srv/a\\040b ro,nosuid - nfs4 host:/export rw,vers=4.2\n"
      "x 29 0:77 / /bad rw - tmpfs tmpfs rw\n"
      "50 29 0:77 / /no-separator rw tmpfs tmpfs rw\n";
  auto entries = VORERaruz::file_utils_internal::ParseMountInfo(text);
  // Fatal on purpose, since the lines below index entries 0 and 1.
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(36, entries[0].mountId);
  EXPECT_EQ(98u, entries[0].major);
  EXPECT_EQ(0u, entries[0].minor);
  // These are the options of the mount itself; "rw,errors=continue" after the source belongs to
  // the file system and must not show up here.
  EXPECT_EQ("rw,noatime", entries[0].options);
  EXPECT_EQ("ext3", entries[0].fsType);
  EXPECT_EQ("/dev/root", entries[0].source);
  EXPECT_EQ(412, entries[1].mountId);
  // mountinfo writes a space as \040, which is octal for 32, and the parser has to turn it back.
  EXPECT_EQ("/srv/a b", entries[1].mountPoint);
  EXPECT_EQ("nfs4", entries[1].fsType);
  EXPECT_EQ("host:/export", entries[1].source);
}

}  // namespace
