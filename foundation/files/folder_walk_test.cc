#include "foundation/files/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::TempDir;

// The walk reaches the deepest folder that exists and names the rest; a
// link is followed only as the rule allows (here: this test's links are
// root's when it runs as root, anybody's otherwise).
TEST(FolderWalkTest, TheWalkNamesWhatIsMissingAndFollowsLinksByTheRule) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("real/sub"));
  ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("link").c_str()));
  dir.WriteFile("file", "x");
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::string path;
    LinkRule rule;
    bool walked;
    std::vector<std::string> missing;
    std::string reached;  // the folder reached, when walked
  } cases[] = {
      {"a folder", dir.Path("real/sub"), LinkRule::kFollowAny, true, {}, dir.Path("real/sub")},
      {"missing folders",
       dir.Path("real/new/../x"),
       LinkRule::kFollowAny,
       true,
       {"new", "..", "x"},
       dir.Path("real")},
      {"through a link",
       dir.Path("link/sub/new"),
       LinkRule::kFollowAny,
       true,
       {"new"},
       dir.Path("real/sub")},
      {"through a link, root's only",
       dir.Path("link/sub"),
       LinkRule::kFollowRootOnly,
       root,
       {},
       dir.Path("real/sub")},
      {"a file on the way", dir.Path("file/sub"), LinkRule::kFollowAny, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velna::ScopedFd folder;
    std::vector<std::string> missing;
    std::string why;
    EXPECT_EQ(c.walked, WalkToFolder(c.path, c.rule, folder, missing, &why)) << why;
    if (!c.walked) continue;
    EXPECT_EQ(c.missing, missing);
    struct stat reached {};
    struct stat expected {};
    ASSERT_EQ(0, fstat(folder.get(), &reached));
    ASSERT_EQ(0, stat(c.reached.c_str(), &expected));
    EXPECT_EQ(expected.st_ino, reached.st_ino);
  }
}

// A tree is removed relative to its folder; a link in it goes, what it
// leads to stays.
TEST(FolderWalkTest, ATreeIsRemovedRelativeToItsFolderWithoutFollowingLinks) {
  TempDir dir;
  dir.WriteFile("kept/file", "kept");
  dir.WriteFile("tree/a/b/c", "x");
  ASSERT_EQ(0, symlink(dir.Path("kept").c_str(), dir.Path("tree/a/link").c_str()));
  velna::ScopedFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  EXPECT_TRUE(RemoveTreeAt(folder.get(), "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("tree")));
  EXPECT_EQ("kept", velna::testing::ReadFile(dir.Path("kept/file")));
  EXPECT_FALSE(RemoveTreeAt(folder.get(), "tree"));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
}  // namespace VORERaruz
