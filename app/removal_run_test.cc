// Whole silent root runs of an uninstall or an update whose product holds
// what cannot be removed: a volume mounted deep inside its install folder,
// or a folder from outside the product bound into it (an administrator
// shares a folder of someone else's files with the program), also with a
// signal while the removal goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"
#include "workflows/helper/helper_testutil.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::ElevatedCopies;
using velna::app::testing::InstallerFlowTest;
using velna::app::testing::WaitForProcessEnd;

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

// In a private mount namespace: binds the folder args[0] on the folder
// args[1], then becomes the installer args[2] with the arguments
// args[3...]. The mount lives as long as the installer or its elevated
// copy (started from it, in the same namespace) runs.
VELNA_TEST_CHILD(InstallerWithAFolderBound) {
  std::string why;
  if (!velna::testing::EnterPrivateMountNamespace(why) ||
      !velna::testing::BindMount(args.at(0), args.at(1), false, why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kCannotMountExitCode;
  }
  std::vector<char*> argv;
  for (size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  std::printf("cannot start %s\n", args[2].c_str());
  return 2;
}

// Whether the journal `journal` holds a line with `text`.
bool JournalHas(const std::string& journal, const std::string& text) {
  for (const std::string& line : helper_testing::JournalLines(journal)) {
    if (Contains(line, text)) return true;
  }
  return false;
}

// In a private mount namespace: a squashfs image of the folder args[1]
// (made at args[2]) mounted by squashfuse on the folder args[0], whose
// daemon is then stopped: nothing on that mount answers. Runs the installer
// args[5] with args[6...] and reports its exit code and its signal. With a release file args[4]
// (the install library holds at "removing" until it appears; its journal is args[3]), the
// installer gets SIGTERM once the removal holds there, and the hold ends once the library has
// the cancel. A run that has not ended after four minutes is killed. The mount's daemon always
// goes on and the mount goes before the child ends.
VELNA_TEST_CHILD(InstallerOverAStoppedMount) {
  std::string why;
  velna::testing::StoppableFuseMount mount;
  if (!velna::testing::EnterPrivateMountNamespace(why) ||
      !mount.Mount(args.at(1), args.at(2), args.at(0), why) || !mount.Stop(why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kCannotMountExitCode;
  }
  const std::string journal = args.at(3);
  const std::string release = args.at(4);
  velna::testing::ChildOptions options;
  options.env["VELNA_SIGNAL_END_WAIT_MS"] = "3000";
  velna::testing::ChildProcess run(
      args.at(5), std::vector<std::string>(args.begin() + 6, args.end()), options);
  if (!release.empty()) {
    const bool holding = helper_testing::WaitUntil(
        [&] { return JournalHas(journal, "pause|removing"); }, 240'000);
    run.Kill(SIGTERM);
    const bool cancelled =
        holding &&
        helper_testing::WaitUntil([&] { return JournalHas(journal, "|cancel|"); }, 240'000);
    std::ofstream(release) << "go\n";
    std::printf("held=%d\ncancelled=%d\n", holding ? 1 : 0, cancelled ? 1 : 0);
  }
  const velna::testing::ChildResult result = run.Wait(240'000);
  mount.End();
  std::fprintf(stderr, "%s%s", result.out.c_str(), result.err.c_str());
  std::printf("exit=%d\nsignal=%d\n", result.exitCode, result.signal);
  return 0;
}

class RemovalRunTest : public InstallerFlowTest {
 protected:
  // The folder of someone else's files outside the product (a user's
  // report), and where it is bound inside the product.
  std::string Shared() const { return media_.Path("srv/shared"); }
  std::string BoundAt() const { return media_.Path("apps/Velna Lab/data/shared"); }
  void MakeSharedFolder() {
    velna::testing::MakeDirs(Shared() + "/reports");
    std::ofstream(Shared() + "/reports/q3.txt") << "figures\n";
    velna::testing::MakeDirs(BoundAt());
  }
  void ExpectSharedFilesKept() const {
    EXPECT_EQ("figures\n", velna::testing::ReadFile(Shared() + "/reports/q3.txt"));
  }

  // The arguments of the mount child that runs the installer below the
  // temporary folder, silent, with `args`, while the shared folder is
  // bound inside the product.
  std::vector<std::string> BoundRun(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {Shared(), BoundAt(),
                                    work_ + "/Install.app/Contents/MacOS/Install"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--silent=1");
    return all;
  }

  // The one elevated copy of the run, once it runs.
  pid_t Copy() const {
    std::vector<pid_t> all = ElevatedCopies(work_);
    const std::vector<pid_t> others = ElevatedCopies(media_.executable());
    all.insert(all.end(), others.begin(), others.end());
    EXPECT_EQ(1u, all.size());
    return all.empty() ? 0 : all.front();
  }
};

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

// A folder of someone else's files bound inside the product (of the same
// volume) is never entered: the uninstall removes everything else, ends
// with 149 and says why, the product still recorded; the shared files stay.
// Once the mount is gone, the next uninstall finishes the removal.
TEST_F(RemovalRunTest, AFolderBoundInsideTheProductKeepsItsFilesThroughAnUninstall) {
  InstallFirstVersion();
  MakeSharedFolder();
  const velna::testing::MountChildResult stopped = velna::testing::RunMountChild(
      "InstallerWithAFolderBound", BoundRun(kUninstall), {}, 300'000);
  if (stopped.cannotMount) GTEST_SKIP() << "cannot mount here: " << stopped.reason;
  EXPECT_EQ(149, stopped.raw.exitCode) << stopped.raw.out << media_.LogText();
  EXPECT_TRUE(Contains(stopped.raw.out, "Exit Code: 149")) << stopped.raw.out;
  EXPECT_TRUE(Contains(media_.LogText(), "a mount point inside it stays")) << media_.LogText();
  ExpectSharedFilesKept();
  EXPECT_EQ(1, Rows("VLNA"));

  const velna::testing::ChildResult finished = RunFromTemp(kUninstall);
  EXPECT_EQ(0, finished.exitCode) << finished.out << media_.LogText();
  EXPECT_EQ(0, Rows("VLNA"));
  EXPECT_EQ(std::vector<std::string>{}, velna::testing::FolderEntries(media_.Path("apps")));
  ExpectSharedFilesKept();
}

// The update swaps the new version in and records it (0); the tree it
// replaced, which holds the bound folder, is emptied of everything else and
// stays beside the product with the installer's mark, named in the log; the
// shared files stay. The product's next operation, once the mount is gone,
// removes what is left of that tree.
TEST_F(RemovalRunTest, AFolderBoundInsideTheProductKeepsItsFilesThroughAnUpdate) {
  InstallFirstVersion();
  MakeSharedFolder();
  const velna::testing::MountChildResult updated = velna::testing::RunMountChild(
      "InstallerWithAFolderBound", BoundRun(velna::app::testing::UpdateArguments()), {},
      300'000);
  if (updated.cannotMount) GTEST_SKIP() << "cannot mount here: " << updated.reason;
  EXPECT_EQ(0, updated.raw.exitCode) << updated.raw.out << media_.LogText();
  ExpectSharedFilesKept();
  EXPECT_EQ(1, Status("2.0"));
  EXPECT_EQ("#!/bin/sh\necho two\n", Launcher());
  EXPECT_TRUE(Contains(media_.LogText(), "Velna Lab replaced stays at")) << media_.LogText();
  EXPECT_TRUE(Contains(media_.LogText(), "a mount point inside it stays"));
  const std::vector<std::string> beside = velna::testing::FolderEntries(media_.Path("apps"));
  ASSERT_EQ(2u, beside.size());
  EXPECT_EQ(0u, beside[0].rfind(".velna-nxim-", 0)) << beside[0];
  EXPECT_EQ("Velna Lab", beside[1]);

  const velna::testing::ChildResult removed = RunFromTemp(
      {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=2.0", "--productPlatform=linux-64"});
  EXPECT_EQ(0, removed.exitCode) << removed.out << media_.LogText();
  EXPECT_EQ(std::vector<std::string>{}, velna::testing::FolderEntries(media_.Path("apps")));
  ExpectSharedFilesKept();
}

// A FUSE mount inside the product whose daemon was stopped (a user can
// make one in a folder of their own, and stop it): the uninstall removes
// everything else without opening the mount, and ends with 149, the product
// still recorded and the log naming the mount, well within the child's
// bound (opened, the mount would keep the removal waiting for as long as
// the daemon stays stopped). A SIGTERM to the user's side while the
// removal holds does not make it a cancelled run: the removal goes on and
// the run ends with its failure, 149. Once the mount is gone, the next
// uninstall finishes the removal.
TEST_F(RemovalRunTest, AnUninstallOverAStoppedMountEndsAtOnceWith149) {
  if (geteuid() != 0) GTEST_SKIP() << "a FUSE mount in a namespace of its own needs root";
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "signalled" : "alone");
    InstallFirstVersion();
    const std::string at = media_.Path("apps/Velna Lab/data/fz");
    velna::testing::MakeDirs(at);
    velna::testing::MakeDirs(media_.Path("image/sub"));
    std::ofstream(media_.Path("image/sub/file")) << "on the mount\n";
    std::filesystem::remove(media_.Path("journal"));
    std::string release;
    if (signalled) {
      HoldAt("uninstall", "removing");
      release = release_;
    }
    std::vector<std::string> args = {at,
                                     media_.Path("image"),
                                     media_.Path("image.sqfs"),
                                     media_.Path("journal"),
                                     release,
                                     work_ + "/Install.app/Contents/MacOS/Install"};
    args.insert(args.end(), kUninstall.begin(), kUninstall.end());
    args.push_back("--silent=1");
    const velna::testing::MountChildResult ended =
        velna::testing::RunMountChild("InstallerOverAStoppedMount", args, {}, 300'000);
    if (ended.cannotMount) GTEST_SKIP() << "cannot mount here: " << ended.reason;
    ASSERT_EQ(0, ended.raw.exitCode) << ended.raw.out << ended.raw.err;
    if (signalled) {
      EXPECT_EQ("1", ended.values.at("held")) << media_.LogText();
      EXPECT_EQ("1", ended.values.at("cancelled")) << media_.LogText();
    }
    EXPECT_EQ("0", ended.values.at("signal"));
    EXPECT_EQ("149", ended.values.at("exit")) << ended.raw.err << media_.LogText();
    EXPECT_TRUE(Contains(ended.raw.err, "Exit Code: 149")) << ended.raw.err;
    EXPECT_TRUE(Contains(media_.LogText(), "a mount point inside it stays"))
        << media_.LogText();
    EXPECT_EQ(1, Rows("VLNA"));

    Script("");
    const velna::testing::ChildResult finished = RunFromTemp(kUninstall);
    EXPECT_EQ(0, finished.exitCode) << finished.out << media_.LogText();
    EXPECT_EQ(0, Rows("VLNA"));
    EXPECT_EQ(std::vector<std::string>{}, velna::testing::FolderEntries(media_.Path("apps")));
  }
  const std::string log = media_.LogText();
  EXPECT_TRUE(Contains(log,
                       "The work went on after the cancel and failed: the run ends with its "
                       "code 149"))
      << log;
  EXPECT_FALSE(Contains(log, "did not end within"));
}

// A signal while the uninstall removes the product, whose removal goes on
// (it cannot be stopped) and cannot finish (a folder bound inside it): to
// the elevated copy, or to the installer the user started. The run ends
// with the removal's failure, 149, never with 99, which says that nothing
// changed, and the shared files stay.
TEST_F(RemovalRunTest, ASignalDuringARemovalThatCannotFinishDoesNotEndTheRunAsCancelled) {
  for (const bool toCopy : {true, false}) {
    SCOPED_TRACE(toCopy ? "to the copy" : "to the user's side");
    InstallFirstVersion();
    MakeSharedFolder();
    std::filesystem::remove(media_.Path("journal"));
    HoldAt("uninstall", "removing");
    velna::testing::ChildOptions options;
    options.env["VELNA_SIGNAL_END_WAIT_MS"] = "3000";
    std::unique_ptr<velna::testing::ChildProcess> run =
        velna::testing::StartChild("InstallerWithAFolderBound", BoundRun(kUninstall), options);
    if (!WaitForJournal("pause|removing")) {
      const velna::testing::ChildResult ended = run->Wait(10'000);
      if (ended.exitCode == velna::testing::kCannotMountExitCode) {
        GTEST_SKIP() << "cannot mount here: " << ended.out;
      }
      FAIL() << ended.out << media_.LogText();
    }
    const pid_t copy = Copy();
    ASSERT_GT(copy, 0);
    int cancels = 0;
    for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
      cancels += Contains(line, "|cancel|") ? 1 : 0;
    }
    if (toCopy) {
      ASSERT_EQ(0, kill(copy, SIGTERM));
    } else {
      run->Kill(SIGTERM);
    }
    // The cancel has reached the library, which goes on with the removal.
    ASSERT_TRUE(WaitForJournal("|cancel|", cancels + 1)) << media_.LogText();
    Release();
    const velna::testing::ChildResult result = run->Wait(300'000);
    EXPECT_EQ(149, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 149")) << result.out;
    EXPECT_TRUE(WaitForProcessEnd(copy, 120'000));
    ExpectSharedFilesKept();
    EXPECT_EQ(1, Rows("VLNA"));
    // The mount has gone with the run: the next uninstall finishes.
    Script("");
    const velna::testing::ChildResult finished = RunFromTemp(kUninstall);
    ASSERT_EQ(0, finished.exitCode) << finished.out << media_.LogText();
    ExpectSharedFilesKept();
  }
  const std::string log = media_.LogText();
  EXPECT_TRUE(Contains(log,
                       "The operation went on after the signal's cancel and failed: its error "
                       "149 is its answer"))
      << log;
  EXPECT_TRUE(Contains(log,
                       "The work went on after the cancel and failed: the run ends with its "
                       "code 149"))
      << log;
  EXPECT_FALSE(Contains(log, "The signal stopped the operation before it changed"));
}

}  // namespace
