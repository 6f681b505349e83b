// Several entries ready at once: written side by side by the workers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract/zip_builder_testutil.h"
#include "package_manager/extract_while_downloading/file_extract_manager.h"
#include "package_manager/extract_while_downloading/segment_feeder_testutil.h"
#include "package_manager/extract_while_downloading/tree_compare_testutil.h"
#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager {
namespace {

using namespace std::chrono_literals;
using testing_support::kTestSegment;
using testing_support::RandomBytes;
using testing_support::SegmentFeeder;
using testing_support::WaitForEnd;
using velna::testing::ReadFile;
using velna::testing::TempDir;

// Names of the plain files directly in `folder`.
std::set<std::string> FilesIn(const std::string& folder) {
  // A sorted set makes two listings comparable whatever order the folder returns its names in.
  std::set<std::string> names;
  for (const std::string& name : velna::testing::FolderEntries(folder)) names.insert(name);
  return names;
}

// The parameter is the number of workers. The same expectations hold for one worker, which writes
// entries one after another, and for several.
class ParallelExtractionTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // Writes `archive` into the partial file, starts a manager with the
  // test's number of workers and returns it; nothing is fed yet.
  std::unique_ptr<FileExtractManager> Start(const std::string& archive,
                                            const std::string& destination) {
    velna::testing::MakeDirs(dir_.Path("download"));
    std::string path = dir_.WriteFile("package.zip", archive);
    feeder_ =
        std::make_unique<SegmentFeeder>(path, dir_.Path("download/package.zip.rqmdownload"));
    // Size and worker count are copied into locals so that the lambda can capture by value: the
    // manager outlives this function, and its parameter source must not refer to anything in it.
    const uint64_t size = archive.size();
    const unsigned workers = GetParam();
    auto manager = std::make_unique<FileExtractManager>([=] {
      ExtractionParameters parameters{size, destination, kTestSegment};
      parameters.workers = workers;
      return parameters;
    });
    // EXPECT_TRUE and not ASSERT_TRUE, because a function that returns a value cannot use the
    // fatal form.
    EXPECT_TRUE(manager->initialize("u", dir_.Path("download"), "package.zip"));
    EXPECT_TRUE(manager->startManager());
    return manager;
  }

  // Declared before feeder_, so the folder is removed only after the feeder that works in it is
  // gone.
  TempDir dir_;
  std::unique_ptr<SegmentFeeder> feeder_;
};

TEST_P(ParallelExtractionTest, EveryReadyEntryIsWrittenAsUnzipHandlerWould) {
  testing::ZipBuilder builder;
  // Counts the data of regular files only. The link, the folders and the AppleDouble companion are
  // left out, as extractedBytes() is expected to leave them out.
  uint64_t fileBytes = 0;
  auto addFile = [&](const std::string& name, const std::string& data, uint32_t mode) {
    builder.file(name, data, mode);
    fileBytes += data.size();
  };
  // A link to a file that comes later, a companion before its file, folders
  // whose modes only fit once their contents are in.
  builder.link("tools/current", "../bin/run").folder("locked/", 0555).folder("private/", 0700);
  // This companion belongs to the entry that the loop makes for i = 0, which has 0 x 9000 bytes.
  // It therefore also covers attributes set on an empty file.
  builder.file("__MACOSX/data/d0/._f00.bin",
               testing::MakeAppleDouble({{"user.velna.origin", "parallel"}}));
  // The folder's mode 0555 forbids creating files in it for an ordinary user, so inside.txt can
  // only be written if that mode is applied afterwards.
  addFile("locked/inside.txt", std::string(1000, 'l'), 0644);
  addFile("private/key", RandomBytes(5000, 1), 0600);
  // The differing divisors mix content, compression, descriptor and mode. For i = 15 the result is
  // data/d3/f15.bin: 135,000 equal letters, stored, with a data descriptor and mode 0644. For i =
  // 5 it is 39,595 random bytes, also stored with a descriptor, but executable.
  for (int i = 0; i < 40; ++i) {
    testing::ZipEntrySpec entry;
    entry.name = "data/d" + std::to_string(i % 4) + "/f" + (i < 10 ? "0" : "") +
                 std::to_string(i) + ".bin";
    entry.data = i % 3 == 0 ? std::string(static_cast<size_t>(i) * 9000, 't')
                            : RandomBytes(static_cast<size_t>(i) * 7919, 100 + i);
    entry.deflate = i % 2 == 0;
    entry.dataDescriptor = i % 5 == 0;
    entry.mode = i % 4 == 1 ? 0100755 : 0100644;
    fileBytes += entry.data.size();
    builder.add(entry);
  }
  addFile("bin/run", "#!/bin/sh\necho run\n", 04755);  // the setuid bit is dropped
  const std::string archive = builder.build();

  const std::string out = dir_.Path("out");
  auto manager = Start(archive, out);
  feeder_->feedAllBackwards(*manager);
  ASSERT_EQ(FileExtractManager::kDone, WaitForEnd(*manager));
  // Equality, not a lower bound, also catches bytes counted twice when several workers report
  // progress at the same time.
  EXPECT_EQ(fileBytes, manager->extractedBytes());

  UnzipHandler reference;
  ASSERT_TRUE(reference.unzip(dir_.Path("package.zip").c_str(), dir_.Path("reference").c_str(),
                              false, UnzipHandler::kEntryMode));
  EXPECT_EQ("", testing_support::CompareTrees(dir_.Path("reference"), out));
  struct stat st {};
  // stat follows links, so success shows that ../bin/run resolves from inside tools.
  ASSERT_EQ(0, stat((out + "/tools/current").c_str(), &st));  // resolves to bin/run
  // The mask keeps the setuid bit visible, so a file left at 04755 would fail here.
  EXPECT_EQ(0755u, st.st_mode & 07777);
}

TEST_P(ParallelExtractionTest, AStopWhileEntriesAreWrittenLeavesNoPartialFile) {
  // Twelve large entries become ready together when the end of the archive
  // arrives last; the two after them never arrive, so the run cannot end by
  // itself.
  testing::ZipBuilder builder;
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i) {
    testing::ZipEntrySpec entry;
    entry.name = "big/" + std::to_string(i) + ".bin";
    // Each file is filled with its own letter, so a mix-up between workers shows as well as a
    // short file. Stored without compression, the twelve take 12 MiB of the archive, which leaves
    // time for the stop to arrive in the middle.
    entry.data = std::string(1u << 20, static_cast<char>('a' + i));
    entry.deflate = false;
    contents.push_back(entry.data);
    builder.add(entry);
  }
  builder.file("late/1.bin", RandomBytes(300'000, 1))
      .file("late/2.bin", RandomBytes(300'000, 2));
  const std::string archive = builder.build();
  // Offset 12 is the local header of late/1.bin, directly behind the data of big/11.bin. Feeding
  // up to and including its segment therefore completes all twelve large entries.
  const uint64_t readyEnd = SegmentFeeder::SegmentOf(builder.localOffsets()[12]);
  // The extractor starts once the directory and the last two segments are in.
  const uint64_t tail = std::min(SegmentFeeder::SegmentOf(builder.centralDirOffset()),
                                 SegmentFeeder::SegmentOf(archive.size() - 1) - 1);
  // Keeps at least two segments back between the two fed ranges: with readyEnd 100 the tail starts
  // at 103 or later, and 101 and 102 stay out.
  ASSERT_GT(tail, readyEnd + 2);

  const std::string out = dir_.Path("out");
  auto manager = Start(archive, out);
  for (uint64_t index = 0; index <= readyEnd; ++index) feeder_->feed(index, *manager);
  // The comparison comes before the decrement, so the body runs from the last segment down to tail
  // itself.
  for (uint64_t index = feeder_->segmentCount(); index-- > tail;) {
    feeder_->feed(index, *manager);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The short sleep lets the stop follow closely on the first written bytes, while other entries
  // are still open or queued.
  while (manager->extractedBytes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(manager->extractedBytes(), 0u);
  manager->closeExtractor();  // returns once the thread and its workers have ended
  EXPECT_EQ(FileExtractManager::kStopRequested, manager->state());

  // Only whole files are left, and nothing is written any more.
  const uint64_t bytes = manager->extractedBytes();
  const std::set<std::string> names = FilesIn(out + "/big");
  // Which entries made it depends on timing, so no particular set is expected; each one that
  // exists must be complete.
  for (const std::string& name : names) {
    const int i = std::stoi(name);
    ASSERT_TRUE(i >= 0 && i < 12) << name;
    EXPECT_EQ(contents[static_cast<size_t>(i)], ReadFile(out + "/big/" + name)) << name;
  }
  EXPECT_EQ(-1, access((out + "/late").c_str(), F_OK));
  // The pause gives a worker that had wrongly survived closeExtractor time to show itself by more
  // bytes or another file.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bytes, manager->extractedBytes());
  EXPECT_EQ(names, FilesIn(out + "/big"));
}

TEST_P(ParallelExtractionTest, ACorruptEntryAmongManyFailsTheRunWithoutAPartialFile) {
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    // A fresh folder for each pass, so that files of the stored pass cannot be taken for results
    // of the deflated one.
    TempDir run;
    testing::ZipBuilder builder;
    std::vector<std::string> contents;
    for (int i = 0; i < 30; ++i) {
      testing::ZipEntrySpec entry;
      entry.name = "f/" + std::to_string(i) + ".bin";
      entry.data = RandomBytes(120'000, 200 + i);
      entry.deflate = deflate;
      // Only the declared checksum is wrong. A CRC can be judged only after all the data has been
      // read, so the extractor may have written much of the file by then and has to remove it.
      if (i == 17) entry.crc = 0x12345678u;
      contents.push_back(entry.data);
      builder.add(entry);
    }
    velna::testing::MakeDirs(run.Path("download"));
    std::string path = run.WriteFile("package.zip", builder.build());
    SegmentFeeder feeder(path, run.Path("download/package.zip.rqmdownload"));
    const uint64_t size = feeder.size();
    const std::string out = run.Path("out");
    const unsigned workers = GetParam();
    FileExtractManager manager([=] {
      ExtractionParameters parameters{size, out, kTestSegment};
      parameters.workers = workers;
      return parameters;
    });
    ASSERT_TRUE(manager.initialize("u", run.Path("download"), "package.zip"));
    ASSERT_TRUE(manager.startManager());
    feeder.feedAllBackwards(manager);
    ASSERT_EQ(FileExtractManager::kFailed, WaitForEnd(manager));
    // Closing a run that has already failed must not turn its state into kStopRequested.
    manager.closeExtractor();
    EXPECT_EQ(FileExtractManager::kFailed, manager.state());

    EXPECT_EQ(-1, access((out + "/f/17.bin").c_str(), F_OK));
    // The other entries may or may not have been written before the failure stopped the run, so
    // only those found are compared.
    for (const std::string& name : FilesIn(out + "/f")) {
      EXPECT_EQ(contents[static_cast<size_t>(std::stoi(name))], ReadFile(out + "/f/" + name))
          << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelExtractionTest, ::testing::Values(1u, 4u));

}  // namespace
}  // namespace velna::PackageDownloadManager
