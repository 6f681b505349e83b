/*
 * Exercises log rotation through LogTargetDefault in temporary folders. Most tests give NX.log a
 * size, point a target at its folder and register it; registration runs the size check, and the
 * outcome is judged by the folder's listing, the file sizes and the lines. Only the header test
 * writes through the target, with made-up times to reach a later check. Targets are unregistered
 * before they go out of scope, because the core knows them until then.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/logging/log_target_default.h"
#include "foundation/logging/log_target_default_testutil.h"
#include "foundation/logging/log_utils.h"
#include "foundation/logging/logging_core.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace zizi {
namespace {

using testutil::ListFolder;
using testutil::ReadLogLines;
using testutil::SplitLogLine;
using velna::testing::ScopedSandboxRoot;
using velna::testing::TempDir;

constexpr long long kMiB = 1024 * 1024;

// Makes `path` `size` bytes long, with a recognisable first line.
void MakeLog(const std::string& path, long long size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_GE(fd, 0);
  const std::string first = "old first line\n";
  ASSERT_EQ(static_cast<ssize_t>(first.size()), pwrite(fd, first.data(), first.size(), 0));
  // Growing the file fills the rest with zero bytes, so even a 20 MiB log costs one write of 15
  // bytes.
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
}

long long SizeOf(const std::string& path) {
  long long size = -1;
  getFileSize(path, size);
  return size;
}

// The names of the folder's rotated copies of "NX.log" made today.
std::vector<std::string> TodaysCopies(const std::string& folder) {
  std::string today;
  getOffSetDate(today, 0);
  // Yesterday's names count too, so a rotation just before midnight is still found. Tests that
  // plant copies of yesterday must therefore include the surviving ones in the expected number.
  std::string yesterday;
  getOffSetDate(yesterday, -1);
  std::vector<std::string> copies;
  for (const std::string& name : ListFolder(folder)) {
    if (name.rfind("NX " + today, 0) == 0 || name.rfind("NX " + yesterday, 0) == 0) {
      copies.push_back(name);
    }
  }
  return copies;
}

void WriteLine(LogTargetDefault& target, const char* text, uint64_t time = 0) {
  target.writeLog(30, "1", "Bootstrapper", "", "Test", "", "", text, nullptr, time, true);
}

TEST(LogRotationTest, RotatesAtTheLimitOfTheLevel) {
  struct Case {
    int level;
    long long size;
    bool rotated;
  };
  // 10485760 is 10 MiB and rotates at level 30; one byte less does not. Level 20 lets 15 MiB pass
  // but rotates at 20 MiB, a size that level 10 still accepts.
  const Case cases[] = {
      {30, 10485759, false}, {30, 10485760, true},  {20, 15 * kMiB, false},
      {30, 15 * kMiB, true}, {20, 20 * kMiB, true}, {10, 20 * kMiB, false},
  };
  for (const Case& c : cases) {
    ScopedSandboxRoot sandbox;
    TempDir dir;
    const std::string live = dir.Path("NX.log");
    MakeLog(live, c.size);
    LogTargetDefault target("RotateTest");
    target.setLogLevel(c.level);
    ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
    ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
    const auto copies = TodaysCopies(dir.path());
    if (c.rotated) {
      ASSERT_EQ(1u, copies.size()) << c.level << " " << c.size;
      EXPECT_EQ(c.size, SizeOf(dir.Path(copies[0])));
      EXPECT_EQ("old first line", ReadLogLines(dir.Path(copies[0]))[0]);
      // Rotation leaves the live file empty; the header is only marked as pending and waits for
      // the next line written.
      EXPECT_EQ(0, SizeOf(live));
      EXPECT_TRUE(target.headerPending());
    } else {
      EXPECT_TRUE(copies.empty()) << c.level << " " << c.size;
      EXPECT_EQ(c.size, SizeOf(live));
    }
    ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
  }
}

TEST(LogRotationTest, HeaderFollowsRotationAndChecksRunEvery900Seconds) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  const std::string live = dir.Path("NX.log");
  LogTargetDefault target("HeaderTest");
  ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
  // Taken before the registration's own check, so that +899 s stays short.
  const uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000;
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
  WriteLine(target, "small");
  // The file grows past the limit behind the target's back.
  ASSERT_EQ(0, truncate(live.c_str(), 10 * kMiB + 100));
  // writeLog takes milliseconds, so the seconds are multiplied by 1000. The lines written before
  // the rotation end up in the copy, which is why the live file later holds none of them.
  WriteLine(target, "not checked yet", now + 899 * 1000);
  WriteLine(target, "not checked yet either", now + 1000 * 1000);
  EXPECT_TRUE(TodaysCopies(dir.path()).empty());
  WriteLine(target, "after rotation", now + 1001 * 1000);
  ASSERT_EQ(1u, TodaysCopies(dir.path()).size());
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));

  const auto lines = ReadLogLines(live);
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(SplitLogLine(line)[10]);
  const std::string stars(78, '*');
  // Six header lines come first, two rows of 78 asterisks around four fields in byte order of
  // their labels, then the line written after the rotation.
  ASSERT_EQ(7u, messages.size());
  EXPECT_EQ(stars, messages[0]);
  EXPECT_EQ(0u, messages[1].rfind("Bit: ", 0));
  EXPECT_EQ(0u, messages[2].rfind("OS Locale: ", 0));
  EXPECT_EQ(0u, messages[3].rfind("OS Name: ", 0));
  EXPECT_EQ(0u, messages[4].rfind("OS Version: ", 0));
  EXPECT_EQ(stars, messages[5]);
  EXPECT_EQ("[INFO]", SplitLogLine(lines[0])[1]);
  EXPECT_EQ("after rotation", messages[6]);
  EXPECT_FALSE(target.headerPending());
}

TEST(LogRotationTest, SecondRotationInTheSameSecondGetsItsOwnName) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  const std::string live = dir.Path("NX.log");
  for (int round = 0; round < 2; ++round) {
    // The sizes 10485760 and 10485761 tell the two copies apart afterwards. The first rotation has
    // emptied the live file, so the second round has to grow it to the limit again.
    MakeLog(live, 10 * kMiB + round);
    LogTargetDefault target("SameSecondTest");
    ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
    ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
    ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
  }
  const auto copies = TodaysCopies(dir.path());
  ASSERT_EQ(2u, copies.size());
  std::vector<long long> sizes = {SizeOf(dir.Path(copies[0])), SizeOf(dir.Path(copies[1]))};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(10 * kMiB, sizes[0]);
  EXPECT_EQ(10 * kMiB + 1, sizes[1]);
  // 22 is the length of "NX " plus the 19-character stamp. The rounds may fall in different
  // seconds, and then no number is needed. The check on copies[0] relies on a listing in byte
  // order, where '-' comes before '.'.
  if (copies[0].substr(0, 22) == copies[1].substr(0, 22)) {
    // Same second: the second copy carries "-1".
    EXPECT_NE(std::string::npos, copies[0].find("-1.log"));
  }
}

TEST(LogRotationTest, RemovesOnlyOldRotatedCopiesOfThisLog) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  std::string yesterday, threeDays, tenDays;
  getOffSetDate(yesterday, -1);
  getOffSetDate(threeDays, -3);
  getOffSetDate(tenDays, -10);
  // Three and ten days back both lie before yesterday, the oldest day kept, so the date pass takes
  // them.
  const std::vector<std::string> removed = {
      "NX " + threeDays + " 10-00-00.log",
      "NX " + tenDays + " 23-59-59.log",
      "NX " + tenDays + " 23-59-59-2.log",
  };
  // Yesterday's copy is recent enough; .log.bak and .txt have the wrong ending; NXOther lacks the
  // space after the base; 0x is not two digits; and the subfolder is not searched. This tvh.trace
  // does not hold "keeplogs", so it does not stop the removal.
  const std::vector<std::string> survivors = {
      "NX " + yesterday + " 08-00-00.log",
      "NX " + threeDays + " 10-00-00.log.bak",
      "NX " + threeDays + " 10-00-00.txt",
      "NXOther " + threeDays + " 10-00-00.log",
      "NX " + threeDays + " 10-00-0x.log",
      "NX.trace",
      "tvh.trace",
      "old/NX " + threeDays + " 10-00-00.log",
  };
  for (const auto& name : removed) dir.WriteFile(name, "rotated\n");
  for (const auto& name : survivors) dir.WriteFile(name, "other\n");
  // A link with a copy's name is not followed and not removed.
  const std::string victim = dir.WriteFile("victim", "keep me\n");
  const std::string linkName = "NX " + threeDays + " 11-00-00.log";
  ASSERT_EQ(0, symlink(victim.c_str(), dir.Path(linkName).c_str()));

  MakeLog(dir.Path("NX.log"), 10 * kMiB);
  LogTargetDefault target("RemovalTest");
  ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));

  for (const auto& name : removed) EXPECT_FALSE(fileExistsAtPath(dir.Path(name))) << name;
  for (const auto& name : survivors) EXPECT_TRUE(fileExistsAtPath(dir.Path(name))) << name;
  struct stat st {};
  // lstat looks at the link itself, so this passes only if the link is still there.
  EXPECT_EQ(0, lstat(dir.Path(linkName).c_str(), &st));
  EXPECT_EQ("keep me\n", velna::testing::ReadFile(victim));
  EXPECT_EQ(2u, TodaysCopies(dir.path()).size());  // yesterday's and the new one
}

TEST(LogRotationTest, KeepMarkerMustHoldExactlyTheWord) {
  struct Case {
    const char* marker;
    bool kept;
  };
  // The marker's presence is not enough. With a newline the text is one byte too long, "keep" is
  // too short, and in both cases the copy from three days ago goes.
  const Case cases[] = {{"keeplogs", true}, {"keeplogs\n", false}, {"keep", false}};
  for (const Case& c : cases) {
    ScopedSandboxRoot sandbox;
    TempDir dir;
    std::string threeDays;
    getOffSetDate(threeDays, -3);
    const std::string old = dir.WriteFile("NX " + threeDays + " 10-00-00.log", "rotated\n");
    dir.WriteFile("tvh.trace", c.marker);
    MakeLog(dir.Path("NX.log"), 10 * kMiB);
    LogTargetDefault target("KeepTest");
    ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
    ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
    ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
    EXPECT_EQ(c.kept, fileExistsAtPath(old)) << c.marker;
  }
}

TEST(LogRotationTest, OnlyTheNewestCopiesOfTodayAndYesterdayStay) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  std::string yesterday;
  getOffSetDate(yesterday, -1);
  // With the new copy there are four, and the date pass spares them because none is older than
  // yesterday. In order of stamp and sequence, 01-00-00 and 02-00-00 are the oldest and go;
  // 02-00-00-1 and the new copy stay.
  dir.WriteFile("NX " + yesterday + " 01-00-00.log", "a\n");
  dir.WriteFile("NX " + yesterday + " 02-00-00.log", "b\n");
  dir.WriteFile("NX " + yesterday + " 02-00-00-1.log", "c\n");
  MakeLog(dir.Path("NX.log"), 10 * kMiB);
  LogTargetDefault target("CountTest");
  ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
  const auto copies = TodaysCopies(dir.path());
  ASSERT_EQ(2u, copies.size());
  EXPECT_TRUE(std::find(copies.begin(), copies.end(), "NX " + yesterday + " 02-00-00-1.log") !=
              copies.end());
  // The live name has no stamp after its base, so it does not qualify for removal.
  EXPECT_TRUE(fileExistsAtPath(dir.Path("NX.log")));
}

}  // namespace
}  // namespace zizi
