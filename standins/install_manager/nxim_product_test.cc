// The stand-in install-manager library's product operations against a
// loopback product CDN, a real install database below a sandbox root and,
// for a full volume, a small tmpfs in a private mount namespace.
#include "standins/install_manager/nxim_product.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "package_manager/extract/zip_builder_testutil.h"
#include "standins/install_manager/nxim_cdn_testutil.h"
#include "standins/install_manager/nxim_install_db.h"
#include "standins/install_manager/nxim_stage.h"
#include "testing/child_process.h"
#include "testing/http/test_certificates.h"
#include "testing/http/tls_server_stream.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"
#include "testing/test_code_signer.h"
#include "testing/util_log_recorder.h"

namespace nxim_standin {
namespace {

using velna::PackageDownloadManager::testing::ZipBuilder;
using velna::testing::FolderEntries;
using velna::testing::ReadFile;

constexpr long long kMiB = 1 << 20;
constexpr const char* kLaunch = "#!/bin/sh\necho lab\n";

ProductRequest Product(const std::string& version, const std::string& media = "") {
  ProductRequest product;
  product.sapCode = "VLNA";
  product.version = version;
  product.baseVersion = "1.0";
  product.platform = "linux-64";
  product.name = "Velna Lab";
  product.appLaunch = "bin/launch";
  product.esdDirectory = media;
  return product;
}

// bin/launch and data/part-N.bin (`parts` files of `partBytes` random bytes).
std::string Package(int parts, long long partBytes, int seed) {
  ZipBuilder builder;
  builder.file("bin/launch", kLaunch, 0755);
  for (int i = 0; i < parts; ++i) {
    velna::PackageDownloadManager::testing::ZipEntrySpec entry;
    entry.name = "data/part-" + std::to_string(i) + ".bin";
    entry.data = velna::testing::MakeBody(static_cast<size_t>(partBytes), seed + i);
    entry.deflate = false;
    builder.add(entry);
  }
  return builder.build();
}

// The stages beside `folder` (full paths).
std::vector<std::string> StagePaths(const std::string& folder) {
  Place place;
  std::string why;
  std::vector<std::string> paths;
  if (place.openBeside(folder, why) != Place::Found::kReached) return paths;
  for (const std::string& stage : StagesBeside(place)) paths.push_back(place.path(stage));
  return paths;
}

// What the file system and the install database hold of the product.
struct Installed {
  std::vector<std::string> besideFolder;  // the names in the install location
  std::vector<std::string> versions;      // recorded versions
};

class NximProductTest : public ::testing::Test {
 protected:
  NximProductTest()
      : caFile_("VELNA_CA_FILE", ca_.WriteCertificate(temp_.Path("ca.pem"))),
        cdn_(velna::testing::MakeTlsStreamFactory(ca_.ValidServer())) {
    velna::testing::MakeDirs(sandbox_.Path("etc/velna"));
    std::ofstream(sandbox_.Path("etc/velna/service-hosts.conf"))
        << "product-cdn.production = " << cdn_.HostPort() << "\n";
    context_.progress = [](float, const std::string&) {};
    context_.stopRequested = [this] { return stop_ && stop_(); };
  }

  // The package `zip` as version `version` on the CDN; its path there.
  std::string Publish(const std::string& zip, const std::string& version,
                      const velna::testing::HttpFaults& faults = {}) {
    const std::string folder = temp_.Path("cdn/" + version);
    velna::testing::MakeDirs(folder);
    std::ofstream(folder + "/VLNA.zip", std::ios::binary | std::ios::trunc) << zip;
    return nxim_testing::PublishProductPackage(
        cdn_, folder, "VLNA", version, [this](const std::string& path) { signer_.Sign(path); },
        faults);
  }

  int Install(const ProductRequest& product, Failure& failure, bool& stopped,
              const std::string& location = "") {
    return InstallProduct(product, location.empty() ? sandbox_.Path("apps") : location, "en_US",
                          context_, stopped, failure);
  }

  std::string Folder() const { return sandbox_.Path("apps/Velna Lab"); }

  Installed State() const {
    Installed state{FolderEntries(sandbox_.Path("apps")), {}};
    std::vector<InstalledProduct> installs;
    EXPECT_TRUE(ReadInstalls("VLNA", installs));
    for (const InstalledProduct& install : installs) state.versions.push_back(install.version);
    return state;
  }

  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TempDir temp_;
  velna::testing::TestCodeSigner signer_{sandbox_.root()};
  velna::testing::TestCertificateAuthority ca_;
  velna::testing::ScopedEnv caFile_;
  velna::testing::TestHttpServer cdn_;
  StepContext context_;
  std::function<bool()> stop_;
};

TEST_F(NximProductTest, InstallsFromTheCdnWhileExtractingAndLeavesOnlyTheProduct) {
  const std::string zip = Package(3, 3 * kMiB, 1);
  Publish(zip, "2.0");
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Product("2.0"), failure, stopped)) << failure.text;
  EXPECT_FALSE(stopped);
  EXPECT_EQ(kLaunch, ReadFile(Folder() + "/bin/launch"));
  EXPECT_EQ(velna::testing::MakeBody(3 * kMiB, 3), ReadFile(Folder() + "/data/part-2.bin"));
  EXPECT_EQ((std::vector<std::string>{"bin", "data"}), FolderEntries(Folder()));
  const Installed state = State();
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, state.besideFolder);
  EXPECT_EQ(std::vector<std::string>{"2.0"}, state.versions);
}

// A cancelled download keeps what it fetched beside the install location
// and the live folder untouched; the next run fetches only the rest.
TEST_F(NximProductTest, ACancelledDownloadIsResumedByTheNextRun) {
  const long long size = 16 * kMiB;
  const std::string zip = Package(4, size / 4, 7);
  velna::testing::HttpFaults slow;
  slow.bytesPerSecond = 4 * kMiB;
  const std::string path = Publish(zip, "2.0", slow);
  stop_ = [this] {
    for (const std::string& stage : StagePaths(Folder())) {
      struct stat info {};
      if (stat((stage + "/VLNA.zip.rqmdownload").c_str(), &info) == 0 &&
          info.st_blocks * 512 >= 10 * kMiB) {
        return true;
      }
    }
    return false;
  };
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Product("2.0"), failure, stopped)) << failure.text;
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(std::filesystem::exists(Folder()));
  EXPECT_TRUE(State().versions.empty());

  stop_ = nullptr;
  Publish(zip, "2.0");
  const size_t before = cdn_.Requests().size();
  ASSERT_EQ(0, Install(Product("2.0"), failure, stopped)) << failure.text;
  EXPECT_FALSE(stopped);
  const long long again =
      nxim_testing::BytesRequested(cdn_, path, before, static_cast<long long>(zip.size()));
  EXPECT_LT(again, size / 2) << again << " bytes fetched again";
  EXPECT_EQ(velna::testing::MakeBody(size / 4, 10), ReadFile(Folder() + "/data/part-3.bin"));
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, State().besideFolder);
}

TEST_F(NximProductTest, ADamagedOrUntrustedPackageLeavesTheInstalledVersionAlone) {
  Publish(Package(1, kMiB, 1), "1.0");
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Product("1.0"), failure, stopped)) << failure.text;

  // The bytes the validation data and the signature describe, but one entry
  // lies about its CRC.
  velna::PackageDownloadManager::testing::ZipEntrySpec bad;
  bad.name = "data/part-0.bin";
  bad.data = velna::testing::MakeBody(3 * kMiB, 2);
  bad.crc = 1u;
  Publish(ZipBuilder().file("bin/launch", "#!/bin/sh\necho two\n", 0755).add(bad).build(),
          "2.0");
  EXPECT_EQ(kDamagedPackage, Install(Product("2.0"), failure, stopped));
  EXPECT_NE(std::string::npos, failure.text.find("damaged")) << failure.text;
  EXPECT_EQ(kLaunch, ReadFile(Folder() + "/bin/launch"));
  EXPECT_EQ((Installed{{"Velna Lab"}, {"1.0"}}.versions), State().versions);
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, State().besideFolder);

  // A signature of other bytes.
  Publish(Package(1, kMiB, 5), "2.0");
  const std::string other = temp_.WriteFile("other.zip", "other");
  signer_.Sign(other);
  std::filesystem::copy_file(other + ".p7s", temp_.Path("cdn/2.0/VLNA.zip.p7s"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(kUntrustedPackage, Install(Product("2.0"), failure, stopped));
  EXPECT_EQ(kLaunch, ReadFile(Folder() + "/bin/launch"));
  EXPECT_EQ(std::vector<std::string>{"1.0"}, State().versions);
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, State().besideFolder);
}

// An install from the media stopped before its swap leaves nothing beside
// the install location, nor a record of its stage; the next run installs.
TEST_F(NximProductTest, AStoppedInstallFromTheMediaLeavesNoStage) {
  const std::string media = temp_.Path("media");
  velna::testing::MakeDirs(media);
  std::ofstream(media + "/VLNA.zip", std::ios::binary) << Package(64, 256 * 1024, 3);
  stop_ = [] { return true; };
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Product("1.0", media), failure, stopped)) << failure.text;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(Installed{}.besideFolder, State().besideFolder);
  std::vector<OpenedStage> recorded;
  ASSERT_TRUE(ReadStages("VLNA", recorded));
  EXPECT_TRUE(recorded.empty());

  stop_ = nullptr;
  ASSERT_EQ(0, Install(Product("1.0", media), failure, stopped)) << failure.text;
  EXPECT_FALSE(stopped);
  EXPECT_EQ(kLaunch, ReadFile(Folder() + "/bin/launch"));
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, State().besideFolder);
  ASSERT_TRUE(ReadStages("VLNA", recorded));
  EXPECT_TRUE(recorded.empty());
}

// An update whose swap (made with three renames where the file system has
// no exchange) stopped after its first rename (the installed tree moved to
// the old tree's name, the folder missing) or after its second (the new
// tree in the folder): the next run moves what is left into place, records
// the new version and removes the old tree, which the records name.
TEST_F(NximProductTest, ASwapStoppedBetweenItsRenamesIsFinishedAndItsOldTreeGoes) {
  const std::string media = temp_.Path("media");
  velna::testing::MakeDirs(media);
  std::ofstream(media + "/VLNA.zip", std::ios::binary) << Package(1, kMiB, 1);
  for (const bool secondDone : {false, true}) {
    SCOPED_TRACE(secondDone ? "after the second rename" : "after the first rename");
    Failure failure;
    bool stopped = false;
    ASSERT_EQ(0, Install(Product("1.0", media), failure, stopped)) << failure.text;
    const std::string key = StageKey({"update", "2.0"});
    const std::string stage = StagePath(Folder(), key);
    const std::string old = sandbox_.Path("apps/") + OldTreeName(StageName(key));
    velna::testing::MakeDirs(stage + "/bin");
    std::ofstream(stage + "/bin/launch") << "#!/bin/sh\necho two\n";
    ASSERT_EQ(0, chmod(stage.c_str(), 0755));
    velna::ScopedFd tree(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(WriteStamp(tree.get(), {"VLNA", "2.0", "1.0", "linux-64", "Velna Lab",
                                        "bin/launch", "en_US", "VLNA.zip", Folder(), key}));
    ASSERT_EQ(0, rename(Folder().c_str(), old.c_str()));
    if (secondDone) {
      ASSERT_EQ(0, rename(stage.c_str(), Folder().c_str()));
    }

    ASSERT_EQ(0, UninstallProduct(Product("1.0"), context_, failure)) << failure.text;
    EXPECT_EQ(Installed{}.besideFolder, State().besideFolder);
    EXPECT_TRUE(State().versions.empty());
  }
}

// A download stopped in a stage beside a folder the product was never
// installed in: the product's next install, into another location, removes
// that stage and forgets it.
TEST_F(NximProductTest, TheNextInstallRemovesAStageLeftBesideAnotherLocation) {
  const std::string zip = Package(4, 4 * kMiB, 9);
  velna::testing::HttpFaults slow;
  slow.bytesPerSecond = 4 * kMiB;
  Publish(zip, "2.0", slow);
  const std::string elsewhere = temp_.Path("elsewhere");
  stop_ = [&] {
    for (const std::string& stage : StagePaths(elsewhere + "/Velna Lab")) {
      struct stat info {};
      if (stat((stage + "/VLNA.zip.rqmdownload").c_str(), &info) == 0 &&
          info.st_blocks * 512 >= 2 * kMiB) {
        return true;
      }
    }
    return false;
  };
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Product("2.0"), failure, stopped, elsewhere)) << failure.text;
  ASSERT_TRUE(stopped);
  ASSERT_EQ(1u, FolderEntries(elsewhere).size());

  stop_ = nullptr;
  const std::string media = temp_.Path("media");
  velna::testing::MakeDirs(media);
  std::ofstream(media + "/VLNA.zip", std::ios::binary) << Package(1, kMiB, 1);
  ASSERT_EQ(0, Install(Product("1.0", media), failure, stopped)) << failure.text;
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(elsewhere));
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, State().besideFolder);
  std::vector<OpenedStage> recorded;
  ASSERT_TRUE(ReadStages("VLNA", recorded));
  EXPECT_TRUE(recorded.empty());
}

TEST_F(NximProductTest, AFailedDownloadIsResumableAndKeepsTheLiveFolder) {
  Failure failure;
  bool stopped = false;
  EXPECT_EQ(kDownloadFailed, Install(Product("2.0"), failure, stopped));
  EXPECT_TRUE(IsResumable(kDownloadFailed));
  EXPECT_FALSE(std::filesystem::exists(Folder()));
  EXPECT_NE(std::string::npos,
            ErrorParameters(failure).find("<errorParam>download of https://"))
      << ErrorParameters(failure);
}

// A step context that shows no progress and is never stopped.
StepContext QuietContext() {
  StepContext context;
  context.progress = [](float, const std::string&) {};
  context.stopRequested = [] { return false; };
  return context;
}

// Installs onto a 16 MiB tmpfs at args[0]: from the CDN (a small download
// that extracts to 40 MiB) or, with args[1] naming a folder, from that
// media folder. Reports the code and the failure.
VELNA_TEST_CHILD(InstallOntoFullVolume) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args[0])) {
    return velna::testing::kCannotMountExitCode;
  }
  StepContext context = QuietContext();
  Failure failure;
  bool stopped = false;
  const int code = InstallProduct(Product("2.0", args.size() > 1 ? args[1] : ""), args[0],
                                  "en_US", context, stopped, failure);
  // Partial downloads and their records anywhere on the volume.
  size_t partials = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(args[0], error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".rqmdownload") || name.ends_with(".rqmdownload.rqmd")) ++partials;
  }
  printf("code=%d\ndrive=%s\ntext=%s\nleft=%zu\npartials=%zu\n", code,
         failure.driveName.c_str(), failure.text.c_str(), FolderEntries(args[0]).size(),
         partials);
  return 0;
}

TEST_F(NximProductTest, AFullVolumeIsNamedWithTheCodeForNoRoom) {
  const std::string zip = ZipBuilder()
                              .file("bin/launch", kLaunch, 0755)
                              .file("data/text.txt", std::string(40 * kMiB, 'v'))
                              .build();
  Publish(zip, "2.0");
  const std::string media = temp_.Path("media");
  velna::testing::MakeDirs(media);
  std::ofstream(media + "/VLNA.zip", std::ios::binary) << zip;
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{media}}) {
    SCOPED_TRACE(extra.empty() ? "downloaded" : "from the media");
    const std::string volume = temp_.Path(extra.empty() ? "volume-cdn" : "volume-media");
    velna::testing::MakeDirs(volume);
    std::vector<std::string> args{volume};
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = velna::testing::RunMountChild("InstallOntoFullVolume", args);
    if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
    ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
    EXPECT_EQ(std::to_string(kNoRoom), result.values["code"]) << result.raw.out;
    EXPECT_EQ(volume, result.values["drive"]) << result.raw.out;
    EXPECT_NE(std::string::npos,
              result.values["text"].find("the volume " + volume + " is full"))
        << result.raw.out;
    EXPECT_TRUE(IsResumable(kNoRoom));
    // No partial download holds what room is left.
    EXPECT_EQ("0", result.values["partials"]) << result.raw.out;
  }
}

// A package larger than the volume: its download fills it and fails; the
// partial download goes with its record, so the volume is not left full.
TEST_F(NximProductTest, ADownloadThatFillsTheVolumeLeavesNoPartialDownload) {
  Publish(Package(3, 8 * kMiB, 7), "2.0");
  const std::string volume = temp_.Path("volume-large");
  velna::testing::MakeDirs(volume);
  auto result = velna::testing::RunMountChild("InstallOntoFullVolume", {volume});
  if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  EXPECT_EQ(std::to_string(kNoRoom), result.values["code"]) << result.raw.out;
  EXPECT_NE(std::string::npos, result.values["text"].find("the volume " + volume + " is full"))
      << result.raw.out;
  EXPECT_EQ("0", result.values["partials"]) << result.raw.out;
}

}  // namespace
}  // namespace nxim_standin

namespace nxim_standin {
namespace {

// Installs from media folders into the test user's home, with that user at
// the console, and leaves what a user could put beside or above the
// install folder.
class NximProductLinksTest : public NximProductTest {
 protected:
  void SetUp() override {
    if (!velna::testing::FindTestUser(user_)) GTEST_SKIP() << "test user velnatest missing";
    home_ = UsersFolder("home/" + user_.name);
    rootOnly_ = sandbox_.Path("root-only");
    velna::testing::MakeDirs(rootOnly_ + "/Velna Lab");
    std::ofstream(rootOnly_ + "/Velna Lab/keep") << "root's";
    ASSERT_EQ(0, chmod(rootOnly_.c_str(), 0700));
    for (int version = 1; version <= 2; ++version) {
      const std::string media = temp_.Path("media" + std::to_string(version));
      velna::testing::MakeDirs(media);
      std::ofstream(media + "/VLNA.zip", std::ios::binary) << Package(1, kMiB, version);
    }
  }

  std::string UsersFolder(const std::string& relative) {
    const std::string path = sandbox_.Path(relative);
    velna::testing::MakeDirs(path);
    EXPECT_EQ(0, chown(path.c_str(), user_.uid, user_.gid));
    EXPECT_EQ(0, chmod(path.c_str(), 0755));
    return path;
  }

  // A link of the user's at `path` to `target`.
  void UsersLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    ASSERT_EQ(0, lchown(path.c_str(), user_.uid, user_.gid));
  }

  ProductRequest Version(int version) {
    return Product(std::to_string(version) + ".0",
                   temp_.Path("media" + std::to_string(version)));
  }

  // The folder only root may write holds what it held.
  void ExpectRootOnlyUntouched() {
    EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(rootOnly_));
    EXPECT_EQ(std::vector<std::string>{"keep"}, FolderEntries(rootOnly_ + "/Velna Lab"));
  }

  static std::vector<InstalledProduct> Records() {
    std::vector<InstalledProduct> installs;
    EXPECT_TRUE(ReadInstalls("VLNA", installs));
    return installs;
  }

  velna::testing::TestUserAccount user_;
  std::string home_;
  std::string rootOnly_;
};

// An install into a folder in the user's home, whose parent the user then
// replaces by a link to a folder only root may write: root's update and
// uninstall end with their errors and change nothing behind the link, in
// the user's own folder or in the records. Once the user puts their folder
// back, both work.
TEST_F(NximProductLinksTest, NothingIsDoneThroughAUsersLinkAboveTheInstallFolder) {
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  const std::string apps = UsersFolder("home/" + user_.name + "/apps");
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Version(1), failure, stopped, apps)) << failure.text;
  ASSERT_EQ(0, rename(apps.c_str(), (apps + ".real").c_str()));
  UsersLink(rootOnly_, apps);
  const auto unchanged = [&] {
    ExpectRootOnlyUntouched();
    EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(apps + ".real"));
    EXPECT_EQ(velna::testing::MakeBody(kMiB, 1),
              ReadFile(apps + ".real/Velna Lab/data/part-0.bin"));
    const std::vector<InstalledProduct> installs = Records();
    ASSERT_EQ(1u, installs.size());
    EXPECT_EQ("1.0", installs[0].version);
    EXPECT_EQ(apps + "/Velna Lab", installs[0].folder);
    EXPECT_FALSE(installs[0].removalPending);
  };
  EXPECT_EQ(kWriteFailed, UpdateProduct(Version(2), "en_US", context_, stopped, failure));
  EXPECT_NE(std::string::npos, failure.text.find("is not followed")) << failure.text;
  unchanged();
  EXPECT_EQ(kFolderNotRemoved, UninstallProduct(Product("1.0"), context_, failure));
  EXPECT_NE(std::string::npos, failure.text.find("is not followed")) << failure.text;
  unchanged();

  ASSERT_EQ(0, unlink(apps.c_str()));
  ASSERT_EQ(0, rename((apps + ".real").c_str(), apps.c_str()));
  ASSERT_EQ(0, UpdateProduct(Version(2), "en_US", context_, stopped, failure)) << failure.text;
  EXPECT_EQ(velna::testing::MakeBody(kMiB, 2), ReadFile(apps + "/Velna Lab/data/part-0.bin"));
  ASSERT_EQ(1u, Records().size());
  EXPECT_EQ("2.0", Records()[0].version);
  ASSERT_EQ(0, UninstallProduct(Product("2.0"), context_, failure)) << failure.text;
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps));
  EXPECT_TRUE(Records().empty());
  ExpectRootOnlyUntouched();
}

// The user swaps their folder for a link to the root-only folder while
// root works in it (its stage built, or the folder moved aside for its
// removal): root finishes in the folder it reached, the user's renamed
// one, and nothing changes behind the link.
TEST_F(NximProductLinksTest, ALinkPutInTheMiddleOfTheWorkChangesNothingBehindIt) {
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  const std::string apps = UsersFolder("home/" + user_.name + "/apps");
  for (const std::string point : {"staged", "removing"}) {
    SCOPED_TRACE(point);
    Failure failure;
    bool stopped = false;
    ASSERT_EQ(0, Install(Version(1), failure, stopped, apps)) << failure.text;
    context_.pausePoint = [&](const char* reached) {
      if (point != reached) return;
      ASSERT_EQ(0, rename(apps.c_str(), (apps + ".real").c_str()));
      UsersLink(rootOnly_, apps);
    };
    if (point == "staged") {
      ASSERT_EQ(0, UpdateProduct(Version(2), "en_US", context_, stopped, failure))
          << failure.text;
      EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(apps + ".real"));
      EXPECT_EQ(velna::testing::MakeBody(kMiB, 2),
                ReadFile(apps + ".real/Velna Lab/data/part-0.bin"));
    } else {
      ASSERT_EQ(0, UninstallProduct(Product("1.0"), context_, failure)) << failure.text;
      EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps + ".real"));
      EXPECT_TRUE(Records().empty());
    }
    context_.pausePoint = [](const char*) {};
    ExpectRootOnlyUntouched();
    // The user puts their folder back; the product is removed from it.
    ASSERT_EQ(0, unlink(apps.c_str()));
    ASSERT_EQ(0, rename((apps + ".real").c_str(), apps.c_str()));
    for (const InstalledProduct& install : Records()) {
      ASSERT_EQ(0, UninstallProduct(Product(install.version), context_, failure))
          << failure.text;
    }
    EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps));
  }
}

// Records of stages that are gone, or that cannot be reached safely, are
// dropped by the product's next uninstall (which finds nothing installed)
// or install (which installs), and nothing is followed to them: what lies
// behind them stays as it was.
TEST_F(NximProductLinksTest, LeftoverStageRecordsAreDroppedAndNothingIsFollowed) {
  // A complete stage of root's that names an install folder through the
  // user's link: followed, it would be settled or removed.
  const std::string linked = home_ + "/linked";
  const std::string key = StageKey({"leftover"});
  const std::string rootsStage = rootOnly_ + "/" + StageName(key);
  const std::string elsewhere = sandbox_.Path("elsewhere");
  velna::testing::MakeDirs(elsewhere);
  struct Case {
    const char* name;
    OpenedStage record;
    std::function<void()> leave;
    std::vector<std::string> besideAfter;  // what stays in `elsewhere`
  } cases[] = {
      {"its folder gone",
       {sandbox_.Path("gone/") + StageName(key), sandbox_.Path("gone/Velna Lab")},
       [] {},
       {}},
      {"its stage a link to root's stage",
       {elsewhere + "/" + StageName(key), elsewhere + "/Velna Lab"},
       [&] { UsersLink(rootsStage, elsewhere + "/" + StageName(key)); },
       {StageName(key)}},
      {"its stage another user's folder",
       {elsewhere + "/" + StageName(key), elsewhere + "/Velna Lab"},
       [&] { UsersFolder("elsewhere/" + StageName(key)); },
       {StageName(key)}},
      {"its parent reached through the user's link",
       {linked + "/" + StageName(key), linked + "/Velna Lab"},
       [&] { UsersLink(rootOnly_, linked); },
       {}},
      {"its stage not beside its folder",
       {elsewhere + "/" + StageName(key), sandbox_.Path("other/Velna Lab")},
       [] {},
       {}},
  };
  const auto rootsStageUntouched = [&] {
    StageStamp stamp;
    velna::ScopedFd tree(::open(rootsStage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(tree.valid() && ReadStamp(tree.get(), stamp));
    EXPECT_EQ(linked + "/Velna Lab", stamp.folder);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velna::testing::MakeDirs(rootsStage);
    velna::ScopedFd tree(::open(rootsStage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    StageStamp stamp{"VLNA",     "1.0",       "1.0",
                     "linux-64", "Velna Lab", "bin/launch",
                     "en_US",    "VLNA.zip",  linked + "/Velna Lab",
                     key};
    ASSERT_TRUE(WriteStamp(tree.get(), stamp));
    c.leave();
    for (const std::string operation : {"uninstall", "install"}) {
      SCOPED_TRACE(operation);
      std::string error;
      ASSERT_TRUE(RecordStage("VLNA", c.record, error)) << error;
      Failure failure;
      bool stopped = false;
      if (operation == std::string("uninstall")) {
        EXPECT_EQ(kNotInstalled, UninstallProduct(Product("1.0"), context_, failure));
      } else {
        ASSERT_EQ(0, Install(Version(1), failure, stopped)) << failure.text;
        EXPECT_EQ((std::vector<std::string>{"Velna Lab"}), State().besideFolder);
        ASSERT_EQ(0, UninstallProduct(Product("1.0"), context_, failure)) << failure.text;
      }
      std::vector<OpenedStage> recorded;
      ASSERT_TRUE(ReadStages("VLNA", recorded));
      EXPECT_TRUE(recorded.empty());
      rootsStageUntouched();
      EXPECT_EQ((std::vector<std::string>{StageName(key), "Velna Lab"}),
                FolderEntries(rootOnly_));
      EXPECT_EQ(c.besideAfter, FolderEntries(elsewhere));
    }
    std::filesystem::remove_all(elsewhere);
    velna::testing::MakeDirs(elsewhere);
    (void)unlink(linked.c_str());
  }
}

// The name of an install's own stage taken by a link or by another user's
// folder: the install works in a stage of another name, every time, and
// leaves what took the name alone.
TEST_F(NximProductLinksTest, AnInstallWhoseStageNameIsTakenUsesAnother) {
  const std::string apps = sandbox_.Path("apps");
  velna::testing::MakeDirs(apps);
  const std::string stage = StageName(StageKey(
      {"VLNA", "1.0", "linux-64", apps + "/Velna Lab", temp_.Path("media1") + "/VLNA.zip"}));
  for (const std::string taken : {"a link", "another user's folder"}) {
    SCOPED_TRACE(taken);
    if (taken == "a link") {
      UsersLink(rootOnly_, apps + "/" + stage);
    } else {
      UsersFolder("apps/" + stage);
    }
    for (int run = 0; run < 2; ++run) {
      Failure failure;
      bool stopped = false;
      ASSERT_EQ(0, Install(Version(1), failure, stopped)) << failure.text;
      EXPECT_EQ(kLaunch, ReadFile(Folder() + "/bin/launch"));
      EXPECT_EQ((std::vector<std::string>{stage, "Velna Lab"}), FolderEntries(apps));
      ASSERT_EQ(0, UninstallProduct(Product("1.0"), context_, failure)) << failure.text;
      EXPECT_EQ(std::vector<std::string>{stage}, FolderEntries(apps));
    }
    ExpectRootOnlyUntouched();
    std::vector<OpenedStage> recorded;
    ASSERT_TRUE(ReadStages("VLNA", recorded));
    EXPECT_TRUE(recorded.empty());
    std::filesystem::remove(apps + "/" + stage);
  }
}

// Runs the shell command `script` as `user`, with `args` as $1...; its
// exit code.
int RunAs(const std::string& user, const std::string& script,
          const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  velna::testing::ChildOptions options;
  options.runAsUser = user;
  const velna::testing::ChildResult result =
      velna::testing::RunProgram("/bin/sh", all, options);
  EXPECT_EQ(0, result.exitCode) << script << ": " << result.out << result.err;
  return result.exitCode;
}

// A folder only root may read or write (0700) at the product's name in the
// user's own folder, put there by the user (who moved the product aside),
// or a folder of the user's own there: root's uninstall ends with 149, its
// update and its install with 121, each naming the folder, and neither
// that folder, the product the user moved nor the records change. Once the
// user puts the product back, it is removed as always.
TEST_F(NximProductLinksTest, OnlyTheTreeTheLibraryInstalledIsRemovedOrReplaced) {
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  const std::string apps = UsersFolder("home/" + user_.name + "/apps");
  const std::string folder = apps + "/Velna Lab";
  const std::string moved = apps + "/Velna Lab.moved";
  for (const std::string kind : {"root's", "the user's"}) {
    SCOPED_TRACE(kind);
    Failure failure;
    bool stopped = false;
    ASSERT_EQ(0, InstallProduct(Version(1), apps, "en_US", context_, stopped, failure))
        << failure.text;
    const std::string other = apps + "/other";
    if (kind == std::string("root's")) {
      velna::testing::MakeDirs(other);
      std::ofstream(other + "/keep") << "root's";
      ASSERT_EQ(0, chmod((other + "/keep").c_str(), 0600));
      ASSERT_EQ(0, chmod(other.c_str(), 0700));
    } else {
      ASSERT_EQ(0, RunAs(user_.name, "mkdir \"$1\" && printf %s \"$2\" > \"$1/keep\"",
                         {other, kind}));
    }
    ASSERT_EQ(
        0, RunAs(user_.name, "mv \"$1\" \"$2\" && mv \"$3\" \"$1\"", {folder, moved, other}));
    const auto unchanged = [&] {
      EXPECT_EQ(kind, ReadFile(folder + "/keep"));
      EXPECT_EQ(std::vector<std::string>{"keep"}, FolderEntries(folder));
      EXPECT_EQ(kLaunch, ReadFile(moved + "/bin/launch"));
      EXPECT_EQ((std::vector<std::string>{"Velna Lab", "Velna Lab.moved"}),
                FolderEntries(apps));
      const std::vector<InstalledProduct> installs = Records();
      ASSERT_EQ(1u, installs.size());
      EXPECT_EQ("1.0", installs[0].version);
      EXPECT_EQ(folder, installs[0].folder);
      EXPECT_FALSE(installs[0].removalPending);
      std::vector<PendingRemoval> removals;
      ASSERT_TRUE(ReadRemovals("VLNA", removals));
      EXPECT_TRUE(removals.empty());
    };
    const std::string named = folder + ": it is not the folder the installer installed there";
    EXPECT_EQ(kFolderNotRemoved, UninstallProduct(Product("1.0"), context_, failure));
    EXPECT_NE(std::string::npos, failure.text.find(named)) << failure.text;
    unchanged();
    EXPECT_EQ(kWriteFailed, UpdateProduct(Version(2), "en_US", context_, stopped, failure));
    EXPECT_NE(std::string::npos, failure.text.find(named)) << failure.text;
    unchanged();
    EXPECT_EQ(kWriteFailed,
              InstallProduct(Version(1), apps, "en_US", context_, stopped, failure));
    EXPECT_NE(std::string::npos, failure.text.find(named)) << failure.text;
    unchanged();

    ASSERT_EQ(
        0, RunAs(user_.name, "mv \"$1\" \"$3\" && mv \"$2\" \"$1\"", {folder, moved, other}));
    ASSERT_EQ(0, UninstallProduct(Product("1.0"), context_, failure)) << failure.text;
    EXPECT_EQ(std::vector<std::string>{"other"}, FolderEntries(apps));
    EXPECT_EQ(kind, ReadFile(other + "/keep"));
    EXPECT_TRUE(Records().empty());
    std::filesystem::remove_all(other);
  }
}

// A folder only root may read (0700, with a file of root's the user can
// neither read nor delete) that an administrator left in the user's folder,
// renamed by the user to a name of the library's beside the product's
// folder: that of the install's own stage, of the update's, of another
// stage, of the old tree of a swap, or the first removal name. Root's
// install, update and uninstall there end with 0 and leave it as it is.
TEST_F(NximProductLinksTest, ARootOnlyFolderAtANameOfTheLibrarysIsLeftAsItIs) {
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  const std::string apps = UsersFolder("home/" + user_.name + "/apps");
  const std::string folder = apps + "/Velna Lab";
  const auto ownStage = [&](int version) {
    const std::string number = std::to_string(version);
    return StageName(StageKey({"VLNA", number + ".0", "linux-64", folder,
                               temp_.Path("media" + number) + "/VLNA.zip"}));
  };
  const std::string names[] = {ownStage(1), ownStage(2), StageName("00112233445566ff"),
                               OldTreeName(ownStage(2)), RemovalNames(folder)[0]};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string admin = apps + "/admin";
    velna::testing::MakeDirs(admin);
    std::ofstream(admin + "/keep") << "the administrator's";
    ASSERT_EQ(0, chmod((admin + "/keep").c_str(), 0600));
    ASSERT_EQ(0, chmod(admin.c_str(), 0700));
    ASSERT_EQ(0, RunAs(user_.name, "mv \"$1\" \"$2\"", {admin, apps + "/" + name}));
    Failure failure;
    bool stopped = false;
    ASSERT_EQ(0, InstallProduct(Version(1), apps, "en_US", context_, stopped, failure))
        << failure.text;
    ASSERT_EQ(0, UpdateProduct(Version(2), "en_US", context_, stopped, failure))
        << failure.text;
    EXPECT_EQ(velna::testing::MakeBody(kMiB, 2), ReadFile(folder + "/data/part-0.bin"));
    ASSERT_EQ(0, UninstallProduct(Product("2.0"), context_, failure)) << failure.text;
    EXPECT_EQ(std::vector<std::string>{name}, FolderEntries(apps));
    EXPECT_EQ(std::vector<std::string>{"keep"}, FolderEntries(apps + "/" + name));
    EXPECT_EQ("the administrator's", ReadFile(apps + "/" + name + "/keep"));
    EXPECT_TRUE(Records().empty());
    std::filesystem::remove_all(apps + "/" + name);
  }
}

// The removal name taken: by the user in their own folder, or by another
// user in a sticky folder every user may write (as /tmp is), the first of
// the removal names or every one. The uninstall moves the product to
// another removal name (or removes it where it lies) and ends with 0; the
// folders the users made stay as they were.
TEST_F(NximProductLinksTest, ARemovalNameTakenByAnotherIsPassedOver) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  const std::string own = UsersFolder("home/" + user_.name + "/apps");
  const std::string shared = sandbox_.Path("shared");
  velna::testing::MakeDirs(shared);
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  struct Case {
    const char* name;
    std::string parent;
    std::string user;
    size_t taken;  // how many of the removal names
  } cases[] = {
      {"the user's own folder, one name", own, user_.name, 1},
      {"a sticky shared folder, one name", shared, stranger, 1},
      {"a sticky shared folder, every name", shared, stranger, RemovalNames("/x").size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure failure;
    bool stopped = false;
    ASSERT_EQ(0, InstallProduct(Version(1), c.parent, "en_US", context_, stopped, failure))
        << failure.text;
    const std::string folder = c.parent + "/Velna Lab";
    std::vector<std::string> taken = RemovalNames(folder);
    taken.resize(c.taken);
    for (const std::string& name : taken) {
      ASSERT_EQ(
          0, RunAs(c.user, "mkdir \"$1\" && echo mine > \"$1/keep\"", {c.parent + "/" + name}));
    }
    ASSERT_EQ(0, UninstallProduct(Product("1.0"), context_, failure)) << failure.text;
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, FolderEntries(c.parent));
    for (const std::string& name : taken)
      EXPECT_EQ("mine\n", ReadFile(c.parent + "/" + name + "/keep"));
    EXPECT_TRUE(Records().empty());
    for (const std::string& name : taken) std::filesystem::remove_all(c.parent + "/" + name);
  }
}

// In a private mount namespace, a tmpfs on args[0] (with a file in it):
// uninstalls VLNA 1.0 and reports the code and the failure.
VELNA_TEST_CHILD(UninstallWithAMount) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(0))) {
    return velna::testing::kCannotMountExitCode;
  }
  std::ofstream(args.at(0) + "/file") << "on the mount";
  StepContext context = QuietContext();
  Failure failure;
  const int code = UninstallProduct(Product("1.0"), context, failure);
  printf("code=%d\ntext=%s\n", code, failure.text.c_str());
  return 0;
}

// A mount point at the install folder: refused with its reason before
// anything is marked. One inside the tree: the removal cannot end, says
// why, and stays with its folder (the user's): while nobody is at the
// console, root's install of the same version into the default location
// works, and the update that follows, whose package the server lacks,
// leaves that install whole and recorded. Once the user is back (and the
// mount gone), the next uninstall removes both.
TEST_F(NximProductLinksTest, ARemovalThatCannotEndStaysWithItsFolder) {
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  const std::string apps = UsersFolder("home/" + user_.name + "/apps");
  const std::string folder = apps + "/Velna Lab";
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, InstallProduct(Version(1), apps, "en_US", context_, stopped, failure))
      << failure.text;
  auto result = velna::testing::RunMountChild("UninstallWithAMount", {folder});
  if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  EXPECT_EQ(std::to_string(kFolderNotRemoved), result.values["code"]);
  EXPECT_EQ("refused to remove " + folder + ": a mount point", result.values["text"]);
  ASSERT_EQ(1u, Records().size());
  EXPECT_FALSE(Records()[0].removalPending);

  velna::testing::MakeDirs(folder + "/data/deep");
  result = velna::testing::RunMountChild("UninstallWithAMount", {folder + "/data/deep"});
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  EXPECT_EQ(std::to_string(kFolderNotRemoved), result.values["code"]);
  const std::string& text = result.values["text"];
  EXPECT_EQ(0u, text.find("cannot remove " + apps + "/.velna-nxim-removing-")) << text;
  EXPECT_EQ(std::string::npos, text.find("Success")) << text;
  EXPECT_LT(text.find(": "), text.size() - 2) << text;
  ASSERT_EQ(1u, Records().size());
  EXPECT_TRUE(Records()[0].removalPending);
  EXPECT_FALSE(std::filesystem::exists(folder));

  {
    velna::testing::ScopedEnv nobody("VELNA_CONSOLE_USER", std::nullopt);
    ASSERT_EQ(0, Install(Version(1), failure, stopped)) << failure.text;
    std::vector<InstalledProduct> installs = Records();
    ASSERT_EQ(1u, installs.size());
    EXPECT_EQ(Folder(), installs[0].folder);
    EXPECT_FALSE(installs[0].removalPending);
    EXPECT_EQ(kDownloadFailed,
              UpdateProduct(Product("2.0"), "en_US", context_, stopped, failure));
    EXPECT_EQ(kLaunch, ReadFile(Folder() + "/bin/launch"));
    installs = Records();
    ASSERT_EQ(1u, installs.size());
    EXPECT_EQ("1.0", installs[0].version);
    EXPECT_EQ(Folder(), installs[0].folder);
    std::vector<PendingRemoval> removals;
    ASSERT_TRUE(ReadRemovals("VLNA", removals));
    ASSERT_EQ(1u, removals.size());
    EXPECT_EQ(folder, removals[0].folder);
  }

  ASSERT_EQ(0, UninstallProduct(Product("1.0"), context_, failure)) << failure.text;
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps));
  EXPECT_FALSE(std::filesystem::exists(Folder()));
  EXPECT_TRUE(Records().empty());
  std::vector<PendingRemoval> removals;
  ASSERT_TRUE(ReadRemovals("VLNA", removals));
  EXPECT_TRUE(removals.empty());
}

// Installs and updates from media folders (VLNA 1.0 and 2.0).
class NximProductMediaTest : public NximProductTest {
 protected:
  void SetUp() override {
    for (int version = 1; version <= 2; ++version) {
      const std::string media = temp_.Path("media" + std::to_string(version));
      velna::testing::MakeDirs(media);
      std::ofstream(media + "/VLNA.zip", std::ios::binary) << Package(1, kMiB, version);
    }
  }
  ProductRequest Version(int version) {
    return Product(std::to_string(version) + ".0",
                   temp_.Path("media" + std::to_string(version)));
  }
  static std::vector<OpenedStage> Stages() {
    std::vector<OpenedStage> stages;
    EXPECT_TRUE(ReadStages("VLNA", stages));
    return stages;
  }
};

// The lock file of the stage that an install swaps in cannot be removed
// with its stamp (it is immutable then): the install still ends as done,
// the log says what stays, and the next operation on the product (an
// update whose package is missing) removes it, leaving the product whole.
TEST_F(NximProductMediaTest, ALockFileLeftInTheProductGoesWithTheNextRun) {
  VORERaruz::testing::UtilLogRecorder log;
  const std::string lock = Folder() + "/" + kStageLockName;
  std::string why;
  bool immutable = false;
  context_.pausePoint = [&](const char* reached) {
    if (std::string(reached) == "swapped") {
      immutable = velna::testing::SetImmutable(lock, true, why);
    }
  };
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Version(1), failure, stopped)) << failure.text;
  context_.pausePoint = [](const char*) {};
  if (!immutable) GTEST_SKIP() << "no immutable files here: " << why;
  ASSERT_TRUE(velna::testing::SetImmutable(lock, false, why)) << why;
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(1, log.Count("The stage's stamp or lock file stays in " + Folder() +
                         " for the next run to remove"));

  EXPECT_EQ(kDownloadFailed,
            UpdateProduct(Product("3.0"), "en_US", context_, stopped, failure));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(1, log.Count("Removed the stage's lock file that stayed in " + Folder()));
  EXPECT_EQ((std::vector<std::string>{"bin", "data"}), FolderEntries(Folder()));
  EXPECT_EQ((std::vector<std::string>{"1.0"}), State().versions);
}

// In a private mount namespace, a tmpfs on args[0] (with a file in it),
// inside the installed product: updates VLNA to 2.0 from the media args[1]
// and reports the code and the failure. The mount goes with the child.
VELNA_TEST_CHILD(UpdateWithAMount) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(0))) {
    return velna::testing::kCannotMountExitCode;
  }
  std::ofstream(args.at(0) + "/file") << "on the mount";
  StepContext context = QuietContext();
  Failure failure;
  bool stopped = false;
  const int code =
      UpdateProduct(Product("2.0", args.at(1)), "en_US", context, stopped, failure);
  printf("code=%d\ntext=%s\n", code, failure.text.c_str());
  return 0;
}

// An update whose old tree holds a mount keeps that tree beside the
// product, marked and recorded as its stage. Once the mount is gone, the
// uninstall that removes the product's last record removes that tree too
// and forgets its stage: nothing of the product is left, on disk or in the
// records.
TEST_F(NximProductMediaTest, TheLastUninstallSettlesTheStageOfAnOldTreeKeptByAMount) {
  Failure failure;
  bool stopped = false;
  ASSERT_EQ(0, Install(Version(1), failure, stopped)) << failure.text;
  velna::testing::MakeDirs(Folder() + "/data/deep");
  auto result = velna::testing::RunMountChild("UpdateWithAMount",
                                              {Folder() + "/data/deep", temp_.Path("media2")});
  if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  ASSERT_EQ("0", result.values["code"]) << result.values["text"];
  EXPECT_EQ((std::vector<std::string>{"2.0"}), State().versions);
  const std::vector<std::string> beside = FolderEntries(sandbox_.Path("apps"));
  ASSERT_EQ(2u, beside.size());
  EXPECT_EQ(0u, beside[0].rfind(kStagePrefix, 0)) << beside[0];
  ASSERT_EQ(1u, Stages().size());

  ASSERT_EQ(0, UninstallProduct(Product("2.0"), context_, failure)) << failure.text;
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(sandbox_.Path("apps")));
  EXPECT_TRUE(State().versions.empty());
  EXPECT_TRUE(Stages().empty());
}

}  // namespace
}  // namespace nxim_standin
