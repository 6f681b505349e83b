// Download plans and limits: offsets and sizes past 4 GiB, the tail-first
// order, the ceiling of a gzip single stream's inflated size.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/dle_api.h"
#include "download_engine/engine/download_testutil.h"
#include "download_engine/engine/file_download_manager.h"
#include "download_engine/files/dle_file_handle.h"
#include "download_engine/files/file_utils.h"
#include "download_engine/files/rqmd_file_manager.h"
#include "foundation/base/scoped_fd.h"
#include "testing/http/gzip.h"
#include "testing/http/test_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using dle_test::Attach;
using dle_test::Exists;
using dle_test::FastTiming;
using dle_test::MakeBody;
using dle_test::ReadFile;
using dle_test::Recorder;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TempDir;
using velna::testing::TestHttpServer;

// Segment size that Input sets. The byte offsets the tests expect are counted in steps of it.
constexpr uint64_t kSegment = 65536;
// Offsets from 4 GiB on do not fit in 32 bits: 5 * kGiB cut to 32 bits would become 1 GiB.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Every test gets a fresh fixture, so a target file left by one test cannot pass for the output of
// another.
class PlanAndLimitsTest : public ::testing::Test {
 protected:
  // The tests foresee exact offsets and, with one thread, the exact order of the requests, so
  // segment size and thread count are fixed here. A test changes further preferences on the
  // returned struct before it calls init.
  DLEInputStruct Input(const std::string& path, int threads) {
    DLEInputStruct input;
    input.serverfullpath = server_.Url(path);
    input.targetFolder = dir_.Path("out");
    input.targetFileName = "file.bin";
    input.preferences.segmentSize = kSegment;
    input.preferences.threadCount = static_cast<uint64_t>(threads);
    input.allowAdaptiveDecisions = 0;
    return input;
  }
  std::string Target() const { return dir_.Path("out/file.bin"); }

  // First bytes of the segment GETs of `path`, in arrival order (the
  // two-byte probe left out).
  std::vector<uint64_t> SegmentStarts(const std::string& path) const {
    std::vector<uint64_t> starts;
    for (const HttpRequestRecord& request : server_.Requests()) {
      if (request.path != path || !dle_test::IsSegmentRequest(request)) continue;
      // Skips the six characters of "bytes="; stoull then stops at the dash, so
      // "bytes=65536-131071" gives 65536.
      starts.push_back(std::stoull(request.Header("Range").substr(6)));
    }
    return starts;
  }

  // Members are destroyed in reverse order: the server is gone before the folder that holds a file
  // it may be serving.
  ScopedNoProxyEnvironment noProxy_;
  TempDir dir_;
  TestHttpServer server_;
};

TEST_F(PlanAndLimitsTest, PartOfASparseFileBeyondFourGibibytes) {
  // A 6 GiB file that holds data only around 5 GiB.
  const std::string source = dir_.Path("sparse.bin");
  // The data straddles the 5 GiB mark, with its first 1000 bytes below it. An offset cut to 32
  // bits would land near 1 GiB, in the hole, and fetch zeros instead of the data.
  const uint64_t dataAt = 5 * kGiB - 1000;
  const std::string data = MakeBody(4 * kSegment, 12);
  {
    velna::ScopedFd fd(::open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // Extends the file without writing to it, so the 6 GiB read as zeros except where the pwrite
    // below puts data.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(6 * kGiB)), 0);
    ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(dataAt)),
              static_cast<ssize_t>(data.size()));
  }
  HttpResponse answer;
  answer.bodyFile = source;
  answer.etag = "\"big\"";
  server_.SetRoute("/big", answer);
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  DLEInputStruct input = Input("/big", 2);
  // The part starts off any segment boundary of the file, and its length of 196613 bytes makes
  // three full segments and one of 5 bytes. Together with the 77 bytes skipped it stays inside the
  // 262144 bytes of data.
  input.preferences.filePartStart = dataAt + 77;
  input.preferences.filePartLength = 3 * kSegment + 5;
  ASSERT_EQ(handle.init(input), 0);
  uint64_t size = 0;
  uint8_t segmentable = 0;
  ASSERT_EQ(handle.getRemoteFileInfo(size, segmentable), 0);
  // The size reported is that of the whole remote file, not of the part asked for.
  EXPECT_EQ(size, 6 * kGiB);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  // The part lands at offset 0 of the target. Comparing inside EXPECT_TRUE keeps some 190 KiB of
  // binary data out of a failure message.
  EXPECT_TRUE(ReadFile(Target()) == data.substr(77, 3 * kSegment + 5));
  std::vector<uint64_t> starts = SegmentStarts("/big");
  // Two threads fetch at once, so the order of arrival is not fixed; sorting leaves the offsets to
  // compare, and a segment fetched twice would still show.
  std::sort(starts.begin(), starts.end());
  // Segments are counted from the start of the part, not from byte 0 of the file.
  EXPECT_EQ(starts,
            (std::vector<uint64_t>{dataAt + 77, dataAt + 77 + kSegment,
                                   dataAt + 77 + 2 * kSegment, dataAt + 77 + 3 * kSegment}));
}

// Uses the file classes directly, with no download: first the output file, then the resume
// records.
TEST_F(PlanAndLimitsTest, SparseOutputAndRecordsBeyondFourGibibytes) {
  const std::string path = dir_.Path("output.bin");
  int64_t code = 0;
  ASSERT_TRUE(createLocalFile(path, code));
  ASSERT_TRUE(setFileLength(path, code, 6 * kGiB));
  DLEFileHandle output;
  ASSERT_TRUE(output.open(path));
  const std::string bytes = MakeBody(1000, 13);
  // Past 32 bits and not aligned to anything.
  const uint64_t offset = 5 * kGiB + 3;
  ASSERT_TRUE(output.writeAt(offset, bytes.data(), bytes.size()));
  std::string back(bytes.size(), '\0');
  ASSERT_TRUE(output.readAt(offset, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(output.syncData());
  ASSERT_TRUE(output.close());

  // A progress record holds a count past 32 bits.
  const std::string resume = dir_.Path("output.bin.rqmd");
  ASSERT_TRUE(createLocalFile(resume, code));
  RQMDFileManager records;
  ASSERT_TRUE(records.init(resume));
  ASSERT_TRUE(records.writeRQMDMetaInfoString());
  // 5368709137, a count that a 32-bit field could not hold.
  ASSERT_TRUE(records.writeProgress(3, 5 * kGiB + 17));
  uint64_t value = 0;
  ASSERT_TRUE(records.readProgress(3, value, 8 * kGiB));
  EXPECT_EQ(value, 5 * kGiB + 17);
}

TEST_F(PlanAndLimitsTest, TailFirstFetchesTheLastSegmentsFirst) {
  // Twelve full segments and a partial one; one thread takes the queue in
  // its order.
  const std::string body = MakeBody(12 * kSegment + 10, 14);
  HttpResponse answer;
  answer.body = body;
  answer.etag = "\"t\"";
  server_.SetRoute("/t", answer);
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  // With a second thread the arrival order at the server would no longer show the order of the
  // queue.
  DLEInputStruct input = Input("/t", 1);
  input.preferences.tailFirst = 1;
  ASSERT_EQ(handle.init(input), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  const std::vector<uint64_t> starts = SegmentStarts("/t");
  // Twelve full segments and the 10-byte one, none of them fetched twice.
  ASSERT_EQ(starts.size(), 13u);
  // The partial segment and the last five full ones, then the rest in order.
  const std::set<uint64_t> tail(starts.begin(), starts.begin() + 6);
  std::set<uint64_t> expectedTail;
  // Segments 7 to 12 start at 458752 to 786432; number 12 is the partial one.
  for (uint64_t i = 7; i <= 12; ++i) expectedTail.insert(i * kSegment);
  EXPECT_EQ(tail, expectedTail);
  // A vector this time: segments 0 to 6 must arrive in ascending order.
  std::vector<uint64_t> rest(starts.begin() + 6, starts.end());
  std::vector<uint64_t> expectedRest;
  for (uint64_t i = 0; i < 7; ++i) expectedRest.push_back(i * kSegment);
  EXPECT_EQ(rest, expectedRest);
}

TEST_F(PlanAndLimitsTest, GzipSingleStreamIsInflatedUpToItsCeiling) {
  // A small answer that inflates a thousandfold.
  const std::string text(2 * 1024 * 1024, 'v');
  HttpResponse answer;
  answer.body = velna::testing::GzipText(text);
  answer.headers.push_back({"Content-Encoding", "gzip"});
  server_.SetRoute("/z", answer);
  struct Case {
    const char* name;
    uint64_t ceiling;
    bool inflated;
  };
  // The limit is inclusive: 2097152 bytes of text pass a ceiling of 2097152 and fail one of
  // 2097151.
  for (const Case& c : {Case{"at the ceiling", text.size(), true},
                        Case{"past the ceiling", text.size() - 1, false}}) {
    SCOPED_TRACE(c.name);
    EngineTiming timing = FastTiming();
    timing.gunzipOutputLimit = c.ceiling;
    Recorder recorder;
    DLEFileDownloader handle(timing);
    Attach(handle, recorder);
    DLEInputStruct input = Input("/z", 1);
    input.preferences.singleStream = 1;
    ASSERT_EQ(handle.init(input), 0);
    ASSERT_EQ(handle.start(), 0);
    if (c.inflated) {
      ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
      EXPECT_TRUE(ReadFile(Target()) == text);
      // The next case checks that no target exists, so the file of this one has to go first.
      ASSERT_EQ(::unlink(Target().c_str()), 0);
    } else {
      // The failure is awaited through the manager's state; the deadline turns a download that
      // never fails into a test failure instead of a hang.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (handle.manager().state() != kDlCompletionFailed) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Neither a finished target nor the partly inflated file may remain after the failure.
      EXPECT_FALSE(Exists(Target()));
      EXPECT_FALSE(Exists(Target() + ".rqmdownload.inflate"));
      ASSERT_EQ(handle.stop(), 0);
      // The compressed bytes are still there, unchanged: it was the inflating that failed, not the
      // transfer.
      EXPECT_TRUE(ReadFile(Target() + ".rqmdownload") == answer.body);
    }
  }
}

}  // namespace
