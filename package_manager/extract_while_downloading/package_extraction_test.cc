/*
 * Runs whole package downloads against a test server and checks the folder they extract. The
 * fixture builds one archive, unpacks it with UnzipHandler as the reference tree, and serves it
 * with validation data made from the same bytes. Each test starts a handle with workflow type 2 or
 * 3, waits for a status that ends the run and then inspects the output folder, which must equal
 * the reference tree when the run succeeds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "package_manager/assets/manifest_asset_factory.h"
#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract/zip_builder_testutil.h"
#include "package_manager/extract_while_downloading/package_extractor.h"
#include "package_manager/extract_while_downloading/tree_compare_testutil.h"
#include "package_manager/pdm_testutil.h"
#include "testing/util_log_recorder.h"

namespace {

using namespace pdm_test;
using velna::PackageDownloadManager::MakePackageExtractor;
using velna::PackageDownloadManager::ManifestAssetFactory;
using velna::PackageDownloadManager::UnzipHandler;
using velna::testing::ReadFile;

class PackageExtractionTest : public ::testing::Test, public PdmServerTest {
 protected:
  // The entries differ in kind, permission bits and size, so the comparison has something to tell
  // apart: a folder, an executable of more than five segments, repetitive text, a link and a file
  // with mode 0600. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    velna::PackageDownloadManager::testing::ZipBuilder builder;
    builder.folder("lib/", 0755)
        .file("lib/libvelna.so", MakeBody(5 * kSegment + 77, 3), 0755)
        .file("lib/readme.txt", std::string(300'000, 'r'), 0644)
        .link("lib/current", "libvelna.so")
        .file("data/table.bin", MakeBody(3 * kSegment, 4), 0600);
    archive_ = builder.build();
    std::string path = dir.WriteFile("package.zip", archive_);
    UnzipHandler reference;
    ASSERT_TRUE(reference.unzip(path.c_str(), dir.Path("reference").c_str(), false,
                                UnzipHandler::kEntryMode));
    server.SetRoute("/pkg/package.zip", FileAnswer(archive_));
    server.SetRoute("/pkg/validation.xml", FileAnswer(ValidationXml(dir, archive_)));
  }

  AssetDownloadOptions Options() {
    AssetDownloadOptions options = FastOptions();
    options.assetFactory = std::make_shared<ManifestAssetFactory>();
    options.extractorFactory = MakePackageExtractor;
    return options;
  }

  PDMInputStruct Input(uint32_t type) {
    std::string asset =
        AssetXml(Url("/pkg/package.zip"), "", Url("/pkg/validation.xml"), "", archive_.size());
    // Both searches must find their text: replace() and insert() throw std::out_of_range when
    // given npos. The 6 is the length of "BINARY".
    asset.replace(asset.find("BINARY"), 6, "ZIP");
    asset.insert(asset.rfind("</asset>"),
                 "<actions><action><name>extract</name><sequence_no>1</sequence_no>"
                 "</action></actions>");
    velna::testing::MakeDirs(dir.Path("out"));
    PDMInputStruct input;
    input.assetInfo.workflowType = type;
    input.assetInfo.initiatorData = Manifest({asset});
    input.assetInfo.operationLocation = dir.Path("out");
    input.assetInfo.validateSignature = 0;
    // MakePackageExtractor uses this size only when the manager has no validator; otherwise the
    // validator's segment size wins.
    input.preferences.segmentSize = kSegment;
    return input;
  }

  // The extracted tree, without the downloaded files beside it.
  std::string CompareWithReference() {
    // The download lands in the folder it is extracted to, so these two files would count as extra
    // names in CompareTrees(). Since the archive is deleted here, a test that reads it must do so
    // first.
    unlink(dir.Path("out/package.zip").c_str());
    unlink(dir.Path("out/validation.xml").c_str());
    return velna::PackageDownloadManager::testing_support::CompareTrees(dir.Path("reference"),
                                                                        dir.Path("out"));
  }

  std::string archive_;
  VORERaruz::testing::UtilLogRecorder log_;
};

TEST_F(PackageExtractionTest, ExtractsWhileDownloading) {
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(handle.initialize(Input(3)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  // The set also holds statuses other than the expected 128, so a run that ends differently
  // reaches the next assertion, which prints its error and log.
  ASSERT_TRUE(WaitForStatus(handle, {128, 64, 4, 2}));
  ASSERT_EQ(Status(handle), 128u) << Error(handle).message << "\n" << log_.Text();
  PDMProgressStruct progress;
  ASSERT_EQ(handle.getCurrentProgress(progress), 0);
  EXPECT_EQ(progress.percent, 100);
  EXPECT_EQ(ReadFile(dir.Path("out/package.zip")), archive_);
  EXPECT_EQ("", CompareWithReference());
}

TEST_F(PackageExtractionTest, ExtractsAfterTheDownloadThroughTheAssetsAction) {
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(handle.initialize(Input(2)), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  // Type 2 is expected to end in 32, where type 3 ends in 128; the resulting tree must be the
  // same.
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  ASSERT_EQ(Status(handle), 32u) << Error(handle).message << "\n" << log_.Text();
  EXPECT_EQ("", CompareWithReference());
}

TEST_F(PackageExtractionTest, AnArchiveThatFailsToExtractFailsTheRun) {
  // The same bytes on the server as in the validation data, but the archive
  // itself lies about an entry's CRC.
  velna::PackageDownloadManager::testing::ZipEntrySpec bad;
  bad.name = "bad.bin";
  bad.data = MakeBody(2 * kSegment, 9);
  bad.crc = 1u;
  velna::PackageDownloadManager::testing::ZipBuilder builder;
  builder.file("ok.txt", "ok").add(bad);
  // Replaced before Input() is called, because Input() puts archive_.size() into the manifest.
  archive_ = builder.build();
  server.SetRoute("/pkg/package.zip", FileAnswer(archive_));
  server.SetRoute("/pkg/validation.xml", FileAnswer(ValidationXml(dir, archive_)));
  for (uint32_t type : {2u, 3u}) {
    AssetDownloadHandle handle(Options());
    ASSERT_EQ(handle.initialize(Input(type)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_TRUE(WaitForStatus(handle, {128, 64, 32, 4, 2})) << type;
    EXPECT_EQ(Status(handle), 4u) << type;
    EXPECT_EQ(Error(handle).errorCode, -230) << type;
    // The entry with the wrong CRC must not remain under its final name.
    EXPECT_EQ(-1, access(dir.Path("out/bad.bin").c_str(), F_OK)) << type;
    // Both passes use the same output folder, so the first one's downloads are removed before the
    // second starts.
    unlink(dir.Path("out/package.zip").c_str());
    unlink(dir.Path("out/validation.xml").c_str());
  }
}

}  // namespace
