/*
 * Tests the two pieces that decide whether an entry can be read yet: SegmentSet, which records the
 * segments on disk, and the functions that read a local header and work out where its entry ends.
 * The first test uses a second thread to check waking; the second reads a handmade header from a
 * temporary file and then runs EntryEnd() over a table of cases.
 */
#include "package_manager/extract_while_downloading/segment_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "package_manager/extract_while_downloading/internal/zip_entry_span.h"
#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager {
namespace {

using namespace std::chrono_literals;

TEST(SegmentSetTest, RangesRepeatsAndWaking) {
  SegmentSet set;
  EXPECT_TRUE(set.containsRange(5, 4));  // empty range
  EXPECT_FALSE(set.contains(0));
  set.add(2);
  set.add(2);
  set.add(0);
  EXPECT_EQ(2u, set.count());
  EXPECT_FALSE(set.containsRange(0, 2));
  set.add(1);
  EXPECT_TRUE(set.containsRange(0, 2));
  EXPECT_FALSE(set.containsRange(0, 3));
  set.add(SegmentSet::kMaxIndex);  // out of range: ignored
  EXPECT_EQ(3u, set.count());

  // A waiter wakes on a new segment, long before its time limit.
  std::thread adder([&set] {
    std::this_thread::sleep_for(20ms);
    set.add(7);
  });
  // Without this, the signal left by the add() calls above would end the 30 s wait at once, and
  // the test would pass without the new segment waking anyone.
  set.waitForChange(0ms);  // consumes the earlier signal
  auto start = std::chrono::steady_clock::now();
  set.waitForChange(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  adder.join();
  EXPECT_TRUE(set.contains(7));
  set.clear();
  EXPECT_EQ(0u, set.count());
  EXPECT_FALSE(set.contains(7));
}

// Builds the 30 fixed bytes, 4 + 2 + 2 + 18 + 4, with the 16-bit fields low byte first.
std::string LocalHeader(uint16_t flags, uint16_t nameLength, uint16_t extraLength) {
  std::string header = "PK\x03\x04";
  header += std::string(2, '\0');  // version
  header += static_cast<char>(flags & 0xff);
  header += static_cast<char>(flags >> 8);
  header += std::string(18, '\0');  // method, time, date, CRC, sizes
  header += static_cast<char>(nameLength & 0xff);
  header += static_cast<char>(nameLength >> 8);
  header += static_cast<char>(extraLength & 0xff);
  header += static_cast<char>(extraLength >> 8);
  return header;
}

TEST(ZipEntrySpanTest, LocalHeaderDecidesTheEnd) {
  velna::testing::TempDir dir;
  // The header starts at 100 and the file ends at 135, so a read at 120 finds only 15 of 30 bytes.
  // The 28 extra bytes are declared but absent, which ReadLocalHeader() does not notice as it
  // reads the fixed part alone.
  std::string bytes = std::string(100, 'x') + LocalHeader(0x0008, 5, 28) + "a.txt";
  std::string path = dir.WriteFile("a.zip", bytes);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  internal::LocalHeaderInfo header;
  ASSERT_TRUE(internal::ReadLocalHeader(fd, 100, header));
  EXPECT_EQ(0x0008, header.flags);
  EXPECT_EQ(5, header.nameLength);
  EXPECT_EQ(28, header.extraLength);
  EXPECT_FALSE(internal::ReadLocalHeader(fd, 0, header));    // no signature
  EXPECT_FALSE(internal::ReadLocalHeader(fd, 120, header));  // short read
  close(fd);

  // With the header at 100, the data ends at 100 + 30 + 5 + 28 + 1000 = 1163. A descriptor makes
  // that 1187, or 1179 when the central directory starts there; a directory at 500 lies before the
  // data's end and so sets no cap.
  struct Case {
    const char* what;
    internal::LocalHeaderInfo header;
    uint64_t compressed;
    uint64_t centralDirectory;
    uint64_t end;
  } cases[] = {
      {"plain", {0, 5, 28}, 1000, 1'000'000, 100 + 30 + 5 + 28 + 1000},
      {"descriptor at its largest",
       {0x0008, 5, 28},
       1000,
       1'000'000,
       100 + 30 + 5 + 28 + 1000 + 24},
      {"descriptor capped at the central directory",
       {0x0008, 5, 28},
       1000,
       100 + 30 + 5 + 28 + 1000 + 16,
       100 + 30 + 5 + 28 + 1000 + 16},
      {"data past the central directory is not cut",
       {0x0008, 5, 28},
       1000,
       500,
       100 + 30 + 5 + 28 + 1000 + 24},
      {"saturates", {0, 5, 28}, ~0ull, ~0ull, ~0ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.end, internal::EntryEnd(100, c.header, c.compressed, c.centralDirectory))
        << c.what;
  }
}

}  // namespace
}  // namespace velna::PackageDownloadManager
