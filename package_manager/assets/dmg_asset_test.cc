/*
 * Tests the extraction of disk images with a real image, and the folder copy it relies on. The
 * fixture packs a small content folder into an image; the tests then build an asset from XML, run
 * its extraction and check both the destination and the clean-up of mounts and mount folders.
 * Where images cannot be attached the fixture skips its tests, while the folder copy test runs
 * without an image.
 */
#include "package_manager/assets/dmg_asset.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/diskimage/disk_image_builder.h"
#include "foundation/diskimage/disk_image_tools.h"
#include "package_manager/actions/extract_action.h"
#include "package_manager/assets/asset_factory.h"
#include "package_manager/assets/folder_copy.h"
#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager {
namespace {

using velna::testing::MakeDirs;
using velna::testing::ReadFile;
using velna::testing::TempDir;

// A folder that cannot be opened gives the same empty list as an empty folder, so an empty result
// does not prove that the folder exists.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The mode of the path itself, since lstat does not follow a link. The mask keeps the set-id and
// sticky bits, so a surviving set-user-ID bit would show as 04755 instead of 0755. An unreadable
// path gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Looks for a mount point under the folder in the kernel's mount table. The space before and the
// slash after tie the match to a whole path: "/tmp/a" does not match an entry for "/tmp/ab/m".
bool MountedAnywhereBelow(const std::string& folder) {
  std::string table = ReadFile("/proc/self/mountinfo");
  return table.find(" " + folder + "/") != std::string::npos;
}

class DMGAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can rely on image_ being
    // built.
    if (!velna::diskimage::CanAttach(velna::diskimage::AttachMethod::kAuto)) {
      GTEST_SKIP() << "disk images cannot be attached here (neither FUSE nor loop mounts)";
    }
    dir_.WriteFile("content/a.txt", "new a");
    dir_.WriteFile("content/sub/b.txt", "b");
    dir_.WriteFile("content/tool", "#!/bin/sh\n", 04755);
    // chmod is not subject to the umask, so the set-user-ID bit is certain to be there for the
    // copy to drop.
    ASSERT_EQ(0, chmod(dir_.Path("content/tool").c_str(), 04755));
    // A relative target, so that the copied link leads to the copied sub/b.txt and not back into
    // the image.
    ASSERT_EQ(0, symlink("sub/b.txt", dir_.Path("content/link").c_str()));
    std::string error;
    image_ = dir_.Path("Package.dmg");
    ASSERT_TRUE(velna::diskimage::BuildDiskImage(dir_.Path("content"), image_, nullptr, error))
        << error;
    // The parent must exist beforehand: extract makes the mount folder with a single mkdir, which
    // creates one level only.
    MakeDirs(dir_.Path("mounts"));
  }

  // Goes through the factory so that the asset carries the extract action that executeActions
  // runs. Nothing is downloaded: setAssetRequiredPaths names the image that SetUp built.
  std::unique_ptr<AssetBase> MakeAsset(const std::string& destination) {
    AssetFactory factory;
    auto asset = factory.create(
        "<asset><asset_type>DMG</asset_type><asset_rel_path>p.dmg</asset_rel_path>"
        "<validation_data_rel_url>v.xml</validation_data_rel_url><sequence_no>1</sequence_no>"
        "<asset_size>10</asset_size><actions><action><name>extract</name>"
        "<sequence_no>1</sequence_no></action></actions></asset>",
        "https://cdn.example/");
    if (!asset) return nullptr;
    // A parent of the test's own makes a mount folder that was left behind visible. The cast
    // relies on the factory making a DMGAsset for the type "DMG".
    static_cast<DMGAsset*>(asset.get())->setMountFolderParent(dir_.Path("mounts"));
    asset->setAssetRequiredPaths(image_, destination);
    return asset;
  }

  TempDir dir_;
  std::string image_;
};

TEST_F(DMGAssetTest, MergesIntoTheDestinationAndDetaches) {
  // The caller's folder holds a file of its own and an older copy of a.txt.
  std::string destination = dir_.Path("install");
  dir_.WriteFile("install/keep.txt", "mine");
  dir_.WriteFile("install/a.txt", "old a");
  auto asset = MakeAsset(destination);
  ASSERT_TRUE(asset);
  ActionType type = kActionTypeNone;
  long exitCode = -1;
  ASSERT_EQ(0, asset->executeActions(type, exitCode));
  EXPECT_EQ(kActionTypeExtract, type);

  EXPECT_EQ("mine", ReadFile(destination + "/keep.txt"));
  EXPECT_EQ("new a", ReadFile(destination + "/a.txt"));
  EXPECT_EQ("b", ReadFile(destination + "/sub/b.txt"));
  // This reads through the link and shows that it resolves; the lstat below shows that it is still
  // a link and not a copy of the file.
  EXPECT_EQ("b", ReadFile(destination + "/link"));
  struct stat info {};
  ASSERT_EQ(0, lstat((destination + "/link").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // No set-id bit survives the copy.
  EXPECT_EQ(0755u, ModeOf(destination + "/tool"));

  // Detached, and the private mount folder is gone.
  auto* image = static_cast<DMGAsset*>(asset.get());
  EXPECT_FALSE(image->isImageAttached());
  EXPECT_FALSE(image->getMountPoint().empty());
  // A search with rfind from position 0 can match only at the start, so the result 0 means that
  // the mount point lies under the given parent.
  EXPECT_EQ(0, image->getMountPoint().rfind(dir_.Path("mounts") + "/", 0));
  EXPECT_TRUE(Names(dir_.Path("mounts")).empty());
  EXPECT_FALSE(MountedAnywhereBelow(dir_.path()));
}

// Both "fresh" and "install" are missing, so the copy has to make more than one level.
TEST_F(DMGAssetTest, MissingDestinationIsCreated) {
  std::string destination = dir_.Path("fresh/install");
  auto asset = MakeAsset(destination);
  ASSERT_TRUE(asset);
  EXPECT_EQ(0, static_cast<DMGAsset*>(asset.get())->extract());
  EXPECT_EQ("new a", ReadFile(destination + "/a.txt"));
  EXPECT_TRUE(Names(dir_.Path("mounts")).empty());
}

TEST_F(DMGAssetTest, DetachesWhenTheCopyFails) {
  // A file where the destination folder should be: the copy cannot succeed.
  std::string destination = dir_.WriteFile("blocked", "a file");
  auto asset = MakeAsset(destination);
  ASSERT_TRUE(asset);
  ActionType type = kActionTypeNone;
  long exitCode = 0;
  EXPECT_EQ(2, asset->executeActions(type, exitCode));
  EXPECT_EQ("a file", ReadFile(destination));
  EXPECT_FALSE(static_cast<DMGAsset*>(asset.get())->isImageAttached());
  EXPECT_TRUE(Names(dir_.Path("mounts")).empty());
  EXPECT_FALSE(MountedAnywhereBelow(dir_.path()));
}

TEST_F(DMGAssetTest, AnImageThatDoesNotAttachFails) {
  // 8192 bytes of one letter are no disk image, so extract fails at the attach and must remove the
  // mount folder it had just made.
  dir_.WriteFile("garbage.dmg", std::string(8192, 'g'));
  auto asset = MakeAsset(dir_.Path("install"));
  ASSERT_TRUE(asset);
  asset->setAssetRequiredPaths(dir_.Path("garbage.dmg"), dir_.Path("install"));
  EXPECT_EQ(2, static_cast<DMGAsset*>(asset.get())->extract());
  EXPECT_TRUE(Names(dir_.Path("mounts")).empty());
  // The attach comes before the copy, so a failed attach must not even create the destination.
  EXPECT_EQ(-1, access(dir_.Path("install").c_str(), F_OK));
}

TEST(FolderCopyTest, KeepExistingAndNonFolders) {
  TempDir dir;
  dir.WriteFile("src/x", "x");
  dir.WriteFile("dst/y", "y");
  // The destination exists, so keepExisting refuses it before anything is copied. The same call
  // without the flag merges, which is why both x and y are there afterwards.
  EXPECT_FALSE(UtilCopySourceFolderToDestinationFolder(dir.Path("src"), dir.Path("dst"), true));
  EXPECT_EQ(-1, access(dir.Path("dst/x").c_str(), F_OK));
  EXPECT_TRUE(UtilCopySourceFolderToDestinationFolder(dir.Path("src"), dir.Path("dst"), false));
  EXPECT_EQ("x", ReadFile(dir.Path("dst/x")));
  EXPECT_EQ("y", ReadFile(dir.Path("dst/y")));
  // A file or a missing path as the source is refused before the first try, so these calls do not
  // wait through the retries.
  EXPECT_FALSE(
      UtilCopySourceFolderToDestinationFolder(dir.Path("src/x"), dir.Path("other"), false));
  EXPECT_FALSE(
      UtilCopySourceFolderToDestinationFolder(dir.Path("missing"), dir.Path("other"), false));
  EXPECT_TRUE(UtilCopySourceFolderToDestinationFolder(dir.Path("src"), dir.Path("new"), true));
  EXPECT_EQ("x", ReadFile(dir.Path("new/x")));
  // A link in the destination is replaced, never written through.
  dir.WriteFile("outside/x", "outside");
  dir.WriteFile("linked/.keep", "");
  // If the copy wrote through this link, outside/x would read "x" afterwards.
  ASSERT_EQ(0, symlink(dir.Path("outside/x").c_str(), dir.Path("linked/x").c_str()));
  EXPECT_TRUE(
      UtilCopySourceFolderToDestinationFolder(dir.Path("src"), dir.Path("linked"), false));
  EXPECT_EQ("outside", ReadFile(dir.Path("outside/x")));
  EXPECT_EQ("x", ReadFile(dir.Path("linked/x")));
}

}  // namespace
}  // namespace velna::PackageDownloadManager
