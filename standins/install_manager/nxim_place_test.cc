// How the stand-in install-manager library reaches an install folder's
// parent: real folders below a sandbox root, links and folders of the test
// user, root's own.
#include "standins/install_manager/nxim_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace nxim_standin {
namespace {

// Builds folders and links with chosen modes and owners below a sandbox root. Giving them to the
// test user takes the right to change owners, so the tests are meant to run as root.
class NximPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no helper uses an account that was not
    // found.
    if (!velna::testing::FindTestUser(user_)) GTEST_SKIP() << "test user velnatest missing";
  }

  // Only the last component gets the mode and the owner. A parent that must be the user's needs
  // its own call first, as "home/u" before "home/u/apps". The separate chmod makes the mode exact
  // whatever the umask is.
  std::string Folder(const std::string& relative, mode_t mode = 0755, bool theirs = false) {
    const std::string path = sandbox_.Path(relative);
    velna::testing::MakeDirs(path);
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    if (theirs) {
      EXPECT_EQ(0, chown(path.c_str(), user_.uid, user_.gid));
    }
    return path;
  }

  // lchown changes the link itself. chown would follow it, hand the target to the user and leave
  // the link root's, which is the opposite of what the link cases need.
  std::string Link(const std::string& target, const std::string& relative, bool theirs) {
    const std::string path = sandbox_.Path(relative);
    EXPECT_EQ(0, symlink(target.c_str(), path.c_str()));
    if (theirs) {
      EXPECT_EQ(0, lchown(path.c_str(), user_.uid, user_.gid));
    }
    return path;
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TestUserAccount user_;
};

// Only root's links are followed; the parent must be a folder of root or
// of a user the install is for that no other user may write to, and the
// install folder (where it exists) a real folder of theirs. Nothing is made
// behind a refused walk.
TEST_F(NximPlaceTest, OnlyWhatNoOtherUserCanSteerIsReached) {
  using Found = Place::Found;
  const std::string rootOnly = Folder("root-only", 0700);
  Folder("root-only/Velna Lab");
  const std::string apps = Folder("apps");
  Folder("home/u", 0755, true);
  Folder("home/u/apps", 0755, true);
  // The same mode 0775 as "group" below, but owned by the user along with their group. The pair
  // shows that group write alone does not decide the result.
  Folder("home/u/own-group", 0775, true);
  Folder("shared", 0777);
  Folder("group", 0775);
  // The owner stays root while the group becomes the test user's, so the group write bit admits
  // someone other than the owner.
  ASSERT_EQ(0, chown(sandbox_.Path("group").c_str(), 0, user_.gid));
  Folder("sticky", 01777);
  Folder("apps/Theirs", 0755, true);
  Link(apps, "roots-link", false);
  Link(rootOnly, "home/u/link", true);
  Link(sandbox_.Path("home/u/apps"), "home/u/to-their-own", true);
  // Root owns this link, so it would be followed on the way to a parent. As the install folder
  // itself it is still refused, because open wants a real folder there.
  Link(rootOnly + "/Velna Lab", "apps/Linked Lab", false);
  struct Case {
    const char* name;
    std::string folder;
    bool asked;  // the test user is the console user
    bool make;
    Found found;
    // Differs from `found` in just two cases, where the parent passes and only the install folder
    // itself is refused.
    Found beside;  // openBeside
  } cases[] = {
      {"root's folder", apps + "/Velna Lab", false, false, Found::kReached, Found::kReached},
      {"through root's link", sandbox_.Path("roots-link/Velna Lab"), false, false,
       Found::kReached, Found::kReached},
      {"a missing parent", sandbox_.Path("new/Velna Lab"), false, false, Found::kMissing,
       Found::kMissing},
      {"a missing parent, made", sandbox_.Path("made/sub/Velna Lab"), false, true,
       Found::kReached, Found::kReached},
      {"the asking user's folder", sandbox_.Path("home/u/apps/Velna Lab"), true, false,
       Found::kReached, Found::kReached},
      {"their folder with their own group's write", sandbox_.Path("home/u/own-group/Lab"), true,
       false, Found::kReached, Found::kReached},
      {"the user's folder when they do not ask", sandbox_.Path("home/u/apps/Velna Lab"), false,
       false, Found::kRefused, Found::kRefused},
      {"through the user's link", sandbox_.Path("home/u/link/Velna Lab"), true, false,
       Found::kRefused, Found::kRefused},
      {"through the user's link, made", sandbox_.Path("home/u/link/new/Velna Lab"), true, true,
       Found::kRefused, Found::kRefused},
      {"through the user's link to their own folder",
       sandbox_.Path("home/u/to-their-own/Velna Lab"), true, false, Found::kRefused,
       Found::kRefused},
      {"a folder others may write", sandbox_.Path("shared/Velna Lab"), false, false,
       Found::kRefused, Found::kRefused},
      {"a folder another group may write", sandbox_.Path("group/Velna Lab"), false, false,
       Found::kRefused, Found::kRefused},
      {"a sticky folder", sandbox_.Path("sticky/Velna Lab"), false, false, Found::kReached,
       Found::kReached},
      {"the install folder a link", apps + "/Linked Lab", false, false, Found::kRefused,
       Found::kReached},
      {"the install folder another user's", apps + "/Theirs", false, false, Found::kRefused,
       Found::kReached},
      {"not a full path", "apps/Velna Lab", false, false, Found::kRefused, Found::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in both cases, so the console user of the surrounding session cannot change a result.
    // The same path "home/u/apps/Velna Lab" is reached with the test user here and refused with
    // root.
    velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", c.asked ? user_.name : "root");
    Place place;
    std::string why;
    EXPECT_EQ(c.found, place.open(c.folder, c.make, why)) << why;
    if (c.found != Found::kReached) {
      EXPECT_FALSE(why.empty());
    }
    Place beside;
    // Runs after open on purpose: openBeside makes nothing, so "made/sub" is reached only because
    // open has just made it.
    EXPECT_EQ(c.beside, beside.openBeside(c.folder, why)) << why;
  }
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_.Path("made/sub")));
  // The refused case "home/u/link/new" asked for missing folders to be made. Had the walk followed
  // the user's link, "new" would now lie in root's folder.
  EXPECT_FALSE(std::filesystem::exists(rootOnly + "/new"));
}

// Once reached, the parent stays the folder it was: a rename and a link
// above it afterwards change nothing of what is reached through it.
TEST_F(NximPlaceTest, TheReachedParentStaysWhateverIsRenamedAboveIt) {
  const std::string rootOnly = Folder("root-only", 0700);
  Folder("home/u", 0755, true);
  Folder("home/u/apps", 0755, true);
  // Without this the user's folder would be refused as a parent, and the test would stop at the
  // assertion below.
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  Place place;
  std::string why;
  ASSERT_EQ(Place::Found::kReached,
            place.open(sandbox_.Path("home/u/apps/Velna Lab"), false, why))
      << why;
  // The swap happens after the parent was reached: the real folder moves to "apps.real", and a
  // link of the user to root's folder takes its old name.
  ASSERT_EQ(0, rename(sandbox_.Path("home/u/apps").c_str(),
                      sandbox_.Path("home/u/apps.real").c_str()));
  Link(rootOnly, "home/u/apps", true);
  // Made through the descriptor, so it lands in the renamed folder. The same call with the full
  // path would go through the new link into "root-only", which the two checks below tell apart.
  ASSERT_EQ(0, mkdirat(place.fd(), place.name().c_str(), 0755));
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_.Path("home/u/apps.real/Velna Lab")));
  EXPECT_FALSE(std::filesystem::exists(rootOnly + "/Velna Lab"));
  // path() still gives the name the folder was reached by, though that name now leads elsewhere.
  // It serves messages and records; work on entries goes through fd().
  EXPECT_EQ(sandbox_.Path("home/u/apps/x"), place.path("x"));
}

}  // namespace
}  // namespace nxim_standin
