// Whole silent runs whose elevated copy is killed in the middle of an
// update, an uninstall or a download: the install records must agree with
// the files afterwards, and a plain rerun must finish the work (resuming the
// download). The stand-in install-manager library pauses at the named point
// of its work (its script's pauseAt), where the test kills the copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/testsupport/installer_flow_testutil.h"
#include "standins/install_manager/nxim_cdn_testutil.h"
#include "standins/install_manager/nxim_stage.h"
#include "standins/install_manager/nxim_stage_testutil.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::ElevatedCopies;
using velna::app::testing::InstallerFlowTest;
using velna::testing::FolderEntries;

const std::vector<std::string>& kUpdate = velna::app::testing::UpdateArguments();
const std::vector<std::string> kUninstall = {
    "--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0", "--productPlatform=linux-64"};

class ProductRecordsRunTest : public InstallerFlowTest {
 protected:
  std::string Executable() const { return work_ + "/Install.app/Contents/MacOS/Install"; }
  std::string Folder() const { return media_.Path("apps/Velna Lab"); }
  bool Stamped() const { return std::filesystem::exists(Folder() + "/.velna-nxim-stage.xml"); }

  // Starts a silent run (of the copy below the temporary folder unless
  // `executable` is given), waits until `ready` holds, kills the elevated
  // copy and waits for the run's end (the user side ends with 1).
  void KillTheCopyWhen(std::vector<std::string> args, const std::function<bool()>& ready,
                       std::string executable = "") {
    if (executable.empty()) executable = Executable();
    args.push_back("--silent=1");
    velna::testing::ChildProcess run(executable, args);
    ASSERT_TRUE(helper_testing::WaitUntil(ready, 120'000)) << media_.LogText();
    std::vector<pid_t> copies = ElevatedCopies(executable);
    ASSERT_FALSE(copies.empty());
    for (pid_t pid : copies) ASSERT_EQ(0, kill(pid, SIGKILL));
    velna::testing::ChildResult result = run.Wait(120'000);
    EXPECT_EQ(1, result.exitCode) << result.out;
  }

  // The library has reached `point` of its work.
  std::function<bool()> Paused(const std::string& point) const {
    return [this, point] {
      for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
        if (line == "pause|" + point) return true;
      }
      return false;
    };
  }

  // What the full status check (records and folder) says of a version.
  static int InstalledStatus(const std::string& version) {
    NXRUVDBHelper database(0, false);
    return static_cast<int>(
        database.getProductInstallStatus("VLNA", version, "linux-64", false));
  }

  // Serves VLNA 2.0 (24 MiB) on the product CDN, at 2 MiB/s when `slow`;
  // returns its package folder, and its path on the server in `path`.
  std::string PublishUpdate(bool slow, std::string* path = nullptr) {
    const std::string package = media_.Path("cdn");
    if (!std::filesystem::exists(package + "/VLNA.zip")) {
      velna::testing::TempDir content;
      content.WriteFile("bin/launch", "#!/bin/sh\necho two\n", 0755);
      content.WriteFile("data/big.bin", velna::testing::MakeBody(24 << 20, 3));
      velna::testing::MakeDirs(package);
      velna::testing::ChildResult zipped = velna::testing::RunProgram(
          "/bin/sh", {"-c", "cd \"$1\" && zip -q -0 -r \"$2\" bin data", "sh", content.path(),
                      package + "/VLNA.zip"});
      EXPECT_EQ(0, zipped.exitCode) << zipped.err;
    }
    velna::testing::HttpFaults faults;
    if (slow) faults.bytesPerSecond = 2 << 20;
    const std::string served = nxim_testing::PublishProductPackage(
        server_, package, "VLNA", "2.0", [this](const std::string& file) { media_.SignPath(file); },
        faults);
    if (path != nullptr) *path = served;
    return package;
  }

  // A stage beside the install folder holds `bytes` of the download.
  std::function<bool()> Downloaded(long long bytes) const {
    return [this, bytes] {
      for (const std::string& name : FolderEntries(media_.Path("apps"))) {
        struct stat info {};
        if (name.rfind(".velna-nxim-", 0) == 0 &&
            stat(media_.Path("apps/" + name + "/VLNA.zip.rqmdownload").c_str(), &info) == 0 &&
            info.st_blocks * 512 >= bytes) {
          return true;
        }
      }
      return false;
    };
  }

  // Installs 1.0, then kills the elevated copy of an update to 2.0 once the
  // library has paused at `point` ("staged": the new tree ready beside the
  // old one; "swapped": the new tree live, its records not written).
  void KillAnUpdateAt(const std::string& point) {
    InstallFirstVersion();
    Script("<operation name=\"update\" pauseAt=\"" + point + "\" pauseMillis=\"600000\"/>");
    KillTheCopyWhen(kUpdate, Paused(point));
  }

  // The default install location (the product's folder is "Velna Lab" in it).
  std::string Location() const { return media_.Path("opt/Velna"); }
  // What it holds besides the desktop application's "Utilities".
  std::vector<std::string> InLocation() const {
    std::vector<std::string> entries = FolderEntries(Location());
    std::erase(entries, "Utilities");
    return entries;
  }

  // A first install of VLNA 1.0 from the media into the default install
  // location (or into `chosen`, the user's choice) whose elevated copy is
  // killed once the library has paused at `point`: the new tree complete
  // and stamped beside the missing folder ("staged"), or in its folder
  // ("swapped"); no record either way.
  void KillAFirstInstallAt(const std::string& point, const std::string& chosen = "") {
    Script("<operation name=\"install\" pauseAt=\"" + point + "\" pauseMillis=\"600000\"/>");
    std::vector<std::string> args{"--skipLaunch=true"};
    if (!chosen.empty()) args.push_back("--installDir=" + chosen);
    KillTheCopyWhen(args, Paused(point), media_.executable());
    Script("");
    EXPECT_EQ(0, Rows("VLNA"));
    const std::string where = chosen.empty() ? Location() : chosen;
    const std::vector<std::string> left = chosen.empty() ? InLocation() : FolderEntries(chosen);
    ASSERT_EQ(1u, left.size());
    if (point == "staged") {
      EXPECT_EQ(0u, left[0].rfind(".velna-nxim-", 0)) << left[0];
    } else {
      EXPECT_EQ("Velna Lab", left[0]);
    }
    EXPECT_TRUE(std::filesystem::exists(where + "/" + left[0] + "/.velna-nxim-stage.xml"));
  }

  void ExpectUpdated(const velna::testing::ChildResult& rerun) {
    EXPECT_EQ(0, rerun.exitCode) << rerun.out << media_.LogText();
    EXPECT_EQ("#!/bin/sh\necho two\n", Launcher());
    EXPECT_EQ(1, Status("2.0"));
    EXPECT_NE(1, Status("1.0"));
    EXPECT_FALSE(Stamped());
    EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(media_.Path("apps")));
  }
};

// Before the swap the old version is whole and recorded; after it the new
// one is whole and stamped with the records still to write. Either way the
// rerun ends with the update installed and recorded, nothing left beside.
TEST_F(ProductRecordsRunTest, AnUpdateKilledBeforeOrAfterItsSwapIsFinishedByTheRerun) {
  SignIn();
  for (const std::string point : {"staged", "swapped"}) {
    SCOPED_TRACE(point);
    KillAnUpdateAt(point);
    if (point == std::string("staged")) {
      EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
      EXPECT_FALSE(Stamped());
      EXPECT_EQ(1, Status("1.0"));
      EXPECT_NE(1, Status("2.0"));
    } else {
      EXPECT_EQ("#!/bin/sh\necho two\n", Launcher());
      EXPECT_TRUE(Stamped());
    }
    Script("");
    ExpectUpdated(RunFromTemp(kUpdate));
  }
}

// The removal is marked before anything goes and the folder leaves the
// install location in one rename: a killed uninstall leaves no half folder,
// and no reader that looks for the folder finds the product.
TEST_F(ProductRecordsRunTest, AnUninstallKilledWhileRemovingIsFinishedByTheRerun) {
  InstallFirstVersion();
  Script("<operation name=\"uninstall\" pauseAt=\"removing\" pauseMillis=\"600000\"/>");
  KillTheCopyWhen(kUninstall, Paused("removing"));
  EXPECT_FALSE(std::filesystem::exists(Folder()));
  EXPECT_EQ(1, Rows("VLNA"));
  EXPECT_NE(1, InstalledStatus("1.0"));
  Script("");
  velna::testing::ChildResult rerun = RunFromTemp(kUninstall);
  EXPECT_EQ(0, rerun.exitCode) << rerun.out << media_.LogText();
  EXPECT_EQ(0, Rows("VLNA"));
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(media_.Path("apps")));
}

// The update's package comes from the product CDN at a slow pace; the copy
// is killed once a good part is on disk. The rerun fetches the rest only.
TEST_F(ProductRecordsRunTest, AKilledDownloadIsResumedByTheRerun) {
  SignIn();
  InstallFirstVersion();
  std::string path;
  const std::string package = PublishUpdate(true, &path);
  Script("", true);
  KillTheCopyWhen(kUpdate, Downloaded(16 << 20));
  EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
  EXPECT_EQ(1, Status("1.0"));

  PublishUpdate(false);
  const size_t before = server_.Requests().size();
  ExpectUpdated(RunFromTemp(kUpdate));
  const long long total =
      static_cast<long long>(std::filesystem::file_size(package + "/VLNA.zip"));
  const long long again = nxim_testing::BytesRequested(server_, path, before, total);
  EXPECT_LT(again, total / 2) << again << " of " << total << " bytes fetched again";
}

// An update killed in the middle of its download, or with its new tree
// complete beside the folder, leaves a stage whose key the next runs do not
// have. The next uninstall removes it (and the install after it leaves only
// the product); a stage that a live run holds stays until that run ends.
TEST_F(ProductRecordsRunTest, AKilledUpdatesStageGoesWithTheNextUninstallAndInstall) {
  SignIn();
  (void)AddProductToMedia();
  const std::string liveStage = nxim_standin::StagePath(Folder(), "00000000000000aa");
  const std::string liveName = liveStage.substr(liveStage.rfind('/') + 1);
  for (const std::string killed : {"download", "staged"}) {
    SCOPED_TRACE(killed);
    InstallFirstVersion();
    if (killed == std::string("download")) {
      PublishUpdate(true);
      Script("", true);
      KillTheCopyWhen(kUpdate, Downloaded(8 << 20));
    } else {
      Script("<operation name=\"update\" pauseAt=\"staged\" pauseMillis=\"600000\"/>");
      KillTheCopyWhen(kUpdate, Paused("staged"));
    }
    std::vector<std::string> left = FolderEntries(media_.Path("apps"));
    ASSERT_EQ(2u, left.size());
    ASSERT_EQ(0u, left[0].rfind(".velna-nxim-", 0)) << left[0];
    std::unique_ptr<velna::testing::ChildProcess> live =
        nxim_testing::HoldStageInAChild(liveStage, Folder(), "held by a live run");
    ASSERT_NE(nullptr, live);

    Script("");
    velna::testing::ChildResult uninstall = RunFromTemp(kUninstall);
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_EQ(0, Rows("VLNA"));
    EXPECT_EQ(std::vector<std::string>{liveName}, FolderEntries(media_.Path("apps")));

    velna::testing::ChildResult install = media_.Run(
        {"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"}, {}, 300'000);
    EXPECT_EQ(0, install.exitCode) << install.out << media_.LogText();
    EXPECT_EQ(1, Status("1.0"));
    EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
    EXPECT_EQ((std::vector<std::string>{liveName, "Velna Lab"}),
              FolderEntries(media_.Path("apps")));
    EXPECT_EQ("held by a live run", velna::testing::ReadFile(liveStage + "/partial"));

    // Once its run has ended, the next operation removes it too.
    live->Kill(SIGKILL);
    (void)live->Wait(30'000);
    velna::testing::ChildResult last = RunFromTemp(kUninstall);
    EXPECT_EQ(0, last.exitCode) << last.out << media_.LogText();
    EXPECT_EQ(std::vector<std::string>{}, FolderEntries(media_.Path("apps")));
  }
}

// An install into a folder of the user's choice, killed with its stage
// just opened or with the new tree complete in it: the product was never
// installed there, yet the product's next run, into its usual folder,
// removes that stage.
TEST_F(ProductRecordsRunTest, AStageLeftBesideAnotherInstallFolderGoesWithTheNextRun) {
  SignIn();
  (void)AddProductToMedia();
  const std::string elsewhere = media_.Path("elsewhere");
  for (const std::string point : {"opened", "staged"}) {
    SCOPED_TRACE(point);
    Script("<operation name=\"install\" pauseAt=\"" + point + "\" pauseMillis=\"600000\"/>");
    KillTheCopyWhen({"--installDir=" + elsewhere, "--skipLaunch=true"}, Paused(point),
                    media_.executable());
    const std::vector<std::string> left = FolderEntries(elsewhere);
    ASSERT_EQ(1u, left.size());
    ASSERT_EQ(0u, left[0].rfind(".velna-nxim-", 0)) << left[0];

    Script("");
    velna::testing::ChildResult install = media_.Run(
        {"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"}, {}, 300'000);
    EXPECT_EQ(0, install.exitCode) << install.out << media_.LogText();
    EXPECT_EQ(std::vector<std::string>{}, FolderEntries(elsewhere));
    EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(media_.Path("apps")));
    EXPECT_EQ(1, Status("1.0"));

    velna::testing::ChildResult uninstall = RunFromTemp(kUninstall);
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_EQ(std::vector<std::string>{}, FolderEntries(media_.Path("apps")));
  }
}

// An update killed before its swap (the old tree live and recorded) or
// after it (the new tree live and stamped, its records not written): an
// uninstall of the version the user has then ends as an uninstall does,
// with no product, no record and nothing beside the install folder.
TEST_F(ProductRecordsRunTest, AnUninstallAfterAnUpdateKilledBeforeOrAfterItsSwapRemovesIt) {
  SignIn();
  for (const std::string point : {"staged", "swapped"}) {
    SCOPED_TRACE(point);
    KillAnUpdateAt(point);
    EXPECT_EQ(point == std::string("swapped"), Stamped());
    EXPECT_EQ(1, Status("1.0"));
    Script("");
    velna::testing::ChildResult uninstall = RunFromTemp(kUninstall);
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_TRUE(Contains(uninstall.out, "Exit Code: 0")) << uninstall.out;
    EXPECT_EQ(0, Rows("VLNA"));
    EXPECT_NE(1, InstalledStatus("1.0"));
    EXPECT_NE(1, InstalledStatus("2.0"));
    EXPECT_EQ(std::vector<std::string>{}, FolderEntries(media_.Path("apps")));
  }
}

// An install killed with its new tree complete (stamped beside the install
// folder, or already in it) has written no record. The next uninstall lets
// the install library finish that install first and then removes it: it
// ends as an uninstall does, with no product, no record and nothing left in
// the install location.
TEST_F(ProductRecordsRunTest, AnUninstallAfterAFirstInstallKilledBeforeOrAfterItsSwapRemovesIt) {
  SignIn();
  (void)AddProductToMedia();
  for (const std::string point : {"staged", "swapped"}) {
    SCOPED_TRACE(point);
    KillAFirstInstallAt(point);
    velna::testing::ChildResult uninstall = RunFromTemp(kUninstall);
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_TRUE(Contains(uninstall.out, "Exit Code: 0")) << uninstall.out;
    EXPECT_EQ(0, Rows("VLNA"));
    EXPECT_EQ(std::vector<std::string>{}, InLocation());
  }
}

// The same killed installs into a folder of the user's choice, where the
// product was never recorded: the library noted where it opened their
// stage, so the next uninstall finds them too and ends as an uninstall
// does, with no product, no record and nothing in or beside that folder.
TEST_F(ProductRecordsRunTest, AnUninstallAfterAFirstInstallElsewhereKilledRemovesIt) {
  SignIn();
  (void)AddProductToMedia();
  const std::string chosen = media_.Path("elsewhere");
  for (const std::string point : {"staged", "swapped"}) {
    SCOPED_TRACE(point);
    KillAFirstInstallAt(point, chosen);
    EXPECT_EQ(1, Rows("VLNA", "nxim_stage_info"));
    velna::testing::ChildResult uninstall = RunFromTemp(kUninstall);
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_TRUE(Contains(uninstall.out, "Exit Code: 0")) << uninstall.out;
    EXPECT_EQ(0, Rows("VLNA"));
    EXPECT_EQ(0, Rows("VLNA", "nxim_stage_info"));
    EXPECT_EQ(std::vector<std::string>{}, FolderEntries(chosen));
    EXPECT_EQ(std::vector<std::string>{}, InLocation());
  }
}

// The same killed installs, then an update of the version they installed:
// the library finishes the install first, and the update goes into its
// folder. So also for an install into a folder of the user's choice killed
// with its new tree swapped in: one install, 2.0, in that folder, and
// nothing in the default install location.
TEST_F(ProductRecordsRunTest, AnUpdateAfterAFirstInstallKilledBeforeOrAfterItsSwapUpdatesIt) {
  SignIn();
  (void)AddProductToMedia();
  const std::string chosen = media_.Path("elsewhere");
  const std::pair<const char*, std::string> cases[] = {
      {"staged", ""}, {"swapped", ""}, {"swapped", chosen}};
  for (const auto& [point, folder] : cases) {
    SCOPED_TRACE(std::string(point) + " " + folder);
    // The pause each case waits for is its own run's.
    std::filesystem::remove(media_.Path("journal"));
    KillAFirstInstallAt(point, folder);
    velna::testing::ChildResult update = RunFromTemp(kUpdate);
    EXPECT_EQ(0, update.exitCode) << update.out << media_.LogText();
    EXPECT_EQ(1, Status("2.0"));
    EXPECT_NE(1, Status("1.0"));
    EXPECT_EQ(1, Rows("VLNA"));
    const std::string where = folder.empty() ? Location() : folder;
    EXPECT_EQ("#!/bin/sh\necho two\n",
              velna::testing::ReadFile(where + "/Velna Lab/bin/launch"));
    EXPECT_EQ(std::vector<std::string>{"Velna Lab"},
              folder.empty() ? InLocation() : FolderEntries(folder));
    if (!folder.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, InLocation());
    }

    velna::testing::ChildResult uninstall = RunFromTemp(
        {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=2.0", "--productPlatform=linux-64"});
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_EQ(std::vector<std::string>{}, InLocation());
    EXPECT_EQ(std::vector<std::string>{}, FolderEntries(chosen));
  }
}

}  // namespace
