/*
 * Drives FileExtractManager without a download engine: archives are built on the spot, and a
 * SegmentFeeder or the test itself puts their segments on disk and reports them in a chosen order.
 * This lets a test hold back the segments of one entry, omit reports, rename the partial file or
 * damage the archive. The usual order is initialize, startManager, feeding, then waiting for the
 * final state. Successful trees are mostly compared with what UnzipHandler extracts from the same
 * archive, so the two extractors have to agree.
 */
#include "package_manager/extract_while_downloading/file_extract_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract/zip_builder_testutil.h"
#include "package_manager/extract_while_downloading/segment_feeder_testutil.h"
#include "package_manager/extract_while_downloading/tree_compare_testutil.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace velna::PackageDownloadManager {
namespace {

using namespace std::chrono_literals;
using velna::testing::ReadFile;
using velna::testing::TempDir;

using testing_support::RandomBytes;
using testing_support::SegmentFeeder;
using testing_support::WaitForEnd;
// The extractor must number segments exactly as the feeder does, so both use the same constant.
constexpr uint64_t kSegment = testing_support::kTestSegment;

// A package as Info-ZIP writes it to a pipe: data descriptors, and local
// extra fields longer than the central directory's. The entries in this
// order: data/big.bin lies well before the end.
std::string MakeInfoZipPackage(const TempDir& dir) {
  dir.WriteFile("src/readme.txt", std::string(5000, 'r'), 0644);
  dir.WriteFile("src/bin/tool", RandomBytes(300'000, 1), 0755);
  dir.WriteFile("src/data/big.bin", RandomBytes(700'000, 2), 0600);
  dir.WriteFile("src/data/text.txt", std::string(400'000, 't'), 0644);
  velna::testing::MakeDirs(dir.Path("src/empty"));
  std::string archive = dir.Path("package.zip");
  // The names are listed explicitly because their order matters: the 300,000 random bytes of
  // bin/tool follow data/big.bin and hardly compress, which keeps big.bin clear of the last two
  // segments.
  auto made = velna::testing::RunProgram(
      "/bin/bash", {"-c", "set -o pipefail; cd '" + dir.Path("src") +
                              "' && zip -q - readme.txt data/ data/big.bin bin/ bin/tool "
                              "empty/ data/text.txt | cat > '" +
                              archive + "'"});
  // A failure is recorded without ending the test here, since the function has to return a path.
  EXPECT_EQ(0, made.exitCode) << made.err;
  return archive;
}

// Leaves the number of workers at 0, so the extractor picks its default unless a test sets the
// field afterwards.
ExtractionParameters Params(uint64_t size, const std::string& destination) {
  return ExtractionParameters{size, destination, kSegment};
}

TEST(FileExtractManagerTest, ExtractsAsSegmentsArriveOutOfOrder) {
  TempDir dir;
  std::string archive = MakeInfoZipPackage(dir);
  velna::testing::MakeDirs(dir.Path("download"));
  std::string destination = dir.Path("out");
  SegmentFeeder feeder(archive, dir.Path("download/package.zip.rqmdownload"));
  ASSERT_GT(feeder.segmentCount(), 10u);

  FileExtractManager manager([&] { return Params(feeder.size(), destination); });
  ASSERT_TRUE(manager.initialize("https://cdn.example/package.zip", dir.Path("download"),
                                 "package.zip"));
  ASSERT_TRUE(manager.startManager());

  // The segments that hold data/big.bin, from its local header to past its
  // data, are held back.
  uint64_t heldFirst = 0;
  uint64_t heldLast = 0;
  {
    // The probe reads the complete source archive, not the partial file, and is closed at the end
    // of this block before any segment is fed.
    UnzipHandler probe;
    ASSERT_TRUE(probe.openZip(archive.c_str()));
    UZ_FileInfo info{};
    bool found = false;
    for (bool more = probe.gotoFirstFile(nullptr); more; more = probe.gotoNextFile(nullptr)) {
      ASSERT_TRUE(probe.getFileInfo(&info));
      if (std::string(info.name) == "data/big.bin") {
        found = true;
        heldFirst = info.localHeaderOffset / kSegment;
        // 30 bytes is the fixed part of a local header. The 200 allow for the name and the extra
        // field, whose local length can exceed the one in the central directory. Overestimating
        // only holds back a little more.
        heldLast = (info.localHeaderOffset + 30 + 200 + info.compressedSize) / kSegment;
      }
    }
    ASSERT_TRUE(found);
  }
  // Keeps the last two segments outside the held range: with 30 segments heldLast can be at most
  // 27, while 28 and 29 are fed first.
  ASSERT_LT(heldLast + 2, feeder.segmentCount());

  // The end of the file first, then the rest shuffled.
  std::vector<uint64_t> order;
  // Stops before the last two segments, which are fed separately. Adding 2 on the left avoids a
  // subtraction that could wrap around in unsigned arithmetic.
  for (uint64_t i = 0; i + 2 < feeder.segmentCount(); ++i) order.push_back(i);
  // The fixed seed makes a failing order repeatable.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Nothing can be listed before the end of the file and the central directory are there, so these
  // two come first and the entries become ready one by one afterwards.
  feeder.feed(feeder.segmentCount() - 1, manager);
  feeder.feed(feeder.segmentCount() - 2, manager);
  for (uint64_t index : order) {
    // Both ends of the held range are inclusive. The later loop uses the exact opposite condition,
    // so together they feed each index once.
    if (index < heldFirst || index > heldLast) feeder.feed(index, manager);
  }
  // Entries outside the held segments come out; big.bin waits.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (manager.extractedBytes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Gives the extractor time to write big.bin too early, which the check of its absence would then
  // reveal.
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(manager.extractedBytes(), 0u);
  EXPECT_EQ(FileExtractManager::kRunning, manager.state());
  EXPECT_EQ(-1, access((destination + "/data/big.bin").c_str(), F_OK));
  for (uint64_t index : order) {
    if (index >= heldFirst && index <= heldLast) feeder.feed(index, manager);
  }
  ASSERT_EQ(FileExtractManager::kDone, WaitForEnd(manager));

  // The same as extracting the finished archive.
  UnzipHandler reference;
  ASSERT_TRUE(reference.unzip(archive.c_str(), dir.Path("reference").c_str(), false,
                              UnzipHandler::kEntryMode));
  EXPECT_EQ("", testing_support::CompareTrees(dir.Path("reference"), destination));
  // The four files hold 1,405,000 bytes together. The count is of extracted bytes, so the strong
  // compression of the two text files does not lower it.
  EXPECT_GE(manager.extractedBytes(), 5000u + 300'000u + 700'000u + 400'000u);
}

TEST(FileExtractManagerTest, TheFinishedFileIsUsedOnceThePartialFileIsGone) {
  VORERaruz::testing::UtilLogRecorder log;
  // Every segment was written and the engine renamed the file before the
  // extractor looked: nothing is waited for.
  TempDir dir;
  std::string archive = MakeInfoZipPackage(dir);
  velna::testing::MakeDirs(dir.Path("download"));
  // The archive goes straight to its final name. There is no partial file and no segment is
  // reported, so the run can finish only by opening this one.
  ASSERT_EQ(0, rename(archive.c_str(), dir.Path("download/package.zip").c_str()));
  uint64_t size = ReadFile(dir.Path("download/package.zip")).size();
  FileExtractManager manager([&] { return Params(size, dir.Path("out")); });
  ASSERT_TRUE(manager.initialize("u", dir.Path("download"), "package.zip"));
  ASSERT_TRUE(manager.startManager());
  // The recorded log is added to the failure message, because the state alone does not tell why a
  // run did not finish.
  ASSERT_EQ(FileExtractManager::kDone, WaitForEnd(manager, 10s)) << log.Text();
  EXPECT_EQ(std::string(5000, 'r'), ReadFile(dir.Path("out/readme.txt")));
}

TEST(FileExtractManagerTest, ACancelledRunIsReportedAsCancelled) {
  TempDir dir;
  std::string archive = MakeInfoZipPackage(dir);
  velna::testing::MakeDirs(dir.Path("download"));
  SegmentFeeder feeder(archive, dir.Path("download/package.zip.rqmdownload"));
  FileExtractManager manager([&] { return Params(feeder.size(), dir.Path("out")); });
  ASSERT_TRUE(manager.initialize("u", dir.Path("download"), "package.zip"));
  ASSERT_TRUE(manager.startManager());
  // The end of the archive and its first entry arrive; the rest never does.
  for (uint64_t index = feeder.segmentCount() - 2; index < feeder.segmentCount(); ++index) {
    feeder.feed(index, manager);
  }
  feeder.feed(0, manager);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waiting for readme.txt shows that the run had really begun to extract when it is stopped, and
  // was not still looking for the directory.
  while (access(dir.Path("out/readme.txt").c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The remaining entries lack segments, so the run must still be waiting here.
  EXPECT_EQ(FileExtractManager::kRunning, manager.state());
  manager.closeExtractor();  // returns once the thread has ended
  EXPECT_EQ(FileExtractManager::kStopRequested, manager.state());
  // Before it ever started.
  FileExtractManager idle([&] { return Params(feeder.size(), dir.Path("out2")); });
  ASSERT_TRUE(idle.initialize("u", dir.Path("download"), "package.zip"));
  // A stop requested between initialize and startManager has to survive the start: the thread may
  // start, but the run ends in kStopRequested and the destination folder is not even created.
  idle.closeExtractor();
  EXPECT_TRUE(idle.startManager());
  idle.closeExtractor();
  EXPECT_EQ(FileExtractManager::kStopRequested, idle.state());
  EXPECT_EQ(-1, access(dir.Path("out2").c_str(), F_OK));
}

TEST(FileExtractManagerTest, RefusesUnusableParameters) {
  // Each of the three managers breaks exactly one condition and keeps the other two valid, so each
  // refusal can be traced to its own check.
  FileExtractManager noSize([] { return Params(0, "/tmp/x"); });
  EXPECT_FALSE(noSize.initialize("u", "/tmp", "a.zip"));
  FileExtractManager noDestination([] { return Params(10, ""); });
  EXPECT_FALSE(noDestination.initialize("u", "/tmp", "a.zip"));
  FileExtractManager noName([] { return Params(10, "/tmp/x"); });
  EXPECT_FALSE(noName.initialize("u", "/tmp", ""));
}

// Feeds a crafted archive completely, in reverse order, and returns the
// final state.
FileExtractManager::State ExtractCrafted(const TempDir& dir, const std::string& bytes,
                                         const std::string& destination) {
  std::string archive = dir.WriteFile("crafted.zip", bytes);
  velna::testing::MakeDirs(dir.Path("download"));
  // A test may call this twice with the same folder. Removing the partial file of the previous
  // archive keeps its bytes out of the new run.
  unlink(dir.Path("download/crafted.zip.rqmdownload").c_str());
  SegmentFeeder feeder(archive, dir.Path("download/crafted.zip.rqmdownload"));
  // The lambda refers to locals, which is sound because the manager is declared after them and
  // goes first. Its destructor also stops the thread before the function returns.
  FileExtractManager manager([&] { return Params(feeder.size(), destination); });
  EXPECT_TRUE(manager.initialize("u", dir.Path("download"), "crafted.zip"));
  EXPECT_TRUE(manager.startManager());
  feeder.feedAllBackwards(manager);
  return WaitForEnd(manager);
}

TEST(FileExtractManagerTest, ABadEntryFailsTheRun) {
  TempDir dir;
  testing::ZipBuilder corrupt;
  testing::ZipEntrySpec bad;
  bad.name = "bad.bin";
  bad.data = RandomBytes(200'000, 3);
  // The content is intact and only the declared checksum is wrong, so the failure has to come from
  // comparing the two after extraction.
  bad.crc = 1234u;
  corrupt.file("good.txt", "good").add(bad);
  EXPECT_EQ(FileExtractManager::kFailed, ExtractCrafted(dir, corrupt.build(), dir.Path("out")));
  EXPECT_EQ(-1, access(dir.Path("out/bad.bin").c_str(), F_OK));

  testing::ZipBuilder escaping;
  // Relative to inner/out the second name leads to inner/escaped.txt, one level above the
  // destination. The harmless entry stands before it, so it would be on disk if names were checked
  // only as each entry is written.
  escaping.file("ok.txt", "ok").file("../escaped.txt", "x");
  EXPECT_EQ(FileExtractManager::kFailed,
            ExtractCrafted(dir, escaping.build(), dir.Path("inner/out")));
  EXPECT_EQ(-1, access(dir.Path("inner/escaped.txt").c_str(), F_OK));
  // Names are checked before anything is written.
  EXPECT_EQ(-1, access(dir.Path("inner/out/ok.txt").c_str(), F_OK));
}

TEST(FileExtractManagerTest, CompanionsWaitForTheirFiles) {
  // The AppleDouble companion comes first in the archive; it is applied only
  // once its file is out, as whole-archive extraction would do.
  TempDir dir;
  testing::ZipBuilder builder;
  builder.file("__MACOSX/._a.txt", testing::MakeAppleDouble({{"user.velna.test", "value"}}))
      .file("a.txt", RandomBytes(150'000, 4));
  ASSERT_EQ(FileExtractManager::kDone, ExtractCrafted(dir, builder.build(), dir.Path("out")));
  UnzipHandler reference;
  // Uses the crafted.zip that ExtractCrafted left in the folder, so both trees come from the same
  // bytes.
  ASSERT_TRUE(reference.unzip(dir.Path("crafted.zip").c_str(), dir.Path("reference").c_str(),
                              false, UnzipHandler::kEntryMode));
  EXPECT_EQ("", testing_support::CompareTrees(dir.Path("reference"), dir.Path("out")));
  char value[64] = {};
  // The expected length is taken from the reference tree and not fixed at 5. On a file system
  // without user attributes both calls return -1 and the test still holds.
  ssize_t expected =
      getxattr(dir.Path("reference/a.txt").c_str(), "user.velna.test", value, sizeof value);
  ssize_t actual =
      getxattr(dir.Path("out/a.txt").c_str(), "user.velna.test", value, sizeof value);
  EXPECT_EQ(expected, actual);
}

void PutLittleEndian32(std::string& bytes, size_t at, uint32_t value) {
  // Lowest byte first, as ZIP stores its numbers: 0x12345678 becomes 78 56 34 12. The four bytes
  // from `at` on must already exist, since the string is not extended.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(FileExtractManagerTest, DamagedArchiveEndsFailedWithItsReason) {
  testing::ZipBuilder zip;
  zip.file("a.txt", RandomBytes(150'000, 3)).file("b.txt", std::string(90'000, 'b'));
  const std::string good = zip.build();
  // Known only once build() has laid out the entries, hence read after it.
  const uint64_t centralOffset = zip.centralDirOffset();
  // The bytes come from a function, so each pass of the loops below starts from a fresh copy of
  // the good archive.
  struct Damage {
    const char* name;
    std::function<std::string()> bytes;
  };
  // The first two cases damage the archive as a whole: random bytes of the right length, and a
  // file that ends halfway although the manager is told the full size. The other two keep the
  // archive intact except for a single offset field.
  const Damage damages[] = {
      {"not a ZIP", [&] { return RandomBytes(good.size(), 9); }},
      {"truncated", [&] { return good.substr(0, good.size() / 2); }},
      {"end record past the end",
       [&] {
         std::string bytes = good;
         // Without a comment the end record is the last 22 bytes, and its field at 16 is the start
         // of the central directory. The new value points 999 bytes past the end of the file.
         PutLittleEndian32(bytes, bytes.size() - 22 + 16,
                           static_cast<uint32_t>(good.size() + 999));
         return bytes;
       }},
      {"header offset past the end",
       [&] {
         std::string bytes = good;
         // Field 42 of a central directory header is the offset of the local header. As this is
         // the first header, it is a.txt that now seems to start 5000 bytes past the end.
         PutLittleEndian32(bytes, centralOffset + 42,
                           static_cast<uint32_t>(good.size() + 5000));
         return bytes;
       }},
  };
  for (const Damage& damage : damages) {
    // Damage must be recognised in both ways of reaching the end: with a partial file whose
    // segments have all been reported, and with a finished file and no reports.
    for (bool finished : {false, true}) {
      SCOPED_TRACE(std::string(damage.name) +
                   (finished ? ", finished file" : ", all segments"));
      TempDir dir;
      velna::testing::MakeDirs(dir.Path("download"));
      dir.WriteFile(finished ? "download/package.zip" : "download/package.zip.rqmdownload",
                    damage.bytes());
      FileExtractManager manager([&] { return Params(good.size(), dir.Path("out")); });
      ASSERT_TRUE(manager.initialize("https://cdn.example/package.zip", dir.Path("download"),
                                     "package.zip"));
      ASSERT_TRUE(manager.startManager());
      if (!finished) {
        // The index of the last byte's segment is the last one to report. Using size - 1 avoids an
        // extra segment when the size is an exact multiple.
        for (uint64_t i = 0; i <= (good.size() - 1) / kSegment; ++i) manager.addSegmentInfo(i);
      }
      EXPECT_EQ(FileExtractManager::kFailed, WaitForEnd(manager, 30s));
      // failureReason() returns text only in state kFailed, so this also depends on the reason
      // being set before the state changes.
      EXPECT_NE(manager.failureReason(), "");
      manager.closeExtractor();
      EXPECT_EQ(FileExtractManager::kFailed, manager.state());
    }
  }
}

TEST(FileExtractManagerTest, SegmentsNeverReportedAreFoundOnceTheFileIsFinished) {
  // A resumed download reports only the segments of its own run; the
  // earlier ones are on disk all the same.
  TempDir dir;
  std::string archive = MakeInfoZipPackage(dir);
  velna::testing::MakeDirs(dir.Path("download"));
  const std::string partial = dir.Path("download/package.zip.rqmdownload");
  SegmentFeeder feeder(archive, partial);
  FileExtractManager manager([&] { return Params(feeder.size(), dir.Path("out")); });
  ASSERT_TRUE(manager.initialize("https://cdn.example/package.zip", dir.Path("download"),
                                 "package.zip"));
  ASSERT_TRUE(manager.startManager());
  // Only the later half is reported; the earlier half "came from an earlier
  // run".
  for (uint64_t i = feeder.segmentCount() / 2; i < feeder.segmentCount(); ++i) {
    feeder.feed(i, manager);
  }
  // Writes the earlier half directly into the partial file at its proper offsets, without calling
  // the manager, so the bytes are there but unreported.
  for (uint64_t i = 0; i < feeder.segmentCount() / 2; ++i) {
    std::string data = ReadFile(archive).substr(i * kSegment, kSegment);
    int fd = ::open(partial.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()),
              ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(i * kSegment)));
    ::close(fd);
  }
  // Although every byte is on disk by now, the run has to keep waiting, because in a partial file
  // only reported segments count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(FileExtractManager::kRunning, manager.state());
  // The rename is the only sign that the file is complete; no further report follows it.
  ASSERT_EQ(0, ::rename(partial.c_str(), dir.Path("download/package.zip").c_str()));
  EXPECT_EQ(FileExtractManager::kDone, WaitForEnd(manager, 60s));
  UnzipHandler reference;
  ASSERT_TRUE(reference.unzip(archive.c_str(), dir.Path("reference").c_str(), false,
                              UnzipHandler::kEntryMode));
  EXPECT_EQ("", testing_support::CompareTrees(dir.Path("reference"), dir.Path("out")));
}

TEST(FileExtractManagerTest, EntriesOfOneNameLeaveTheLastWhole) {
  testing::ZipBuilder zip;
  // Each later version is 1000 bytes shorter and has its own seed. If an older entry were written
  // over or after a newer one, wrong content or a longer file would remain.
  for (unsigned version = 1; version <= 4; ++version) {
    zip.file("dup/same.bin", RandomBytes(1'500'000 - version * 1000, 40 + version));
  }
  zip.file("dup/other.bin", RandomBytes(150'000, 50));
  // Several attempts, because the order in which workers finish varies from run to run.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    TempDir dir;
    const std::string archive = zip.writeTo(dir.Path("package.zip"));
    velna::testing::MakeDirs(dir.Path("download"));
    SegmentFeeder feeder(archive, dir.Path("download/package.zip.rqmdownload"));
    FileExtractManager manager([&] {
      ExtractionParameters parameters = Params(feeder.size(), dir.Path("out"));
      // With four workers all four versions could be in hand at once, which is the case that might
      // let an older one finish last.
      parameters.workers = 4;
      return parameters;
    });
    ASSERT_TRUE(manager.initialize("https://cdn.example/package.zip", dir.Path("download"),
                                   "package.zip"));
    ASSERT_TRUE(manager.startManager());
    feeder.feedAllBackwards(manager);
    ASSERT_EQ(FileExtractManager::kDone, WaitForEnd(manager));
    // The last version has 1,500,000 - 4 x 1000 = 1,496,000 bytes and seed 44. EXPECT_TRUE on the
    // comparison keeps the binary content out of a failure message.
    EXPECT_TRUE(ReadFile(dir.Path("out/dup/same.bin")) == RandomBytes(1'496'000, 44))
        << "torn or older entry";
    EXPECT_TRUE(ReadFile(dir.Path("out/dup/other.bin")) == RandomBytes(150'000, 50));
  }
}

}  // namespace
}  // namespace velna::PackageDownloadManager
