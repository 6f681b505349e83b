/*
 * Tests the downloader in two ways: with a test server, where one case runs a whole download, and
 * by calling `execute` directly with payloads like those the engine sends. The server cases follow
 * the order the class needs, from initialize through performPreDownloadSteps and start to
 * closeDownloader, and check the state, the recorded error and the requests that reached the
 * server. The direct calls need no initialize, because state, byte count and error follow from the
 * payloads.
 */
#include "package_manager/engine_client/file_downloader.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "package_manager/pdm_testutil.h"
#include "package_manager/validation/md5_validator.h"

namespace {

using velna::PackageDownloadManager::FileDownloader;
using velna::PackageDownloadManager::MD5Validator;
using velna::PackageDownloadManager::ValidatorBase;

class FileDownloaderTest : public ::testing::Test, public pdm_test::PdmServerTest {};

TEST_F(FileDownloaderTest, OneLibraryReferenceSharedByAllDownloaders) {
  // The reference count belongs to the whole process, so later counts are compared with this value
  // and not with zero.
  const int before = FileDownloader::LibraryReferenceCount();
  {
    // This object takes no share, so its destructor must not give one back; otherwise the count
    // would fall below `before`.
    FileDownloader neverInitialized;
  }
  EXPECT_EQ(FileDownloader::LibraryReferenceCount(), before);
  auto first = std::make_unique<FileDownloader>();
  auto second = std::make_unique<FileDownloader>();
  ASSERT_TRUE(first->initialize(Url("/a"), dir.path(), "a", ""));
  ASSERT_TRUE(first->initialize(Url("/a"), dir.path(), "a", ""));  // no second share
  ASSERT_TRUE(second->initialize(Url("/b"), dir.path(), "b", ""));
  EXPECT_EQ(FileDownloader::LibraryReferenceCount(), before + 2);
  // Destroying a downloader returns one share, even though this one was initialized twice.
  first.reset();
  EXPECT_EQ(FileDownloader::LibraryReferenceCount(), before + 1);
  second.reset();
  EXPECT_EQ(FileDownloader::LibraryReferenceCount(), before);
}

TEST_F(FileDownloaderTest, SingleStreamAsksForNoSizeAndCompletes) {
  const std::string body = pdm_test::MakeBody(100000);
  server.SetRoute("/f", FileAnswer(body));
  FileDownloader downloader(pdm_test::FastOptions().engineTiming);
  DLEPrefStruct preferences;
  // Single stream makes performPreDownloadSteps leave out the HEAD request, so kReady is reached
  // with the total size still unknown.
  preferences.singleStream = 1;
  downloader.setDownloadPreferences(preferences);
  ASSERT_TRUE(downloader.initialize(Url("/f"), dir.path(), "f", ""));
  EXPECT_FALSE(downloader.isDownloaderInitialized());
  ASSERT_TRUE(downloader.performPreDownloadSteps());
  EXPECT_TRUE(downloader.isDownloaderInitialized());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kReady);
  EXPECT_EQ(Count("/f", "HEAD"), 0);
  EXPECT_EQ(downloader.getProgressPercentage(), 0.0f);
  ASSERT_TRUE(downloader.start());
  // The transfer runs on the engine's threads, so the test polls: 6000 rounds of 5 ms allow at
  // least 30 seconds before the assertion below fails.
  for (int i = 0; i < 6000 && downloader.getCurrentState() != FileDownloader::kComplete; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(downloader.getCurrentState(), FileDownloader::kComplete);
  EXPECT_EQ(downloader.getProgressPercentage(), 0.0f);  // size never learnt
  // The percentage is computed on each call, so a size set after completion still counts: 100000
  // bytes done x 100 / 100000 = 100.
  downloader.setTotalSize(body.size());
  EXPECT_EQ(downloader.getProgressPercentage(), 100.0f);
  EXPECT_EQ(velna::testing::ReadFile(dir.Path("f")), body);
  EXPECT_TRUE(downloader.closeDownloader());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kNew);
  // The first close destroyed the engine download, so a second close, start, pause and resume have
  // nothing to act on and return false.
  EXPECT_FALSE(downloader.closeDownloader());
  EXPECT_FALSE(downloader.start());
  EXPECT_FALSE(downloader.pause());
  EXPECT_FALSE(downloader.resume());
}

TEST_F(FileDownloaderTest, CallbacksMoveTheState) {
  FileDownloader downloader;
  // Pointer and size are checked separately: a null pointer with a non-zero size, then a valid
  // pointer with size 0, both give -7.
  EXPECT_EQ(downloader.execute(IDleIntercept::kProgress, nullptr, 4), -7);
  DLEProgressStruct progress;
  EXPECT_EQ(downloader.execute(IDleIntercept::kProgress, &progress, 0), -7);
  progress.bytesDone = 77;
  progress.state = kDleStateRunning;
  EXPECT_EQ(downloader.execute(IDleIntercept::kProgress, &progress, sizeof progress), 0);
  EXPECT_EQ(downloader.getBytesDone(), 77u);
  // A running report changes the byte count but not the state, which is still that of a new
  // object.
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kNew);

  DLEErrorStruct error;
  error.errorCode = -40;
  error.extendedCode = 503;
  error.resumable = 1;
  EXPECT_EQ(downloader.execute(IDleIntercept::kError, &error, sizeof error), 0);
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kRetryableError);
  EXPECT_TRUE(downloader.isErrorResumable());
  EXPECT_EQ(downloader.getErrorType(), -40);
  EXPECT_EQ(downloader.getExtendedErrorCode(), 503u);
  // An error after which the engine has ended the download cannot be
  // resumed, whatever its flag says.
  error.errorCode = -60;
  // `resumable` is still 1 from the error above, so the fatal action alone has to produce
  // kFatalError and clear the flag.
  error.action = kDleActionFatal;
  EXPECT_EQ(downloader.execute(IDleIntercept::kError, &error, sizeof error), 0);
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kFatalError);
  EXPECT_FALSE(downloader.isErrorResumable());

  // Unlike a running report, a complete one does move the state, here even out of kFatalError.
  progress.state = kDleStateComplete;
  EXPECT_EQ(downloader.execute(IDleIntercept::kProgress, &progress, sizeof progress), 0);
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kComplete);
}

// An address or name the engine refuses is the engine's invalid-parameter
// error, which a corrected input can get past: -10, resumable, and no request.
TEST_F(FileDownloaderTest, InputTheEngineRefusesIsRecordedAsItsResumableError) {
  struct Case {
    const char* what;
    std::string url;
    const char* name;
  } cases[] = {
      {"empty address", "", "x"},
      {"no file name in the address", Url("/dir/"), ""},
      {"no host in the address", "http://", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileDownloader downloader(pdm_test::FastOptions().engineTiming);
    // initialize only stores the input and succeeds even for an empty address; the refusal comes
    // from performPreDownloadSteps.
    ASSERT_TRUE(downloader.initialize(c.url, dir.path(), c.name, ""));
    EXPECT_FALSE(downloader.performPreDownloadSteps());
    EXPECT_FALSE(downloader.isDownloaderInitialized());
    EXPECT_EQ(downloader.getErrorType(), -10);
    EXPECT_EQ(downloader.getExtendedErrorCode(), 0u);
    EXPECT_TRUE(downloader.isErrorResumable());
  }
  EXPECT_EQ(server.RequestCount(), 0);
}

TEST_F(FileDownloaderTest, ValidatorChecksSegmentsAndSetsTheSegmentSize) {
  const std::string body = pdm_test::MakeBody(3 * pdm_test::kSegment);
  const std::string path = dir.WriteFile("v.xml", pdm_test::ValidationXml(dir, body));
  // Declared before the downloader, which does not own it, so that it is destroyed after the
  // downloader.
  MD5Validator validator;
  ASSERT_TRUE(validator.initialize(path));
  FileDownloader downloader;
  EXPECT_EQ(downloader.setValidator(&validator), nullptr);
  EXPECT_EQ(downloader.preferences().segmentSize, pdm_test::kSegment);
  // Null has two meanings here: the first call had no previous validator, this one changes
  // nothing.
  EXPECT_EQ(downloader.setValidator(&validator), nullptr);  // already set
  DLEPrefStruct preferences;
  // Preferences handed over later must not undo the segment size that came from the validator.
  downloader.setDownloadPreferences(preferences);
  EXPECT_EQ(downloader.preferences().segmentSize, pdm_test::kSegment);

  std::string segment = body.substr(pdm_test::kSegment, pdm_test::kSegment);
  DLESegmentInfo info;
  info.index = 1;
  info.size = segment.size();
  info.bytes = reinterpret_cast<uint8_t*>(segment.data());
  EXPECT_EQ(downloader.execute(IDleIntercept::kSegmentReceived, &info, sizeof info), 0);
  // `info.bytes` points into `segment`, so flipping one bit here changes what the next call
  // checks.
  segment[10] ^= 1;
  EXPECT_EQ(downloader.execute(IDleIntercept::kSegmentReceived, &info, sizeof info), -5);
  segment[10] ^= 1;
  // The bytes are intact again, so this refusal comes from the index alone: segment 1's data does
  // not match segment 0.
  info.index = 0;
  EXPECT_EQ(downloader.execute(IDleIntercept::kSegmentReceived, &info, sizeof info), -5);
  // The low 32 bits are 1, the correct index for these bytes. Cut to 32 bits it would pass, so -5
  // shows that the full index is checked.
  info.index = 1ull << 32 | 1;
  EXPECT_EQ(downloader.execute(IDleIntercept::kSegmentReceived, &info, sizeof info), -5);
  EXPECT_EQ(downloader.setValidator(nullptr), &validator);
  // The index refused a moment ago is accepted once no validator is set.
  EXPECT_EQ(downloader.execute(IDleIntercept::kSegmentReceived, &info, sizeof info), 0);
}

}  // namespace
