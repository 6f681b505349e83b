#include "workflows/package_download/download_slot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace {

using velna::testing::TempDir;

// Whatever is at the lock's name before a run takes it: taken, never
// followed or waited on; a second run is turned away while the first holds
// it and takes it once the first has let it go, which removes the lock.
TEST(DownloadSlotTest, TakesTheNameWhateverIsThereAndTurnsAwayASecondHolder) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "not to be touched");
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) { return 0; }},
      {"a lock file left by a killed run",
       [](const std::string& path) { return ::close(::creat(path.c_str(), 0644)); }},
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); }},
      {"a link to another file",
       [&victim](const std::string& path) { return ::symlink(victim.c_str(), path.c_str()); }},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "n" + std::to_string(++number);
    const std::string lock = dir.Path(DownloadSlot::LockFileName(name));
    ASSERT_EQ(c.make(lock), 0);
    DownloadSlot first;
    ASSERT_EQ(first.take(dir.path(), name), DownloadSlot::Take::kTaken);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.name(), name);
    struct stat info {};
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    DownloadSlot second;
    EXPECT_EQ(second.take(dir.path(), name), DownloadSlot::Take::kHeld);
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_NE(::access(lock.c_str(), F_OK), 0);
    EXPECT_EQ(second.take(dir.path(), name), DownloadSlot::Take::kTaken);
    second.release();
    EXPECT_EQ(velna::testing::ReadFile(victim), "not to be touched");
  }
}

TEST(DownloadSlotTest, AFolderThatCannotBeWrittenFails) {
  DownloadSlot slot;
  EXPECT_EQ(slot.take("/proc/self", "n"), DownloadSlot::Take::kFailed);
  EXPECT_FALSE(slot.held());
}

}  // namespace
