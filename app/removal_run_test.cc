// Whole silent root runs of an uninstall whose product holds what cannot be
// removed: a volume mounted deep inside its install folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"

namespace {

using velna::app::testing::InstallerFlowTest;

const std::vector<std::string> kUninstall = {
    "--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0", "--productPlatform=linux-64"};

// How far down in the install folder the volume lies.
constexpr int kVolumeDepth = 10;

// In a private mount namespace: mounts a tmpfs (holding a file) on args[0],
// runs the installer args[1] with args[2...] and reports its exit code. A
// run that has not ended after four minutes (a removal that does not end)
// is killed: "signal" then says so. The volume goes with the namespace.
VELNA_TEST_CHILD(RunWithAVolumeMounted) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(0))) {
    return velna::testing::kCannotMountExitCode;
  }
  const int kept = open((args[0] + "/kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (kept < 0) return 2;
  close(kept);
  const velna::testing::ChildResult result = velna::testing::RunProgram(
      args.at(1), std::vector<std::string>(args.begin() + 2, args.end()), {}, 240'000);
  std::fprintf(stderr, "%s%s", result.out.c_str(), result.err.c_str());
  std::printf("exit=%d\nsignal=%d\n", result.exitCode, result.signal);
  return 0;
}

class RemovalRunTest : public InstallerFlowTest {};

// The product's install folder holds a mount point ten folders down: the
// uninstall removes what it can and ends at once with 149, the product
// still recorded; once the volume is gone, the next uninstall finishes the
// removal with 0 and leaves nothing.
TEST_F(RemovalRunTest, AnUninstallStoppedByAVolumeEndsAndTheNextOneFinishes) {
  InstallFirstVersion();
  std::string volume = media_.Path("apps/Velna Lab");
  for (int level = 0; level < kVolumeDepth; ++level) {
    volume += "/d";
    velna::testing::MakeDirs(volume);
  }
  std::vector<std::string> args = {volume, work_ + "/Install.app/Contents/MacOS/Install"};
  args.insert(args.end(), kUninstall.begin(), kUninstall.end());
  args.push_back("--silent=1");
  // The child's own bound lies beyond its run's.
  const velna::testing::MountChildResult stopped =
      velna::testing::RunMountChild("RunWithAVolumeMounted", args, {}, 300'000);
  if (stopped.cannotMount) GTEST_SKIP() << "cannot mount here: " << stopped.reason;
  ASSERT_EQ(0, stopped.raw.exitCode) << stopped.raw.out << stopped.raw.err;
  EXPECT_EQ("0", stopped.values.at("signal")) << media_.LogText();
  EXPECT_EQ("149", stopped.values.at("exit")) << stopped.raw.err << media_.LogText();
  EXPECT_EQ(1, Rows("VLNA"));

  const velna::testing::ChildResult finished = RunFromTemp(kUninstall);
  EXPECT_EQ(0, finished.exitCode) << finished.out << media_.LogText();
  EXPECT_EQ(0, Rows("VLNA"));
  EXPECT_EQ(std::vector<std::string>{}, velna::testing::FolderEntries(media_.Path("apps")));
}

}  // namespace
