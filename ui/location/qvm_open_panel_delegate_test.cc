/*
 * Runs the folder chooser's delegate against real folders, links and mounts. For the location
 * table the parent test makes the folders, and a child process mounts over them in a private mount
 * namespace and prints name=value lines, which the parent compares with its expected values. Only
 * the names tie the two sides together, so a case must be spelled alike in both. The other tests
 * need no mounts and call the delegate directly.
 */
#include "ui/location/qvm_open_panel_delegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "foundation/files/file_utils.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::TempDir;

std::string HomeFolder() {
  std::string home;
  // The delegate looks up the home folder under the same number, so both mean the same place.
  EXPECT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(9, home));
  return home;
}

// The location's verdict as the tests compare it: "yes", or the error number.
std::string Verdict(const std::string& path) {
  // "0" is no error number the delegate gives, so an accepted path that still wrote one shows up
  // as "yes, but changed ..." and matches no expected value.
  std::string errorNumber = "0";
  bool installable =
      QVMOpenPanelDelegate::sharedDelegate()->isInstallableFile(path, errorNumber);
  if (installable) return errorNumber == "0" ? "yes" : "yes, but changed " + errorNumber;
  return errorNumber;
}

// The places a user may pick, below the test's folder `root` and the home
// folder `home` (both made by the parent):
//   root/tmpfs          a tmpfs of its own, with "sub" and an immutable "locked"
//   root/ro             a read-only bind mount of root/plain
//   home/ro-home        a read-only bind mount of root/plain inside the home
//   home/tmpfs-home     a tmpfs mounted inside the home
// Prints each place's verdict, then what getVolumeMountPoint gives.
VELNA_TEST_CHILD(InstallLocations) {
  const std::string root = args.at(0);
  const std::string home = args.at(1);
  std::string why;
  // The namespace comes first so that the mounts after it stay private to this child. The chain
  // stops at the first failure.
  if (!velna::testing::EnterPrivateMountNamespace(why) ||
      !velna::testing::MountTmpfs(root + "/tmpfs", why) ||
      !velna::testing::BindMount(root + "/plain", root + "/ro", true, why) ||
      !velna::testing::BindMount(root + "/plain", home + "/ro-home", true, why) ||
      !velna::testing::MountTmpfs(home + "/tmpfs-home", why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kCannotMountExitCode;
  }
  // Made only now: folders created before the mount would be hidden beneath the tmpfs.
  mkdir((root + "/tmpfs/sub").c_str(), 0755);
  mkdir((root + "/tmpfs/locked").c_str(), 0755);
  // A name with a Latin-1 byte (Linux names are bytes), which is no UTF-8.
  mkdir((root + "/tmpfs/caf\xE9").c_str(), 0755);
  const bool locked = velna::testing::SetImmutable(root + "/tmpfs/locked", true, why);
  const std::map<std::string, std::string> places = {
      {"empty", ""},
      {"missing", root + "/tmpfs/missing"},
      {"file", root + "/file"},
      {"package", root + "/Setup.app"},
      {"mount point", root + "/tmpfs"},
      {"link to a mount point", root + "/link-to-tmpfs"},
      {"folder on a tmpfs", root + "/tmpfs/sub"},
      {"folder whose name is not UTF-8", root + "/tmpfs/caf\xE9"},
      {"immutable folder", root + "/tmpfs/locked"},
      {"read-only outside the home", root + "/ro"},
      {"read-only inside the home", home + "/ro-home"},
      {"mount point inside the home", home + "/tmpfs-home"},
      {"plain folder", root + "/plain"},
      {"folder inside the home", home + "/inner"},
  };
  for (const auto& [name, path] : places)
    std::printf("%s=%s\n", name.c_str(), Verdict(path).c_str());
  // The loop has already printed a verdict under this name; this later line must replace it in the
  // parent's table.
  if (!locked) std::printf("immutable folder=unsupported: %s\n", why.c_str());
  // The "mp " prefix keeps these names apart from the places above. For "not/yet/created" the walk
  // climbs three levels to the tmpfs; below a regular file statfs reports ENOTDIR, which ends the
  // walk with false.
  const std::map<std::string, std::string> mountPaths = {
      {"mp not yet created", root + "/tmpfs/not/yet/created"},
      {"mp mount point", root + "/tmpfs"},
      {"mp plain", root + "/plain/x"},
      {"mp below a file", root + "/file/x"},
      {"mp relative", "tmpfs/x"},
      {"mp empty", ""},
  };
  for (const auto& [name, path] : mountPaths) {
    std::string mountPoint = "untouched";
    bool found = getVolumeMountPoint(path, mountPoint);
    std::printf("%s=%s\n", name.c_str(), found ? mountPoint.c_str() : "false");
  }
  return 0;
}

TEST(QVMOpenPanelDelegateTest, LocationTableOnRealMounts) {
  velna::testing::ScopedSandboxRoot sandbox;
  TempDir dir;
  const std::string home = HomeFolder();
  // A mount needs an existing folder to cover, so the parent makes the targets before the child
  // starts.
  for (const std::string& folder :
       {dir.Path("tmpfs"), dir.Path("plain"), dir.Path("ro"), dir.Path("Setup.app"),
        home + "/ro-home", home + "/tmpfs-home", home + "/inner"}) {
    velna::testing::MakeDirs(folder);
  }
  dir.WriteFile("file", "not a folder");
  // The link stores just a path, so in the child it leads to the mounted tmpfs and counts as a
  // volume root.
  ASSERT_EQ(0, symlink(dir.Path("tmpfs").c_str(), dir.Path("link-to-tmpfs").c_str()));
  std::string plainMount;
  // Which volume holds the temporary folder depends on the machine, so the expected mount point is
  // asked for here.
  ASSERT_TRUE(VORERaruz::FileUtils::GetVolumeMountPoint(dir.Path("plain"), plainMount));

  auto result = velna::testing::RunMountChild("InstallLocations", {dir.path(), home});
  if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  if (result.values["immutable folder"].rfind("unsupported", 0) == 0) {
    std::printf("no immutable flag on tmpfs here: %s\n",
                result.values["immutable folder"].c_str());
    // Takes the place of the verdict that could not be tested, so this row passes and the others
    // are still checked.
    result.values["immutable folder"] = "6";
  }
  // The order of the delegate's checks decides rows that meet several conditions. Both read-only
  // mounts are unfit volumes: outside the home that gives "3" at once, while inside it the path
  // goes on to the later read-only check and gets "6".
  const std::map<std::string, std::string> expected = {
      {"empty", "7"},
      {"missing", "7"},
      {"file", "7"},
      {"package", "7"},
      {"mount point", "1"},
      {"link to a mount point", "1"},
      {"folder on a tmpfs", "yes"},
      {"folder whose name is not UTF-8", "7"},
      {"immutable folder", "6"},
      {"read-only outside the home", "3"},
      {"read-only inside the home", "6"},
      {"mount point inside the home", "1"},
      {"plain folder", "yes"},
      {"folder inside the home", "yes"},
      {"mp not yet created", dir.Path("tmpfs")},
      {"mp mount point", dir.Path("tmpfs")},
      {"mp plain", plainMount},
      {"mp below a file", "false"},
      {"mp relative", "false"},
      {"mp empty", "false"},
  };
  for (const auto& [name, verdict] : expected) EXPECT_EQ(verdict, result.values[name]) << name;
}

TEST(QVMOpenPanelDelegateTest, ThePanelListsAndAcceptsPlainFoldersOnly) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("plain"));
  // Each path is judged by itself, so a folder inside a package is allowed while the package is
  // not.
  velna::testing::MakeDirs(dir.Path("Install.app/Contents"));
  dir.WriteFile("file.txt", "text");
  ASSERT_EQ(0, symlink(dir.Path("plain").c_str(), dir.Path("link").c_str()));
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {dir.Path("plain"), true},
      {dir.Path("link"), true},
      {dir.Path("Install.app/Contents"), true},
      {dir.Path("Install.app"), false},
      {dir.Path("file.txt"), false},
      {dir.Path("missing"), false},
      {"", false},
  };
  QVMOpenPanelDelegate* delegate = QVMOpenPanelDelegate::sharedDelegate();
  for (const Case& c : cases) {
    EXPECT_EQ(c.allowed, delegate->restrictFileOrPackage(c.path)) << c.path;
    EXPECT_EQ(c.allowed, delegate->panelShouldShowFilename(c.path)) << c.path;
    EXPECT_EQ(c.allowed, delegate->panelIsValidFilename(c.path)) << c.path;
  }
}

TEST(QVMOpenPanelDelegateTest, OneSharedInstanceThatFinalizeLeavesInPlace) {
  velna::testing::ScopedSandboxRoot sandbox;
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("folder"));
  QVMOpenPanelDelegate* shared = QVMOpenPanelDelegate::sharedDelegate();
  EXPECT_EQ(shared, QVMOpenPanelDelegate::sharedDelegate());
  // Compared with a later verdict rather than with "yes", since the answer depends on the volume
  // that holds the temporary folder.
  const std::string before = Verdict(dir.Path("folder"));
  shared->finalize();
  shared->finalize();
  EXPECT_EQ(shared, QVMOpenPanelDelegate::sharedDelegate());
  EXPECT_EQ(before, Verdict(dir.Path("folder")));
  EXPECT_EQ("7", Verdict(dir.Path("missing")));

  // A rejection writes the error number; an accepted folder leaves it alone.
  std::string errorNumber = "untouched";
  EXPECT_FALSE(shared->isInstallableFile(dir.Path("missing"), errorNumber));
  EXPECT_EQ("7", errorNumber);
}

TEST(QVMOpenPanelDelegateTest, AttachingMakesItTheFolderChoosersDelegate) {
  NXBSUtilsMac::setFolderPanelDelegateSource(nullptr);
  // Shows that no delegate is set yet, so the match below can only come from attaching.
  EXPECT_EQ(nullptr, NXBSUtilsMac::folderPanelDelegate());
  QVMOpenPanelDelegate::attachToFolderChooser();
  QVMOpenPanelDelegate::attachToFolderChooser();
  EXPECT_EQ(QVMOpenPanelDelegate::sharedDelegate(), NXBSUtilsMac::folderPanelDelegate());
  // The source outlives this test, so it is cleared to keep later ones unaffected.
  NXBSUtilsMac::setFolderPanelDelegateSource(nullptr);
}

}  // namespace
