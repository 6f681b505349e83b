// The stand-in install-manager library's stages and records on real folders
// and a real install database below a sandbox root.
#include "standins/install_manager/nxim_stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/files/file_utils.h"
#include "standins/install_manager/nxim_install_db.h"
#include "standins/install_manager/nxim_product.h"
#include "standins/install_manager/nxim_stage_testutil.h"
#include "standins/install_manager/nxim_tree.h"
#include "testing/child_process.h"
#include "testing/fixed_random.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace nxim_standin {
namespace {

using velna::testing::FixedRandom;
using velna::testing::ReadFile;

// Another user's question: exit 0 when the library says that VLNA 1.0 was
// left installed and unrecorded.
VELNA_TEST_CHILD(AskForAnUnsettledInstall) {
  return HasUnsettledInstall("VLNA", "1.0") ? 0 : 1;
}

// The place of `folder`, reached (its parent made when missing).
Place PlaceOf(const std::string& folder) {
  Place place;
  std::string why;
  EXPECT_EQ(Place::Found::kReached, place.open(folder, true, why)) << why;
  return place;
}

// The folder at `path`, open for reading.
velna::ScopedFd Tree(const std::string& path) {
  return velna::ScopedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool WriteStampAt(const std::string& tree, const StageStamp& stamp) {
  velna::ScopedFd fd = Tree(tree);
  return fd.valid() && WriteStamp(fd.get(), stamp);
}

bool ReadStampAt(const std::string& tree, StageStamp& stamp) {
  velna::ScopedFd fd = Tree(tree);
  return fd.valid() && ReadStamp(fd.get(), stamp);
}

class NximStageTest : public ::testing::Test {
 protected:
  void SetUp() override { velna::testing::MakeDirs(sandbox_.Path("apps")); }

  std::string Folder() const { return sandbox_.Path("apps/Velna Lab"); }
  std::string Stage(const std::string& key) const { return StagePath(Folder(), key); }
  Place Apps() const { return PlaceOf(Folder()); }

  // Whether the install database holds the table of opened stages.
  bool HasStageTable() const {
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(sandbox_.Path("var/lib/Velna/caps/nxruv.db").c_str(), &db,
                        SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      found = sqlite3_prepare_v2(
                  db, "SELECT name FROM sqlite_master WHERE name = 'nxim_stage_info'", -1,
                  &statement, nullptr) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_ROW;
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return found;
  }

  velna::testing::ScopedSandboxRoot sandbox_;
};

StageStamp Stamp(const std::string& folder, const std::string& version) {
  return {"VLNA",       version, "1.0",      "linux-64", "Velna Lab",
          "bin/launch", "en_US", "VLNA.zip", folder,     StageKey({"VLNA", version, folder})};
}

TEST_F(NximStageTest, StagesLieBesideTheFolderUnderStableNames) {
  EXPECT_EQ(sandbox_.Path("apps/.velna-nxim-k1"), Stage("k1"));
  EXPECT_EQ(StageKey({"VLNA", "2.0", "https://h/p.zip"}),
            StageKey({"VLNA", "2.0", "https://h/p.zip"}));
  // The parts are kept apart: moving text between them changes the key.
  EXPECT_NE(StageKey({"VLNA", "2.0"}), StageKey({"VLNA2", ".0"}));
  EXPECT_EQ(16u, StageKey({"x"}).size());
  EXPECT_EQ(0u, RemovalPath(Folder()).find(sandbox_.Path("apps/.velna-nxim-removing-")));
}

TEST_F(NximStageTest, AStageIsRefusedWhenItIsALinkOrNoFolder) {
  velna::testing::MakeDirs(sandbox_.Path("apps"));
  velna::testing::MakeDirs(sandbox_.Path("elsewhere"));
  std::string error;
  const Place apps = Apps();
  ASSERT_EQ(0, symlink(sandbox_.Path("elsewhere").c_str(), Stage("link").c_str()));
  EXPECT_FALSE(OpenStage(apps, StageName("link"), error));
  EXPECT_NE(std::string::npos, error.find("not a folder")) << error;
  sandbox_.dir().WriteFile("apps/.velna-nxim-file", "x");
  EXPECT_FALSE(OpenStage(apps, StageName("file"), error));
  ASSERT_TRUE(OpenStage(apps, StageName("new"), error)) << error;
  struct stat info {};
  ASSERT_EQ(0, stat(Stage("new").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 07777);
  // Opening it again, once a run has held it, keeps it.
  StageHold hold;
  ASSERT_TRUE(HoldStage(apps, StageName("new"), hold, error)) << error;
  hold.reset();
  EXPECT_TRUE(OpenStage(apps, StageName("new"), error)) << error;
  // A folder of root's at a stage's name that the library did not make:
  // neither opened nor held, and left as it is.
  sandbox_.dir().WriteFile("apps/.velna-nxim-admin/keep", "the administrator's");
  EXPECT_FALSE(OpenStage(apps, StageName("admin"), error));
  EXPECT_NE(std::string::npos, error.find("not a folder of the installer")) << error;
  EXPECT_FALSE(HoldStage(apps, StageName("admin"), hold, error));
  EXPECT_NE(std::string::npos, error.find("not a folder of the installer")) << error;
  EXPECT_EQ(std::vector<std::string>{"keep"}, velna::testing::FolderEntries(Stage("admin")));
}

TEST_F(NximStageTest, ClearingKeepsOnlyTheNamedEntries) {
  std::string error;
  ASSERT_TRUE(OpenStage(Apps(), StageName("k"), error));
  sandbox_.dir().WriteFile("apps/.velna-nxim-k/VLNA.zip.rqmdownload", "partial");
  sandbox_.dir().WriteFile("apps/.velna-nxim-k/bin/launch", "#!/bin/sh\n");
  sandbox_.dir().WriteFile("apps/.velna-nxim-k/validation.xml", "<v/>");
  ASSERT_TRUE(ClearStage(Tree(Stage("k")).get(), {"VLNA.zip.rqmdownload"}));
  EXPECT_EQ("partial", ReadFile(Stage("k") + "/VLNA.zip.rqmdownload"));
  EXPECT_FALSE(std::filesystem::exists(Stage("k") + "/bin"));
  EXPECT_FALSE(std::filesystem::exists(Stage("k") + "/validation.xml"));
}

TEST_F(NximStageTest, TheStampNamesTheRecordsToWrite) {
  std::string error;
  ASSERT_TRUE(OpenStage(Apps(), StageName("k"), error));
  const velna::ScopedFd stage = Tree(Stage("k"));
  StageStamp written = Stamp(Folder(), "2.0");
  written.name = "Velna <Lab> & Co";
  ASSERT_TRUE(WriteStamp(stage.get(), written));
  StageStamp read;
  ASSERT_TRUE(ReadStamp(stage.get(), read));
  EXPECT_EQ(written, read);
  ASSERT_TRUE(RemoveStamp(stage.get()));
  EXPECT_FALSE(ReadStamp(stage.get(), read));
}

// The live folder is replaced in one step: before it the old tree is there,
// after it the new one, and the old one waits at the stage's path.
TEST_F(NximStageTest, SwappingExchangesTheTreesOrMovesTheStageIn) {
  std::string error;
  const Place apps = Apps();
  sandbox_.dir().WriteFile("apps/Velna Lab/version", "1.0");
  const std::string installed = TreeIdentityAt(apps.fd(), apps.name());
  ASSERT_FALSE(installed.empty());
  ASSERT_TRUE(OpenStage(apps, StageName("k"), error));
  sandbox_.dir().WriteFile("apps/.velna-nxim-k/version", "2.0");
  ASSERT_TRUE(SwapIn(apps, StageName("k"), installed, error)) << error;
  EXPECT_EQ("2.0", ReadFile(Folder() + "/version"));
  EXPECT_EQ("1.0", ReadFile(Stage("k") + "/version"));
  // The old tree is noted as the library's, for its folder.
  EXPECT_EQ(Folder(), ReadFile(Stage("k") + "/" + kStageNoteName));
  ASSERT_TRUE(RemoveStampedTree(apps.fd(), StageName("k")));

  ASSERT_TRUE(RemoveStampedTree(apps.fd(), apps.name()));
  ASSERT_TRUE(OpenStage(apps, StageName("k"), error));
  sandbox_.dir().WriteFile("apps/.velna-nxim-k/version", "3.0");
  ASSERT_TRUE(SwapIn(apps, StageName("k"), "", error)) << error;
  EXPECT_EQ("3.0", ReadFile(Folder() + "/version"));
  EXPECT_FALSE(std::filesystem::exists(Stage("k")));
  EXPECT_EQ(std::vector<std::string>{}, StagesBeside(apps));
}

// A swap replaces only the tree it was told of: another folder put at the
// folder's name (of the same name and contents, made anew), or one where
// nothing was to be, stays there, and the stage stays as it was.
TEST_F(NximStageTest, ASwapReplacesOnlyTheTreeItWasToldOf) {
  std::string error;
  const Place apps = Apps();
  sandbox_.dir().WriteFile("apps/Velna Lab/version", "1.0");
  const std::string installed = TreeIdentityAt(apps.fd(), apps.name());
  ASSERT_TRUE(std::filesystem::remove_all(Folder()) > 0);
  sandbox_.dir().WriteFile("apps/Velna Lab/version", "1.0");
  ASSERT_NE(installed, TreeIdentityAt(apps.fd(), apps.name()));
  ASSERT_TRUE(OpenStage(apps, StageName("k"), error));
  sandbox_.dir().WriteFile("apps/.velna-nxim-k/version", "2.0");
  for (const std::string& replaced : {installed, std::string()}) {
    SCOPED_TRACE(replaced.empty() ? "nothing to replace" : "another tree");
    error.clear();
    EXPECT_FALSE(SwapIn(apps, StageName("k"), replaced, error));
    EXPECT_NE(std::string::npos, error.find(Folder())) << error;
    EXPECT_NE(std::string::npos, error.find("left as it is")) << error;
    EXPECT_EQ("1.0", ReadFile(Folder() + "/version"));
    EXPECT_EQ("2.0", ReadFile(Stage("k") + "/version"));
  }
}

// A run holds its stage: a second holder is refused until the first lets
// go (here by ending), and the stage names its folder until it is stamped.
TEST_F(NximStageTest, AStageIsHeldByOneRunAndNamesItsFolderUntilStamped) {
  const std::string stage = Stage(StageKey({"k"}));
  std::unique_ptr<velna::testing::ChildProcess> other =
      nxim_testing::HoldStageInAChild(stage, Folder(), "partial");
  ASSERT_NE(nullptr, other);
  StageHold hold;
  std::string error;
  const Place apps = Apps();
  EXPECT_FALSE(HoldStage(apps, NameOf(stage), hold, error));
  EXPECT_NE(std::string::npos, error.find("in use by another run")) << error;
  EXPECT_EQ(Folder(), ReadFile(stage + "/" + kStageNoteName));
  other->Kill(SIGKILL);
  (void)other->Wait(30'000);

  ASSERT_TRUE(HoldStage(apps, NameOf(stage), hold, error)) << error;
  ASSERT_TRUE(ClearStage(hold.tree.get(), {}));
  EXPECT_EQ(Folder(), ReadFile(stage + "/" + kStageNoteName));
  ASSERT_TRUE(WriteStamp(hold.tree.get(), Stamp(Folder(), "2.0")));
  // The stamp, and the lock file that the hold keeps locked.
  EXPECT_EQ((std::vector<std::string>{kStageLockName, kStampName}),
            velna::testing::FolderEntries(stage));
  struct stat lock {};
  ASSERT_EQ(0, stat((stage + "/" + kStageLockName).c_str(), &lock));
  EXPECT_EQ(0600u, lock.st_mode & 07777);
}

// Something that is not the library's at every name derived from a stage's
// key (all of them follow from the product, and in a folder every user may
// write another user can make each one): the stage gets a name drawn at
// random, free, that a run holds and that dead-stage removal knows.
TEST_F(NximStageTest, EveryDerivedStageNameTakenGivesANameDrawnAtRandom) {
  const Place apps = Apps();
  const std::string key = StageKey({"VLNA", "2.0", Folder()});
  for (int i = 0; i < 8; ++i) {
    const std::string derived = i == 0 ? key : StageKey({key, std::to_string(i)});
    sandbox_.dir().WriteFile("apps/" + StageName(derived) + "/keep", "not the installer's");
  }
  FixedRandom random(0xab);
  const std::string drawn = FreeStageKey(apps, key, random);
  EXPECT_EQ("abababababababab", drawn);
  // A name drawn that is taken too is passed over.
  sandbox_.dir().WriteFile("apps/" + StageName("abababababababab") + "/keep", "taken");
  FixedRandom other(0x5c);
  EXPECT_EQ("5c5c5c5c5c5c5c5c", FreeStageKey(apps, key, other));
  EXPECT_EQ(16u, UnpredictableStageKey().size());
  EXPECT_NE(UnpredictableStageKey(), UnpredictableStageKey());

  std::string error;
  StageHold hold;
  ASSERT_TRUE(OpenStage(apps, StageName("5c5c5c5c5c5c5c5c"), error)) << error;
  ASSERT_TRUE(HoldStage(apps, StageName("5c5c5c5c5c5c5c5c"), hold, error)) << error;
  EXPECT_TRUE(IsMarkedFolderAt(apps.fd(), StageName("5c5c5c5c5c5c5c5c")));
  hold.reset();
  EXPECT_EQ(1, RemoveDeadStages(apps));
  for (int i = 0; i < 8; ++i) {
    const std::string derived = i == 0 ? key : StageKey({key, std::to_string(i)});
    EXPECT_EQ("not the installer's", ReadFile(Stage(derived) + "/keep"));
  }
}

// Nothing another user locks keeps a run from its stage or a dead stage
// from going: a stamped stage is open to every user (0755), and an old tree
// at a stage's name was the live folder, which every user may open; a lock
// they take on either folder counts for nothing.
TEST_F(NximStageTest, AnotherUsersLockOnAStageFolderHoldsNothing) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (geteuid() != 0 || stranger.empty()) {
    GTEST_SKIP() << "needs root and the second test user velnatest2";
  }
  // The sandbox root is open to every user, as "/" is.
  ASSERT_EQ(0, chmod(sandbox_.Path("apps").c_str(), 0755));
  const Place apps = Apps();
  std::string error;
  const std::string stage = StageName(StageKey({"stamped"}));
  {
    StageHold hold;
    ASSERT_TRUE(OpenStage(apps, stage, error) && HoldStage(apps, stage, hold, error)) << error;
    ASSERT_EQ(0, fchmod(hold.tree.get(), 0755));
    ASSERT_TRUE(WriteStamp(hold.tree.get(), Stamp(Folder(), "2.0")));
  }
  // The old tree of a swap, left noted at a stage's name.
  const std::string old = StageName(StageKey({"old"}));
  sandbox_.dir().WriteFile("apps/" + old + "/bin/launch", "#!/bin/sh\n");
  ASSERT_EQ(0, chmod(sandbox_.Path("apps/" + old).c_str(), 0755));
  {
    velna::ScopedFd tree = Tree(sandbox_.Path("apps/" + old));
    ASSERT_TRUE(NoteFolder(tree.get(), Folder()));
  }
  auto onStage =
      nxim_testing::LockFolderAsAnotherUser(stranger, sandbox_.Path("apps/" + stage));
  auto onOld = nxim_testing::LockFolderAsAnotherUser(stranger, sandbox_.Path("apps/" + old));
  ASSERT_NE(nullptr, onStage);
  ASSERT_NE(nullptr, onOld);

  StageHold hold;
  EXPECT_TRUE(HoldStage(apps, stage, hold, error)) << error;
  StageStamp stamp;
  EXPECT_TRUE(ReadStamp(hold.tree.get(), stamp));
  // Held by this run: it stays; the old tree goes.
  EXPECT_EQ(1, RemoveDeadStages(apps));
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Path("apps/" + old)));
  EXPECT_TRUE(std::filesystem::exists(sandbox_.Path("apps/" + stage)));
  hold.reset();
  EXPECT_EQ(1, RemoveDeadStages(apps));
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Path("apps/" + stage)));
}

// What dead runs left beside a folder goes; a stage a live run holds, the
// stages of other folders, and entries that are no stages stay.
TEST_F(NximStageTest, DeadStagesOfTheFolderGoAndNothingElse) {
  sandbox_.dir().WriteFile("apps/Velna Lab/bin/launch", "#!/bin/sh\n");
  const std::string other = sandbox_.Path("apps/Other");
  std::string error;
  const auto stage = [&](const std::string& name, const std::string& folder) {
    const std::string path = Stage(StageKey({name}));
    const Place place = PlaceOf(folder);
    StageHold hold;
    EXPECT_TRUE(OpenStage(place, NameOf(path), error) &&
                HoldStage(place, NameOf(path), hold, error))
        << error;
    std::ofstream(path + "/partial") << name;
    return path;
  };
  // A folder beside the install folder, with a file in it.
  const auto beside = [&](const std::string& path) {
    sandbox_.dir().WriteFile(path.substr(sandbox_.root().size() + 1) + "/x", "x");
    return path;
  };
  // The old tree of a swap, which the swap noted for the folder as soon as
  // it had moved it out, at a stage's name (an exchange) or at its own.
  const auto oldTree = [&](const std::string& path) {
    beside(path);
    velna::ScopedFd tree = Tree(path);
    EXPECT_TRUE(tree.valid() && NoteFolder(tree.get(), Folder()));
    return path;
  };
  const std::vector<std::string> dead = {
      stage("partial download", Folder()), stage("stamped", Folder()),
      oldTree(Stage("00112233445566ff")), oldTree(Stage("old-.velna-nxim-00112233445566ee"))};
  ASSERT_TRUE(WriteStampAt(dead[1], Stamp(Folder(), "2.0")));
  // Folders of root's at such names without the library's mark: an
  // administrator's put there, a stage of a library that did not mark its
  // stages or the old tree of its swap, and one whose note is a hard link
  // to a note written elsewhere.
  const std::vector<std::string> unmarked = {beside(Stage("00112233445566cc")),
                                             beside(Stage("old-.velna-nxim-00112233445566bb")),
                                             beside(Stage("00112233445566aa"))};
  sandbox_.dir().WriteFile("elsewhere/note", Folder());
  ASSERT_EQ(0, ::link(sandbox_.Path("elsewhere/note").c_str(),
                      (unmarked[2] + "/" + kStageNoteName).c_str()));
  const std::string otherStage = stage("other folder", other);
  const std::string held = Stage(StageKey({"held"}));
  std::unique_ptr<velna::testing::ChildProcess> live =
      nxim_testing::HoldStageInAChild(held, Folder(), "live");
  ASSERT_NE(nullptr, live);
  const std::string otherRemoval = beside(RemovalPath(other));
  // A folder at the removal name is its removal's, which takes only its
  // own tree: whatever else is there stays.
  const std::string removal = beside(RemovalPath(Folder()));
  const std::string notAKey = beside(Stage("notakey"));
  sandbox_.dir().WriteFile("elsewhere/keep", "keep");
  const std::string link = Stage("00112233445566dd");
  ASSERT_EQ(0, symlink(sandbox_.Path("elsewhere").c_str(), link.c_str()));

  EXPECT_EQ(4, RemoveDeadStages(Apps()));
  for (const std::string& path : dead) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  EXPECT_EQ("live", ReadFile(held + "/partial"));
  EXPECT_EQ("other folder", ReadFile(otherStage + "/partial"));
  EXPECT_TRUE(std::filesystem::exists(otherRemoval + "/x"));
  EXPECT_TRUE(std::filesystem::exists(removal + "/x"));
  EXPECT_EQ("keep", ReadFile(link + "/keep"));
  EXPECT_TRUE(std::filesystem::exists(notAKey + "/x"));
  for (const std::string& path : unmarked) {
    EXPECT_EQ("x", ReadFile(path + "/x")) << path;
  }
  EXPECT_EQ("#!/bin/sh\n", ReadFile(Folder() + "/bin/launch"));

  // Once its run has ended, the held stage goes too.
  live->Kill(SIGKILL);
  (void)live->Wait(30'000);
  EXPECT_EQ(1, RemoveDeadStages(Apps()));
  EXPECT_FALSE(std::filesystem::exists(held));
}

// A stamped stage whose folder is missing while the old tree of its swap
// lies beside it is the only whole new tree of a swap that stopped between
// its renames: both wait for the next run to move it in. A stamped stage
// that was never swapped (its run ended before) goes like any dead stage.
TEST_F(NximStageTest, AHalfSwappedStageStaysAndOneNeverSwappedGoes) {
  const std::string stage = Stage(StageKey({"k"}));
  const std::string old = Stage("old-" + stage.substr(stage.rfind('/') + 1));
  std::string error;
  const Place apps = Apps();
  ASSERT_TRUE(OpenStage(apps, NameOf(stage), error)) << error;
  ASSERT_TRUE(WriteStampAt(stage, Stamp(Folder(), "2.0")));
  EXPECT_FALSE(IsHalfSwapped(apps, NameOf(stage)));
  sandbox_.dir().WriteFile(old.substr(sandbox_.root().size() + 1) + "/version", "1.0");
  EXPECT_TRUE(IsHalfSwapped(apps, NameOf(stage)));
  EXPECT_EQ(0, RemoveDeadStages(apps));
  EXPECT_TRUE(std::filesystem::exists(stage + "/" + kStampName));
  EXPECT_EQ("1.0", ReadFile(old + "/version"));

  ASSERT_TRUE(RemoveStampedTree(apps.fd(), NameOf(old)));
  EXPECT_EQ(1, RemoveDeadStages(apps));
  EXPECT_FALSE(std::filesystem::exists(stage));
}

// The names removed from `folder` while `remove` runs, in their order.
std::vector<std::string> RemovalOrder(const std::string& folder,
                                      const std::function<void()>& remove) {
  velna::ScopedFd events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_TRUE(events.valid());
  EXPECT_GE(inotify_add_watch(events.get(), folder.c_str(), IN_DELETE), 0);
  remove();
  std::vector<std::string> names;
  alignas(struct inotify_event) char buffer[65536];
  for (ssize_t length; (length = read(events.get(), buffer, sizeof buffer)) > 0;) {
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      if (event->len > 0) names.emplace_back(event->name);
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return names;
}

// A stamped tree with `files` files beside its stamp, written after it.
void MakeStampedTree(const velna::testing::TempDir& dir, const std::string& tree,
                     const StageStamp& stamp, int files) {
  velna::testing::MakeDirs(tree);
  ASSERT_TRUE(WriteStampAt(tree, stamp));
  const std::string relative = tree.substr(dir.path().size() + 1);
  for (int i = 0; i < files; ++i) {
    dir.WriteFile(relative + "/part-" + std::to_string(i), "x");
  }
  dir.WriteFile(relative + "/bin/launch", "#!/bin/sh\n");
}

// However the file system lists a tree, its stamp is the first thing a
// removal takes away: a removal stopped at any point leaves no part of a
// tree that claims to be whole. A removal of a tree beside its folder
// notes the tree for that folder first and takes the note last: a removal
// stopped at any point leaves a part that still carries the library's
// mark. So for a dead stage, the old tree of a swap and a removal folder
// (which its removal's records name, and which is not noted).
TEST_F(NximStageTest, ARemovalTakesTheStampAwayFirstAndTheNoteLast) {
  struct Case {
    const char* name;
    std::string tree;
    std::function<void()> remove;
    bool noted;
  };
  const std::string stage = Stage(StageKey({"dead"}));
  const std::string old = Stage(StageKey({"old tree"}));
  const std::string removal = RemovalPath(Folder());
  const Case cases[] = {
      {"dead stage", stage, [&] { EXPECT_EQ(1, RemoveDeadStages(Apps())); }, true},
      {"old tree", old,
       [&] { EXPECT_TRUE(RemoveStampedTree(Apps().fd(), NameOf(old), Folder())); }, true},
      {"removal folder", removal,
       [&] { EXPECT_TRUE(RemoveStampedTree(Apps().fd(), NameOf(removal))); }, false},
  };
  sandbox_.dir().WriteFile("apps/Velna Lab/bin/launch", "#!/bin/sh\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeStampedTree(sandbox_.dir(), c.tree, Stamp(Folder(), "2.0"), 300);
    const std::vector<std::string> order = RemovalOrder(c.tree, c.remove);
    ASSERT_EQ(c.noted ? 303u : 302u, order.size());
    EXPECT_EQ(kStampName, order.front());
    if (c.noted) {
      EXPECT_EQ(kStageNoteName, order.back());
    }
    EXPECT_FALSE(std::filesystem::exists(c.tree));
  }
}

// Removes the dead stages beside args[0].
VELNA_TEST_CHILD(RemoveDeadNximStages) {
  std::printf("removed %d\n", RemoveDeadStages(PlaceOf(args.at(0))));
  return 0;
}

// A run killed while it removes a dead stamped stage: what is left is no
// complete stage, and the next run removes it.
TEST_F(NximStageTest, ARemovalKilledPartWayLeavesNoStampedTree) {
  const std::string stage = Stage(StageKey({"dead"}));
  MakeStampedTree(sandbox_.dir(), stage, Stamp(Folder(), "2.0"), 10000);
  velna::ScopedFd events(inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(events.valid());
  ASSERT_GE(inotify_add_watch(events.get(), stage.c_str(), IN_DELETE), 0);
  std::unique_ptr<velna::testing::ChildProcess> run =
      velna::testing::StartChild("RemoveDeadNximStages", {Folder()});
  // Killed as soon as it has removed its first entry.
  alignas(struct inotify_event) char buffer[4096];
  ASSERT_GT(read(events.get(), buffer, sizeof buffer), 0);
  run->Kill(SIGKILL);
  (void)run->Wait(30'000);
  const std::vector<std::string> left = velna::testing::FolderEntries(stage);
  ASSERT_FALSE(left.empty()) << "the removal ended before it was killed";
  StageStamp stamp;
  EXPECT_FALSE(ReadStampAt(stage, stamp));
  EXPECT_FALSE(IsHalfSwapped(Apps(), NameOf(stage)));
  EXPECT_EQ(1, RemoveDeadStages(Apps()));
  EXPECT_FALSE(std::filesystem::exists(stage));
}

// In a private mount namespace, a tmpfs on args[1] (inside a tree that a
// dead run left beside args[0]): removes the dead stages beside args[0]
// twice, as a retried operation does, and reports what was removed and the
// library's lines that name a tree that stays.
VELNA_TEST_CHILD(RemoveDeadNximStagesWithAMount) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(1))) {
    return velna::testing::kCannotMountExitCode;
  }
  VORERaruz::testing::UtilLogRecorder log;
  const int removed =
      RemoveDeadStages(PlaceOf(args.at(0))) + RemoveDeadStages(PlaceOf(args.at(0)));
  int told = 0;
  std::string line;
  for (const std::string& each : log.Lines()) {
    if (each.find("stays for a later run to remove") == std::string::npos) continue;
    ++told;
    line = each;
  }
  std::printf("removed=%d\ntold=%d\nline=%s\n", removed, told, line.c_str());
  return 0;
}

// The old tree of a swap that cannot be removed whole (a mount point inside
// it) keeps the library's mark: each run that finds it tries again and,
// when the mount is still there, names the tree and why in the log, once
// however often it tries; once the mount is gone, the next run removes it.
TEST_F(NximStageTest, AnOldTreeThatCannotGoIsNamedByEachRunAndGoesOnceItCan) {
  // Where the swap leaves it: at its stage's name.
  const std::string name = StageName(StageKey({"old"}));
  const std::string old = sandbox_.Path("apps/" + name);
  sandbox_.dir().WriteFile("apps/" + name + "/bin/launch", "#!/bin/sh\n");
  velna::testing::MakeDirs(old + "/data/shared");
  {
    velna::ScopedFd tree = Tree(old);
    ASSERT_TRUE(NoteFolder(tree.get(), Folder()));
  }
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const velna::testing::MountChildResult result = velna::testing::RunMountChild(
        "RemoveDeadNximStagesWithAMount", {Folder(), old + "/data/shared"});
    if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
    ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
    EXPECT_EQ("0", result.values.at("removed")) << result.raw.out;
    EXPECT_EQ("1", result.values.at("told")) << result.raw.out;
    EXPECT_EQ("40|NXIM|" + old +
                  ", left by a run that has ended, stays for a later run to remove: a mount "
                  "point inside it stays, with everything under it",
              result.values.at("line"));
    // Everything else of it went; the mark stays.
    EXPECT_EQ((std::vector<std::string>{kStageNoteName, "data"}),
              velna::testing::FolderEntries(old));
  }
  EXPECT_EQ(1, RemoveDeadStages(Apps()));
  EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(NximStageTest, AnInstallReplacesTheRecordsOfItsFolderInOneTransaction) {
  std::string error;
  ASSERT_TRUE(CommitInstall(Stamp(Folder(), "1.0"), error)) << error;
  StageStamp elsewhere = Stamp(sandbox_.Path("other/Velna Lab"), "1.5");
  ASSERT_TRUE(CommitInstall(elsewhere, error)) << error;
  ASSERT_TRUE(CommitInstall(Stamp(Folder(), "2.0"), error)) << error;
  std::vector<InstalledProduct> installs;
  ASSERT_TRUE(ReadInstalls("VLNA", installs));
  ASSERT_EQ(2u, installs.size());
  EXPECT_EQ("1.5", installs[0].version);
  EXPECT_EQ("2.0", installs[1].version);
  EXPECT_EQ(Folder(), installs[1].folder);
  EXPECT_EQ("bin/launch", ReadMeta(installs[1], "AppLaunch"));
  // The latest version is noted under the base version, after the older
  // version's records went.
  EXPECT_EQ("2.0", ReadMeta({"VLNA", "1.0", "64Bit", "", false}, "LatestInstalledVersion"));
}

// The stages opened for a product are kept per product until forgotten; a
// database written before the library kept them reads as holding none.
TEST_F(NximStageTest, OpenedStagesAreRecordedPerProduct) {
  std::string error;
  ASSERT_TRUE(CommitInstall(Stamp(Folder(), "1.0"), error)) << error;
  std::vector<OpenedStage> opened{{"x", "y"}};
  ASSERT_TRUE(ReadStages("VLNA", opened));
  EXPECT_TRUE(opened.empty());

  const std::string elsewhere = sandbox_.Path("elsewhere/Velna Lab");
  ASSERT_TRUE(RecordStage("VLNA", {StagePath(elsewhere, "k1"), elsewhere}, error)) << error;
  ASSERT_TRUE(RecordStage("VLNA", {Stage("k2"), Folder()}, error)) << error;
  ASSERT_TRUE(RecordStage("QRTZ", {Stage("k3"), Folder()}, error)) << error;
  // Recording a stage again keeps one record of it.
  ASSERT_TRUE(RecordStage("VLNA", {Stage("k2"), Folder()}, error)) << error;
  ASSERT_TRUE(ReadStages("VLNA", opened));
  ASSERT_EQ(2u, opened.size());
  EXPECT_EQ(Stage("k2"), opened[0].stage);
  EXPECT_EQ(StagePath(elsewhere, "k1"), opened[1].stage);
  EXPECT_EQ(elsewhere, opened[1].folder);
  ASSERT_TRUE(ForgetStage(Stage("k2")));
  ASSERT_TRUE(ReadStages("VLNA", opened));
  EXPECT_EQ(1u, opened.size());
  ASSERT_TRUE(ReadStages("QRTZ", opened));
  EXPECT_EQ(1u, opened.size());
  // The product records are untouched.
  std::vector<InstalledProduct> installs;
  ASSERT_TRUE(ReadInstalls("VLNA", installs));
  EXPECT_EQ(1u, installs.size());
}

// A folder made anew at a freed inode number is never the tree a record
// names, whether the file system tells them apart by birth time or by the
// inode's generation; identities an earlier library recorded without the
// generation still name their tree, and nothing else.
TEST_F(NximStageTest, ATreeIdentityTellsAFolderFromOneMadeAtItsInodeNumberBefore) {
  const Place apps = Apps();
  const std::string folder = Folder();
  velna::testing::MakeDirs(folder);
  const std::string first = TreeIdentityAt(apps.fd(), apps.name());
  ASSERT_FALSE(first.empty());
  struct stat info {};
  ASSERT_EQ(0, stat(folder.c_str(), &info));
  EXPECT_EQ(0u, first.rfind(std::to_string(info.st_ino), 0)) << first;
  EXPECT_TRUE(IsTreeAt(apps.fd(), apps.name(), first));
  velna::ScopedFd open = Tree(folder);
  EXPECT_EQ(first, TreeIdentity(open.get()));
  EXPECT_TRUE(IsTree(open.get(), first));
  open.reset();
  // Made again until it gets the same inode number (the file system gives
  // a freed one out again at once, or nearly).
  std::string again;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(0, rmdir(folder.c_str()));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    struct stat now {};
    ASSERT_EQ(0, stat(folder.c_str(), &now));
    if (now.st_ino == info.st_ino) {
      again = TreeIdentityAt(apps.fd(), apps.name());
      break;
    }
  }
  if (again.empty()) GTEST_SKIP() << "the file system gave the inode number to no new folder";
  EXPECT_NE(first, again);
  EXPECT_FALSE(IsTreeAt(apps.fd(), apps.name(), first));
  // Without its birth time the identity still tells them apart where the
  // file system gives generations.
  const size_t born = first.find(':');
  const size_t generation = first.find("/g");
  if (generation != std::string::npos) {
    const std::string noBirth = first.substr(0, born == std::string::npos ? generation : born) +
                                first.substr(generation);
    EXPECT_FALSE(IsSameTree(noBirth, again));
    EXPECT_TRUE(IsSameTree(noBirth, first));
  }
  // An earlier library's record, without the generation: its parts only.
  const std::string recorded = first.substr(0, generation);
  EXPECT_TRUE(IsSameTree(recorded, first));
  EXPECT_EQ(born != std::string::npos, !IsSameTree(recorded, again));
  EXPECT_FALSE(IsSameTree("", first));
  EXPECT_FALSE(IsSameTree(first, ""));
}

// The stamp of `folder` as the install in it records it: with the
// identity of a tree.
StageStamp Installed(const std::string& folder, const std::string& version,
                     const std::string& tree) {
  StageStamp stamp = Stamp(folder, version);
  stamp.tree = tree;
  return stamp;
}

std::vector<InstalledProduct> Installs() {
  std::vector<InstalledProduct> installs;
  EXPECT_TRUE(ReadInstalls("VLNA", installs));
  return installs;
}

std::vector<PendingRemoval> Removals() {
  std::vector<PendingRemoval> removals;
  EXPECT_TRUE(ReadRemovals("VLNA", removals));
  return removals;
}

TEST_F(NximStageTest, ARemovalIsMarkedBeforeItsRecordsGo) {
  std::string error;
  ASSERT_TRUE(CommitInstall(Installed(Folder(), "1.0", "11:1.5"), error)) << error;
  ASSERT_EQ(1u, Installs().size());
  EXPECT_FALSE(Installs()[0].removalPending);
  EXPECT_EQ("11:1.5", Installs()[0].tree);
  const PendingRemoval removal{"VLNA", "1.0", "64Bit", Folder(), "aside", "11:1.5"};
  ASSERT_TRUE(MarkRemoval(removal, error)) << error;
  ASSERT_EQ(1u, Installs().size());
  EXPECT_TRUE(Installs()[0].removalPending);
  ASSERT_EQ(1u, Removals().size());
  EXPECT_EQ(Folder(), Removals()[0].folder);
  EXPECT_EQ("aside", Removals()[0].entry);
  EXPECT_EQ("11:1.5", Removals()[0].tree);
  // The mark names the folder it was set for.
  EXPECT_EQ(Folder(), ReadMeta(Installs()[0], "NXIMRemovalPending"));
  bool dropped = false;
  ASSERT_TRUE(EndRemoval(removal, dropped, error)) << error;
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(Installs().empty());
  EXPECT_TRUE(Removals().empty());
}

// A removal that could not end stays with its folder: an install of the
// same version into another folder writes its records without the mark,
// the removal stays pending on its own, and when it ends the records of
// the new install stay. Taking a removal back forgets it. A mark an
// earlier library left ("1" on the record, nothing else) reads as the
// removal of the record's folder at its first removal name, and is kept
// apart as well.
TEST_F(NximStageTest, APendingRemovalStaysWithItsFolder) {
  const std::string other = sandbox_.Path("other/Velna Lab");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "marked by an earlier library" : "marked");
    std::string error;
    PendingRemoval removal{"VLNA", "1.0", "64Bit", Folder(), "aside", earlier ? "" : "11"};
    ASSERT_TRUE(CommitInstall(Installed(Folder(), "1.0", removal.tree), error)) << error;
    if (earlier) {
      sqlite3* db = nullptr;
      ASSERT_EQ(SQLITE_OK,
                sqlite3_open(sandbox_.Path("var/lib/Velna/caps/nxruv.db").c_str(), &db));
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                        "INSERT INTO product_installation_meta_info VALUES "
                                        "('VLNA', '1.0', '64Bit', 'NXIMRemovalPending', '1');",
                                        nullptr, nullptr, nullptr));
      sqlite3_close(db);
      removal.entry = NameOf(RemovalPath(Folder()));
    } else {
      ASSERT_TRUE(MarkRemoval(removal, error)) << error;
    }
    ASSERT_EQ(1u, Removals().size());
    EXPECT_EQ(removal.entry, Removals()[0].entry);
    ASSERT_TRUE(CommitInstall(Installed(other, "1.0", "12"), error)) << error;
    ASSERT_EQ(1u, Installs().size());
    EXPECT_EQ(other, Installs()[0].folder);
    EXPECT_EQ("12", Installs()[0].tree);
    EXPECT_FALSE(Installs()[0].removalPending);
    ASSERT_EQ(1u, Removals().size());
    EXPECT_EQ(Folder(), Removals()[0].folder);
    EXPECT_EQ(removal.tree, Removals()[0].tree);
    bool dropped = true;
    ASSERT_TRUE(EndRemoval(Removals()[0], dropped, error)) << error;
    EXPECT_FALSE(dropped);
    ASSERT_EQ(1u, Installs().size());
    EXPECT_EQ(other, Installs()[0].folder);
    EXPECT_TRUE(Removals().empty());

    const PendingRemoval again{"VLNA", "1.0", "64Bit", other, "aside", "12"};
    ASSERT_TRUE(MarkRemoval(again, error)) << error;
    ASSERT_TRUE(UnmarkRemoval(again, error)) << error;
    ASSERT_EQ(1u, Installs().size());
    EXPECT_FALSE(Installs()[0].removalPending);
    EXPECT_TRUE(Removals().empty());
    ASSERT_TRUE(DropRecords(Installs()[0], error)) << error;
  }
}

// What an install killed between its stamp and its records leaves is found
// in the default install location and beside the product's recorded
// folders, by root and by any other user, for the asked product and version
// only; what is recorded, not complete, or not in those places is not.
TEST_F(NximStageTest, AnInstallLeftCompleteButUnrecordedIsFound) {
  std::string location;
  ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(0, location));
  const std::string folder = location + "/Velna Lab";
  const std::string stage = StagePath(folder, StageKey({"k"}));
  const std::string chosen = sandbox_.Path("elsewhere/Velna Lab");
  const auto tree = [](const std::string& path) {
    velna::testing::MakeDirs(path);
    return ::chmod(path.c_str(), 0755) == 0;
  };
  struct Case {
    const char* name;
    std::function<bool()> leave;
    bool found;  // VLNA 1.0 (also asked for any version)
  } cases[] = {
      {"a stamped tree in its folder",
       [&] { return tree(folder) && WriteStampAt(folder, Stamp(folder, "1.0")); }, true},
      {"a stamped stage beside its missing folder",
       [&] { return tree(stage) && WriteStampAt(stage, Stamp(folder, "1.0")); }, true},
      {"a stamped tree beside a recorded folder",
       [&] {
         std::string error;
         return CommitInstall(Stamp(sandbox_.Path("apps/Lab 0.9"), "0.9"), error) &&
                tree(Folder()) && WriteStampAt(Folder(), Stamp(Folder(), "1.0"));
       },
       true},
      {"a stamped tree beside the folder of a recorded stage",
       [&] {
         std::string error;
         return RecordStage("VLNA", {StagePath(chosen, "k1"), chosen}, error) && tree(chosen) &&
                WriteStampAt(chosen, Stamp(chosen, "1.0"));
       },
       true},
      {"a stamped tree elsewhere",
       [&] { return tree(Folder()) && WriteStampAt(Folder(), Stamp(Folder(), "1.0")); }, false},
      {"a stamp that names another folder",
       [&] { return tree(folder) && WriteStampAt(folder, Stamp(Folder(), "1.0")); }, false},
      {"a stamped stage beside its live folder",
       [&] { return tree(folder) && tree(stage) && WriteStampAt(stage, Stamp(folder, "1.0")); },
       false},
      {"a stage not stamped", [&] { return tree(stage); }, false},
      {"a link to a stamped tree",
       [&] {
         const std::string real = sandbox_.Path("apps/real");
         return tree(real) && WriteStampAt(real, Stamp(folder, "1.0")) && tree(location) &&
                ::symlink(real.c_str(), folder.c_str()) == 0;
       },
       false},
  };
  // Asking makes nothing, not even the install database.
  EXPECT_FALSE(HasUnsettledInstall("VLNA", "1.0"));
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Path("var/lib/Velna/caps/nxruv.db")));
  // Nor the table of opened stages in a database written without it.
  std::string error;
  ASSERT_TRUE(DropRecords({"VLNA", "1.0", "64Bit", "", false}, error)) << error;
  EXPECT_FALSE(HasUnsettledInstall("VLNA", "1.0"));
  EXPECT_FALSE(HasStageTable());
  const std::string user = velna::testing::TestUserName();
  ASSERT_EQ(0, ::chmod(sandbox_.root().c_str(), 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(location);
    std::filesystem::remove_all(sandbox_.Path("apps"));
    std::filesystem::remove_all(sandbox_.Path("elsewhere"));
    (void)ForgetStage(StagePath(chosen, "k1"));
    for (const std::string version : {"0.9", "1.0"}) {
      ASSERT_TRUE(DropRecords({"VLNA", version, "64Bit", "", false}, error)) << error;
    }
    ASSERT_TRUE(c.leave());
    EXPECT_EQ(c.found, HasUnsettledInstall("VLNA", "1.0"));
    EXPECT_EQ(c.found, HasUnsettledInstall("VLNA", ""));
    EXPECT_FALSE(HasUnsettledInstall("VLNA", "2.0"));
    EXPECT_FALSE(HasUnsettledInstall("QRTZ", "1.0"));
    if (user.empty()) continue;
    velna::testing::ChildOptions asUser;
    asUser.runAsUser = user;
    EXPECT_EQ(c.found ? 0 : 1,
              velna::testing::RunChild("AskForAnUnsettledInstall", {}, asUser).exitCode);
  }
}

}  // namespace
}  // namespace nxim_standin
