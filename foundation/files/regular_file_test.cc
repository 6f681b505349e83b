/*
 * Checks the size bound, the refusal of special files and the handling of links, using real files
 * in a temporary folder. Both tests run a table of cases through ReadRegularFile; the second also
 * calls OpenRegularFile directly.
 */
#include "foundation/files/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace {

using velna::ReadRegularFile;
using velna::testing::TempDir;

TEST(RegularFileTest, ReadsRegularFilesWithinTheBound) {
  TempDir dir;
  std::string path = dir.WriteFile("a.xml", "12345");
  struct Case {
    size_t bound;
    // Five bytes are read with a bound of 5 but refused with 4, so the bound is inclusive; 0 means
    // no bound.
    bool read;
  } cases[] = {{0, true}, {5, true}, {4, false}, {100, true}};
  for (const Case& c : cases) {
    // The preset text shows that a refused read leaves `out` alone.
    std::string out = "kept";
    std::string error;
    EXPECT_EQ(c.read, ReadRegularFile(path, c.bound, out, 0, &error)) << c.bound;
    EXPECT_EQ(c.read ? "12345" : "kept", out) << c.bound;
    if (!c.read) {
      // Only the case with bound 4 fails, hence the fixed number.
      EXPECT_EQ("file larger than 4 bytes", error);
    }
  }
  std::string empty;
  EXPECT_TRUE(ReadRegularFile(dir.WriteFile("empty", ""), 1, empty));
  EXPECT_EQ("", empty);
}

TEST(RegularFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.Path("driver.xml");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string folder = dir.Path("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  std::string target = dir.WriteFile("target", "x");
  std::string link = dir.Path("link");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));

  // The same link appears twice: it is followed by default and refused with kRegularFileNoFollow.
  struct Case {
    std::string path;
    int options;
    bool read;
    const char* error;  // null: whatever the system says
  } cases[] = {
      {fifo, 0, false, "not a regular file"},
      {folder, 0, false, "not a regular file"},
      {"/dev/null", 0, false, "not a regular file"},
      {dir.Path("missing"), 0, false, nullptr},
      {link, 0, true, nullptr},
      {link, velna::kRegularFileNoFollow, false, nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string error;
    // A FIFO without a writer would hold a blocking open forever.
    EXPECT_EQ(c.read, ReadRegularFile(c.path, 1024, out, c.options, &error)) << c.path;
    if (c.error) {
      EXPECT_EQ(c.error, error) << c.path;
    }
    if (!c.read) {
      EXPECT_FALSE(error.empty()) << c.path;
    }
  }
  // With no size bound the type check still applies.
  EXPECT_FALSE(velna::OpenRegularFile(fifo, 0).valid());
  velna::ScopedFd fd = velna::OpenRegularFile(target, 0);
  ASSERT_TRUE(fd.valid());
  char byte = 0;
  // The descriptor comes back at the start of the file, as the open reads nothing.
  EXPECT_EQ(1, read(fd.get(), &byte, 1));
  EXPECT_EQ('x', byte);
}

}  // namespace
