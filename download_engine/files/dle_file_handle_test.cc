/*
 * Exercises the file handle on real files in a temporary folder: offset arithmetic, parallel
 * writes, refused opens and the error record left behind. Tests that expect an open to fail pass
 * in a fake clock, which receives the pause between attempts.
 */
#include "download_engine/files/dle_file_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "download_engine/errors/file_error_codes.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::FakeClock;
using velna::testing::ReadFile;
using velna::testing::TempDir;

TEST(DLEFileHandleTest, WritesAndReadsAtOffsets) {
  TempDir dir;
  const std::string path = dir.WriteFile("data", std::string(16, '.'));
  DLEFileHandle file;
  ASSERT_TRUE(file.open(path));
  ASSERT_TRUE(file.writeAt(4, "abcd", 4));
  ASSERT_TRUE(file.writeAt(20, "z", 1));  // beyond the end grows the file
  char buffer[4];
  ASSERT_TRUE(file.readAt(4, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  std::string rest;
  // The file is now 21 bytes long: 16 dots, a gap of four zero bytes at 16 to 19, and the z at 20.
  // Reading from 14 therefore gives two dots, the gap and the z, 7 bytes in all.
  ASSERT_TRUE(file.readToEnd(14, rest));
  EXPECT_EQ(rest, std::string("..\0\0\0\0z", 7));
  // Bytes 19 to 22 are wanted, but the last one is at 20.
  EXPECT_FALSE(file.readAt(19, buffer, 4));  // ends before
  EXPECT_FALSE(file.readToEnd(0, rest, 8));  // over the limit
  file.close();
  EXPECT_EQ(ReadFile(path), std::string("....abcd........\0\0\0\0z", 21));
}

TEST(DLEFileHandleTest, ParallelWritersDoNotInterfere) {
  TempDir dir;
  const std::string path = dir.WriteFile("data", "");
  DLEFileHandle file;
  ASSERT_TRUE(file.open(path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&file, t] {
      const std::string chunk(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 16; ++i) {
        // Writer t takes blocks t, t + 4, t + 8 and so on, so the ranges interleave without
        // overlapping and together fill 64 blocks. The file starts empty, so the writers also
        // extend it concurrently.
        ASSERT_TRUE(file.writeAt(static_cast<uint64_t>((i * 4 + t) * 4096), chunk.data(),
                                 chunk.size()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string content = ReadFile(path);
  ASSERT_EQ(content.size(), 64u * 4096u);
  for (size_t block = 0; block < 64; ++block) {
    // Block 6 must begin with 'c', since 6 % 4 is 2. Only the first byte of each block is
    // compared.
    EXPECT_EQ(content[block * 4096], static_cast<char>('a' + block % 4));
  }
}

TEST(DLEFileHandleTest, OpenFailsAfterTwoAttempts) {
  TempDir dir;
  FakeClock clock;
  DLEFileHandle file(clock);
  EXPECT_FALSE(file.open(dir.Path("missing")));
  // Two attempts have a single pause between them, and none follows the last.
  EXPECT_EQ(clock.SleptMillis(), DLEFileHandle::kOpenRetryMillis);
  EXPECT_EQ(file.getLastError().type, kErrFileSystem);
  EXPECT_EQ(file.getLastError().extendedCode, kFileErrInvalidPath);
}

TEST(DLEFileHandleTest, OpenRefusesLinksAndFolders) {
  TempDir dir;
  const std::string target = dir.WriteFile("target", "x");
  ASSERT_EQ(symlink(target.c_str(), dir.Path("link").c_str()), 0);
  FakeClock clock;
  DLEFileHandle file(clock);
  EXPECT_FALSE(file.open(dir.Path("link")));
  // A folder cannot be opened for writing, so it fails at the open call itself.
  EXPECT_FALSE(file.open(dir.path()));
}

TEST(DLEFileHandleTest, WriteWithClosedHandleChangesOnlyTheMessage) {
  TempDir dir;
  FakeClock clock;
  DLEFileHandle file(clock);
  // The failed open first leaves a type and an extended code, which the write on the closed handle
  // must then preserve.
  ASSERT_FALSE(file.open(dir.Path("missing")));
  const DownloadErrorInfo before = file.getLastError();
  EXPECT_FALSE(file.writeAt(0, "a", 1));
  const DownloadErrorInfo after = file.getLastError();
  EXPECT_EQ(after.type, before.type);
  EXPECT_EQ(after.extendedCode, before.extendedCode);
  EXPECT_EQ(after.message, "Failed to write the segment in the file which is to be downloaded");
  char c;
  EXPECT_FALSE(file.readAt(0, &c, 1));
}

}  // namespace
