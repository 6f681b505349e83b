/*
 * Pins down the byte layout of the resume file and how it is read back. Most tests build a file in
 * a temporary directory through createLocalFile, init and the two writeRQMDMetaInfoString calls,
 * add progress records, then compare raw bytes or read values again. The damaged-input tests skip
 * that path and pass hand-written text to init or parseHeadersBlock. The layout is a signature,
 * fixed-width progress slots and a headers block whose offset follows from the segment count, so a
 * change to one of these widths breaks the golden tests.
 */
#include "download_engine/files/rqmd_file_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "download_engine/files/file_utils.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::ReadFile;
using velna::testing::TempDir;

// The keys stand in the order in which std::map sorts them, which is also the order the golden
// headers text expects. The download starts at 0, so the file size and the byte count are the same
// number.
std::map<std::string, std::string> SixKeys(uint64_t bytes, uint64_t segment) {
  return {{"DOWNLOAD_START_ADDRESS", "0"},
          {"ETAG", "\"abc\""},
          {"FILE_SIZE", std::to_string(bytes)},
          {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(bytes)},
          {"SEGMENT_SIZE", std::to_string(segment)},
          {"SERVER_PATH", "https://cdn.test/f.zip"}};
}

// A record is 21 bytes: the value right-aligned in 20 columns, then a newline. 4096 gives 16
// blanks and 4 digits. The largest uint64_t has 20 digits, so the padding length cannot wrap below
// zero.
std::string Record(uint64_t value) {
  std::string digits = std::to_string(value);
  return std::string(20 - digits.size(), ' ') + digits + "\n";
}

// Creates a resume file the way a fresh plan does and returns its path.
std::string CreateResumeFile(const TempDir& dir, RQMDFileManager& manager, uint64_t bytes,
                             uint64_t segment) {
  const std::string path = dir.Path("f.zip.rqmdownload.rqmd");
  int64_t error = 0;
  // EXPECT and not ASSERT: a gtest ASSERT cannot stand in a function that returns a value, so a
  // failed step is reported and the helper goes on.
  EXPECT_TRUE(createLocalFile(path, error));
  EXPECT_TRUE(manager.init(path));
  EXPECT_TRUE(manager.writeRQMDMetaInfoString());
  // The division rounds down. 10 MiB at 2 MiB passes 5, and 5 MiB + 1 byte at 1 MiB also passes 5
  // although it needs six slots; the one extra slot in the layout takes that remainder.
  EXPECT_TRUE(manager.writeRQMDMetaInfoString(SixKeys(bytes, segment), bytes / segment));
  return path;
}

// Spelled out by hand, so that the expected bytes do not depend on the code that builds the block.
const char kHeaders10MiB[] =
    "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"abc\"@END@"
    "@START@FILE_SIZE{|}10485760@END@@START@NO_Of_BYTES_TO_DOWNLOAD{|}10485760@END@"
    "@START@SEGMENT_SIZE{|}2097152@END@@START@SERVER_PATH{|}https://cdn.test/f.zip@END@"
    "</headers>";

TEST(RQMDFileManagerTest, GoldenBytesTenMiBAtTwoMiB) {
  TempDir dir;
  RQMDFileManager manager;
  const std::string path = CreateResumeFile(dir, manager, 10485760, 2097152);
  // Fresh: signature line, zeros up to 144, headers block.
  std::string expected = "Velna_Download_001\n" + std::string(144 - 19, '\0') + kHeaders10MiB;
  EXPECT_EQ(ReadFile(path), expected);

  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(manager.writeProgress(i, 2097152));
  // The signature has 18 characters and slot 0 starts at byte 18, so the first record overwrites
  // the newline that ended the signature line.
  expected = "Velna_Download_001";
  for (int i = 0; i < 5; ++i) expected += Record(2097152);
  expected += std::string(21, '\0');  // the sixth slot stays unused
  expected += kHeaders10MiB;
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(Record(2097152), "             2097152\n");
  // 18 + 4 * 21 = 102 for the record. The headers follow one slot more than the count: 18 + (5 +
  // 1) * 21 = 144.
  ASSERT_EQ(RQMDFileManager::recordOffset(4), 102u);
  ASSERT_EQ(RQMDFileManager::headersOffset(5), 144u);
}

TEST(RQMDFileManagerTest, GoldenBytesFiveMiBPlusOneAtOneMiB) {
  TempDir dir;
  RQMDFileManager manager;
  const uint64_t bytes = 5 * 1048576 + 1;
  const std::string path = CreateResumeFile(dir, manager, bytes, 1048576);
  // Slot 5 is written before slot 0, which shows that records need no order and that the slots
  // between them stay zero bytes.
  ASSERT_TRUE(manager.writeProgress(5, 1));
  ASSERT_TRUE(manager.writeProgress(0, 4096));
  const std::string headers = RQMDFileManager::buildHeadersBlock(SixKeys(bytes, 1048576));
  std::string expected = "Velna_Download_001" + Record(4096) + std::string(21 * 4, '\0') +
                         Record(1) + headers;
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(expected.find("<headers>"), 144u);

  // Reopen and read everything back.
  manager.close();
  RQMDFileManager reader;
  ASSERT_TRUE(reader.init(path));
  EXPECT_TRUE(reader.isValid());
  std::map<std::string, std::string> read;
  ASSERT_TRUE(reader.readHeaders(read));
  EXPECT_EQ(read, SixKeys(bytes, 1048576));
  const uint64_t want[] = {4096, 0, 0, 0, 0, 1};
  for (uint64_t i = 0; i < 6; ++i) {
    // A start value that no slot holds, so a read that leaves its output untouched is noticed.
    uint64_t value = 99;
    ASSERT_TRUE(reader.readProgress(i, value, 1048576));
    EXPECT_EQ(value, want[i]) << i;
  }
}

// Slot 0 of a new file begins with the signature's newline and goes on with zero bytes, while slot
// 1 is zero bytes throughout. Both must read as zero progress and not as a failure.
TEST(RQMDFileManagerTest, SlotZeroBeforeItsFirstWriteReadsZero) {
  TempDir dir;
  RQMDFileManager manager;
  CreateResumeFile(dir, manager, 4194304, 2097152);
  uint64_t value = 7;
  ASSERT_TRUE(manager.readProgress(0, value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(manager.readProgress(1, value));
  EXPECT_EQ(value, 0u);
}

// A record one byte above the given limit reads as 0, yet the call succeeds. Without a limit the
// same slot gives 2097153, so the stored record is left as it was.
TEST(RQMDFileManagerTest, OversizedRecordCountsAsZero) {
  TempDir dir;
  RQMDFileManager manager;
  CreateResumeFile(dir, manager, 4194304, 2097152);
  ASSERT_TRUE(manager.writeProgress(1, 2097153));
  uint64_t value = 7;
  ASSERT_TRUE(manager.readProgress(1, value, 2097152));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(manager.readProgress(1, value));
  EXPECT_EQ(value, 2097153u);
}

// The signature and the headers are judged apart from each other: a wrong signature still lets the
// headers be read, and a right one does not vouch for them. init succeeds on each of these
// contents, even on an empty file.
TEST(RQMDFileManagerTest, DamagedFiles) {
  struct Case {
    const char* name;
    std::string content;
    bool valid;
    bool headers;
  };
  const std::string good = "Velna_Download_001\n" + std::string(20, '\0') +
                           "<headers>@START@A{|}1@END@</headers>";
  const Case cases[] = {
      {"good", good, true, true},
      {"signature 002", "Velna_Download_002\n<headers></headers>", false, true},
      {"short", "Velna_Down", false, false},
      {"empty", "", false, false},
      {"closing tag first", "Velna_Download_001\n</headers><headers>", true, false},
      {"no closing tag", "Velna_Download_001\n<headers>@START@A{|}1@END@", true, false},
      {"no angle bracket", "Velna_Download_001\nheaders", true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.WriteFile("r.rqmd", c.content);
    RQMDFileManager manager;
    ASSERT_TRUE(manager.init(path)) << c.name;
    EXPECT_EQ(manager.isValid(), c.valid) << c.name;
    std::map<std::string, std::string> headers;
    EXPECT_EQ(manager.readHeaders(headers), c.headers) << c.name;
  }
}

// The file ends inside slot 0. Unlike a slot of zero bytes this is a failure, and the output is
// still set to 0 instead of keeping its 5.
TEST(RQMDFileManagerTest, TruncatedRecordFailsWithZero) {
  TempDir dir;
  const std::string path = dir.WriteFile("r.rqmd", "Velna_Download_001        12");
  RQMDFileManager manager;
  ASSERT_TRUE(manager.init(path));
  uint64_t value = 5;
  EXPECT_FALSE(manager.readProgress(0, value));
  EXPECT_EQ(value, 0u);
}

// Only missing or misordered headers tags fail the parse. Inside them a repeated key takes its
// last value, an entry without an end is dropped, the first separator splits key from value, and
// an entry without a separator gets an empty value.
TEST(RQMDFileManagerTest, HeadersParsing) {
  struct Case {
    std::string text;
    bool ok;
    std::map<std::string, std::string> entries;
  };
  std::string manyEmpty = "<headers>";
  for (int i = 0; i < 87000; ++i) manyEmpty += "@START@@END@";
  manyEmpty += "@START@K{|}V@END@</headers>";
  const Case cases[] = {
      {"<headers>@START@K{|}V@END@@START@K{|}W@END@</headers>", true, {{"K", "W"}}},
      {"<headers>@START@K{|}V@END@@START@L{|}no end</headers>", true, {{"K", "V"}}},
      {"<headers>@START@K{|}a{|}b@END@</headers>", true, {{"K", "a{|}b"}}},
      {"<headers></headers>", true, {}},
      {"</headers><headers>", false, {}},
      {"<headers>@END@@START@K{|}V@END@</headers>", true, {}},  // an end before any start
      {"<headers>@START@K@END@@START@L{|}@END@junk</headers>", true, {{"K", ""}, {"L", ""}}},
      // Every entry is walked, the last after 87,000 empty ones (1 MB).
      {manyEmpty, true, {{"", ""}, {"K", "V"}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> out;
    EXPECT_EQ(RQMDFileManager::parseHeadersBlock(c.text, out), c.ok) << c.text.substr(0, 80);
    EXPECT_EQ(out, c.entries) << c.text.substr(0, 80);
  }
}

TEST(RQMDFileManagerTest, RemoveAndReset) {
  TempDir dir;
  RQMDFileManager never;
  EXPECT_TRUE(never.remove());

  RQMDFileManager manager;
  const std::string path = CreateResumeFile(dir, manager, 4194304, 2097152);
  ASSERT_TRUE(manager.writeProgress(0, 100));
  // reset empties the file but leaves the manager initialised; after remove the file is gone and
  // writes fail.
  ASSERT_TRUE(manager.reset());
  EXPECT_TRUE(manager.isInitialised());
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_TRUE(manager.remove());
  EXPECT_FALSE(fileExistsAtPath(path));
  EXPECT_FALSE(manager.writeProgress(0, 1));
}

// The waiting goes through the injected clock, so the 500 ms between attempts are counted and not
// slept.
TEST(RQMDFileManagerTest, MissingFileFailsInitAfterTwoAttempts) {
  TempDir dir;
  velna::testing::FakeClock clock;
  RQMDFileManager manager(clock);
  EXPECT_FALSE(manager.init(dir.Path("absent.rqmd")));
  EXPECT_EQ(clock.SleptMillis(), 500);
  EXPECT_EQ(manager.lastError().type, kErrFileSystem);
}

}  // namespace
