/*
 * Tests the disk-image layer from the bottom up: trailer bytes, mount-table parsing and the tool
 * runner first, then real images built with mksquashfs and attached through FileUtils. The trailer
 * tests craft files by hand, so bad offsets and lengths can be checked without a real image. The
 * mount tests run once per attach method and are skipped where the machine lacks it. They change
 * the process-wide tool configuration, which the fixture saves and restores.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/diskimage/disk_image_builder.h"
#include "foundation/diskimage/disk_image_tools.h"
#include "foundation/diskimage/disk_image_trailer.h"
#include "foundation/diskimage/internal/mount_table.h"
#include "foundation/diskimage/tool_runner.h"
#include "foundation/files/file_utils.h"
#include "testing/util_log_recorder.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::diskimage::AttachMethod;
using velna::diskimage::TrailerStatus;
using velna::testing::TempDir;

// Encodes without help from the trailer code, so a byte-order mistake there cannot cancel itself
// out in the checks. For 1000 the last two bytes are 03 and e8 and the rest are zero.
std::string BigEndian(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

// Starts from a real trailer and overwrites only its first four bytes, so a case can differ by the
// magic alone. `magic` must have at least four characters.
std::string Trailer(uint64_t offset, uint64_t length, const char* magic = "koly") {
  std::string trailer = velna::diskimage::MakeTrailer(offset, length);
  trailer.replace(0, 4, magic, 4);
  return trailer;
}

TEST(DiskImageTrailerTest, ReadsTheBlockAndRejectsLyingTrailers) {
  TempDir dir;
  const std::string body(1000, 'S');  // stands in for the squashfs image
  const std::string xml = "<plist><dict/></plist>";
  std::string good = body + xml + Trailer(body.size(), xml.size());
  ASSERT_EQ("koly", good.substr(good.size() - 512, 4));
  // Within the 512-byte trailer, the block's offset is stored at byte 216 and its length at byte
  // 224, eight bytes each.
  ASSERT_EQ(BigEndian(body.size()), good.substr(good.size() - 512 + 216, 8));
  ASSERT_EQ(BigEndian(xml.size()), good.substr(good.size() - 512 + 224, 8));

  // `data` counts only for kOk; otherwise the output must keep its old value. With the 1000-byte
  // body alone before the trailer, offset 996 leaves 4 bytes, so length 5 is one too many. In the
  // wrapping case the offset is 2^64 - 3, and adding 8 would give 5, which a check by plain
  // addition would accept.
  struct Case {
    const char* what;
    std::string content;
    TrailerStatus expected;
    std::string data;
  } cases[] = {
      {"good", good, TrailerStatus::kOk, xml},
      {"text up to the first NUL", body + std::string("ab\0cd", 5) + Trailer(body.size(), 5),
       TrailerStatus::kOk, "ab"},
      {"empty block", body + Trailer(7, 0), TrailerStatus::kOk, ""},
      {"shorter than a trailer", std::string(511, 'x'), TrailerStatus::kNoTrailer, ""},
      {"no magic", body + xml + Trailer(body.size(), xml.size(), "abcd"),
       TrailerStatus::kNoTrailer, ""},
      {"offset past the end", body + Trailer(1u << 20, 4), TrailerStatus::kOutOfBounds, ""},
      {"length into the trailer", body + Trailer(body.size() - 4, 5),
       TrailerStatus::kOutOfBounds, ""},
      {"huge length", body + Trailer(0, ~0ull), TrailerStatus::kOutOfBounds, ""},
      {"offset wraps", body + Trailer(~0ull - 2, 8), TrailerStatus::kOutOfBounds, ""},
  };
  for (const Case& c : cases) {
    std::string path = dir.WriteFile("image.dmg", c.content);
    std::string out = "untouched";
    EXPECT_EQ(c.expected, velna::diskimage::ReadTrailerData(path, out)) << c.what;
    EXPECT_EQ(c.expected == TrailerStatus::kOk ? c.data : "untouched", out) << c.what;
  }
  std::string path = dir.WriteFile("image.dmg", good);
  std::string out;
  // The block is 22 bytes long, so a limit of 8 refuses a file that is otherwise valid.
  EXPECT_EQ(TrailerStatus::kTooLarge, velna::diskimage::ReadTrailerData(path, out, 8));
  // A folder can be opened for reading, so it is the regular-file check that refuses it, while the
  // missing path fails at open.
  EXPECT_EQ(TrailerStatus::kUnreadable, velna::diskimage::ReadTrailerData(dir.path(), out));
  EXPECT_EQ(TrailerStatus::kUnreadable,
            velna::diskimage::ReadTrailerData(dir.Path("missing"), out));
}

TEST(DiskImageTrailerTest, EmbeddedDataLogs) {
  TempDir dir;
  VORERaruz::testing::UtilLogRecorder log;
  std::string out;
  EXPECT_FALSE(FileUtils::GetEmbeddedDataFromDMG(dir.Path("missing.dmg"), out));
  EXPECT_TRUE(log.Contains("30|Mounted DMG path : " + dir.Path("missing.dmg")));
  EXPECT_TRUE(log.Contains("50|Unable to read DMG file from path: " + dir.Path("missing.dmg")));
  // The trailer claims 2^30 bytes from offset 0, but only 600 bytes precede it.
  std::string lying = dir.WriteFile("lying.dmg", std::string(600, 'x') + Trailer(0, 1u << 30));
  EXPECT_FALSE(FileUtils::GetEmbeddedDataFromDMG(lying, out));
  EXPECT_TRUE(out.empty());
}

// The two inputs cover both padding forms: 7 bytes leave one over and end in two '=' signs, and 2
// bytes end in one.
TEST(DiskImageTrailerTest, PackageDataPlist) {
  std::string plist = velna::diskimage::PackageDataPlist("{\"a\":1}");
  EXPECT_NE(std::string::npos,
            plist.find("<key>PackageData</key>\n\t<string>eyJhIjoxfQ==</string>"));
  EXPECT_NE(std::string::npos,
            velna::diskimage::PackageDataPlist("ab").find("<string>YWI=</string>"));
}

// The first line has an optional field (master:1) before the " - " separator and the others have
// none, so the fields after it have no fixed position. Octal escapes are decoded, \040 to a space
// and \134 to a backslash, and the malformed last line is dropped, which leaves three entries.
TEST(MountTableTest, ParsesEscapedFields) {
  std::string text =
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "45 27 0:40 / /tmp/my\\040media ro,nosuid,nodev - fuse.squashfuse "
      "/tmp/a\\040b/im\\134g.dmg "
      "ro,user_id=0\n"
      "46 27 7:0 / /tmp/loop ro,relatime - squashfs /dev/loop3 ro\n"
      "garbage line\n";
  auto entries = velna::diskimage::internal::ParseMountInfo(text);
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("/mnt2", entries[0].mountPoint);
  EXPECT_EQ("ext3", entries[0].fsType);
  EXPECT_FALSE(velna::diskimage::internal::IsImageMount(entries[0]));
  EXPECT_EQ("/tmp/my media", entries[1].mountPoint);
  EXPECT_EQ("/tmp/a b/im\\g.dmg", entries[1].source);
  EXPECT_TRUE(velna::diskimage::internal::IsImageMount(entries[1]));
  EXPECT_EQ("/tmp/a b/im\\g.dmg", velna::diskimage::internal::ImagePathOfMount(entries[1]));
  EXPECT_TRUE(velna::diskimage::internal::IsImageMount(entries[2]));
  // The "." goes, "b/.." cancels out, and the doubled slash at the end is removed.
  EXPECT_EQ("/a/c", velna::diskimage::internal::StandardisePath("/a/./b/../c//"));
}

TEST(ToolRunnerTest, OutputExitAndTimeLimit) {
  auto echo = velna::diskimage::RunTool("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"},
                                        10'000, true);
  EXPECT_TRUE(echo.started);
  EXPECT_EQ(3, echo.exitCode);
  // Standard error lands in the same output as standard output, in the order written.
  EXPECT_EQ("out\nerr\n", echo.output);

  // The tool would run for 30 seconds, so the 200 ms limit has to end it, and a timed-out run does
  // not count as a success.
  auto slow = velna::diskimage::RunTool("/bin/sleep", {"30"}, 200, true);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_FALSE(velna::diskimage::Succeeded(slow));

  // `started` tells a program that could not be run from one that ran and failed.
  auto missing = velna::diskimage::RunTool("/nonexistent/tool", {}, 1000, false);
  EXPECT_FALSE(missing.started);

  // The tool writes 100000 bytes against a cap of 1000. Reaching the cap must only shorten the
  // kept output, not make the tool fail.
  auto capped = velna::diskimage::RunTool("/bin/sh", {"-c", "head -c 100000 /dev/zero"}, 10'000,
                                          true, 1000);
  EXPECT_TRUE(velna::diskimage::Succeeded(capped));
  EXPECT_EQ(1000u, capped.output.size());
}

// A false result leaves the output argument as it was.
TEST(DiskImageTest, TranslocationNeverHappens) {
  VORERaruz::testing::UtilLogRecorder log;
  std::string original = "untouched";
  EXPECT_FALSE(FileUtils::GetMountPathForTranslocatedApp("/opt/Velna/App.app", original));
  EXPECT_EQ("untouched", original);
  EXPECT_TRUE(log.Contains("30|Specified path /opt/Velna/App.app is not translocated"));
}

// Builds an image of a small media folder; the package data goes into the
// trailer.
std::string BuildMedia(const TempDir& dir, const std::string& name) {
  dir.WriteFile("media/products/Driver.xml", "<Driver/>");
  dir.WriteFile("media/Install.app/Contents/MacOS/Install", "binary");
  std::string image = dir.Path(name);
  std::string error;
  std::string packageData = "{\"package\":\"demo\"}";
  // EXPECT is used because ASSERT returns without a value and so cannot be used in a function that
  // returns a string.
  EXPECT_TRUE(velna::diskimage::BuildDiskImage(dir.Path("media"), image, &packageData, error))
      << error;
  return image;
}

// Needs mksquashfs but neither FUSE nor loop devices, since the trailer is read straight from the
// image file. The 18 bytes of package data encode to 24 characters without padding.
TEST(DiskImageTest, BuiltImageCarriesThePackageData) {
  TempDir dir;
  std::string image = BuildMedia(dir, "Install.dmg");
  std::string out;
  ASSERT_TRUE(FileUtils::GetEmbeddedDataFromDMG(image, out));
  EXPECT_NE(std::string::npos,
            out.find("<key>PackageData</key>\n\t<string>eyJwYWNrYWdlIjoiZGVtbyJ9</string>"));
  std::string error;
  // The missing folder is refused before mksquashfs is started.
  EXPECT_FALSE(
      velna::diskimage::BuildDiskImage(dir.Path("missing"), dir.Path("x.dmg"), nullptr, error));
  EXPECT_FALSE(error.empty());
}

// Runs each test with the attach method given as its parameter.
class MountTest : public ::testing::TestWithParam<AttachMethod> {
 protected:
  void SetUp() override {
    // Saved before the skips below, because TearDown also runs after a skipped SetUp and writes
    // this value back.
    saved_ = velna::diskimage::GetToolConfig();
    if (!velna::diskimage::CanAttach(AttachMethod::kAuto)) {
      GTEST_SKIP() << "neither FUSE (/dev/fuse with squashfuse) nor loop mounts (root with "
                      "/dev/loop-control) are available here: disk images cannot be attached";
    }
    // At least one method works at this point, so this skips only the runs for the other one.
    if (!velna::diskimage::CanAttach(GetParam())) {
      GTEST_SKIP() << (GetParam() == AttachMethod::kLoop ? "loop mounts" : "FUSE mounts")
                   << " are not available here; the other method is tested";
    }
    velna::diskimage::ToolConfig config = saved_;
    // Set explicitly, since kAuto would prefer loop mounts and leave FUSE untested when both work.
    config.method = GetParam();
    config.timeoutMillis = 30'000;
    velna::diskimage::SetToolConfig(config);
  }
  void TearDown() override {
    // Detaches what a test left behind when it stopped early, while the configuration under test
    // is still in force.
    for (const std::string& point : mounted_) (void)FileUtils::UnmountDmgAtPath(point);
    velna::diskimage::SetToolConfig(saved_);
  }

  velna::diskimage::ToolConfig saved_;
  // Mount points still to be detached; a test adds one after attaching and clears the list after
  // its own unmount.
  std::vector<std::string> mounted_;
};

TEST_P(MountTest, AttachReadFindDetach) {
  TempDir dir;
  // The space is escaped in the mount table and a comma separates mount options, so this folder
  // name exercises both.
  velna::testing::MakeDirs(dir.Path("my media,1"));
  std::string image = BuildMedia(dir, "my media,1/Install.dmg");
  std::string mountPoint = dir.Path("Volumes/Install");
  std::string actual;
  bool mountedHere = false;
  ASSERT_TRUE(FileUtils::MountDmgAtPath(image, mountPoint, actual, false, mountedHere));
  // Recorded at once, so that a failing ASSERT further down still leads to a detach.
  mounted_.push_back(mountPoint);
  EXPECT_EQ(mountPoint, actual);
  EXPECT_TRUE(mountedHere);
  EXPECT_EQ("<Driver/>", velna::testing::ReadFile(mountPoint + "/products/Driver.xml"));
  // Shows that the name is free, so the mkdir failure below cannot come from an existing folder.
  EXPECT_EQ(-1, access((mountPoint + "/new").c_str(), F_OK));
  EXPECT_NE(0, mkdir((mountPoint + "/new").c_str(), 0700));  // read-only

  std::string found;
  ASSERT_TRUE(FileUtils::GetDmgPathFromMountPath(mountPoint, found));
  EXPECT_EQ(image, found);
  // An ordinary folder does not match merely because a mount lies beneath it.
  EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath(dir.path(), found));
  EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath("", found));

  // Attached already: a second request with a different spelling of the
  // image path finds the first mount and does not claim it.
  VORERaruz::testing::UtilLogRecorder log;
  std::string again;
  bool secondHere = false;
  std::string spelled = dir.Path("my media,1/../my media,1/./Install.dmg");
  EXPECT_TRUE(
      FileUtils::MountDmgAtPath(spelled, dir.Path("Volumes/Other"), again, false, secondHere));
  EXPECT_EQ(mountPoint, again);
  EXPECT_FALSE(secondHere);
  EXPECT_TRUE(
      log.Contains("50|NOTE Failed to mount the package dmg. checking if already "
                   "mounted..."));

  // The running program started from this image.
  std::string selfImage;
  std::string selfMount;
  EXPECT_TRUE(FileUtils::GetSelfDmgPath(mountPoint, selfImage, selfMount));
  EXPECT_EQ(image, selfImage);
  EXPECT_EQ(mountPoint, selfMount);
  // On failure the image path is cleared, so a caller cannot pick up a stale one.
  selfImage = "stale";
  EXPECT_FALSE(FileUtils::GetSelfDmgPath(dir.path(), selfImage, selfMount));
  EXPECT_EQ("", selfImage);

  ASSERT_TRUE(FileUtils::UnmountDmgAtPath(mountPoint));
  // Already detached, so TearDown must not try again.
  mounted_.clear();
  EXPECT_EQ(-1, access((mountPoint + "/products/Driver.xml").c_str(), F_OK));
  EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath(mountPoint, found));
  // Without this, the check below could match a line logged earlier in the test.
  log.Clear();
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath(mountPoint));
  EXPECT_TRUE(log.Contains("50|Error Failed to unmount"));
}

TEST_P(MountTest, FailuresAndForeignMounts) {
  TempDir dir;
  VORERaruz::testing::UtilLogRecorder log;
  // 4096 equal letters are no squashfs image, so attaching fails, and the search for an existing
  // mount then finds nothing either.
  std::string garbage = dir.WriteFile("garbage.dmg", std::string(4096, 'g'));
  std::string actual = "stale";
  bool mountedHere = false;
  EXPECT_FALSE(FileUtils::MountDmgAtPath(garbage, dir.Path("mnt"), actual, false, mountedHere));
  EXPECT_TRUE(actual.empty());
  EXPECT_FALSE(mountedHere);
  EXPECT_TRUE(log.Contains("50|Error Failed to find the already mounted location ...."));
  // Other file systems are never detached here.
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath("/proc"));
  // A plain folder is not a mount point, and the empty path names nothing.
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath(dir.path()));
  EXPECT_FALSE(FileUtils::UnmountDmgAtPath(""));
}

// kAuto is left out because it only stands for one of these two. The names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, MountTest,
                         ::testing::Values(AttachMethod::kLoop, AttachMethod::kFuse),
                         [](const auto& info) {
                           return info.param == AttachMethod::kLoop ? std::string("Loop")
                                                                    : std::string("Fuse");
                         });

}  // namespace
}  // namespace VORERaruz
