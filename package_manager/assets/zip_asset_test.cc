/*
 * Tests ZIP extraction through the asset's extract action and the retry loop on its own. Archives
 * are built in a temporary folder, and failures are checked by counting callback calls and by
 * reading the recorded log.
 */
#include "package_manager/assets/zip_asset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "package_manager/assets/asset_factory.h"
#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract/zip_builder_testutil.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace velna::PackageDownloadManager {
namespace {

using velna::testing::ReadFile;
using velna::testing::TempDir;

// The XML supplies the type and the extract action; the local archive and the output folder are
// set afterwards, so nothing is fetched. Gives null when the factory refuses the XML.
std::unique_ptr<AssetBase> MakeZipAsset(const std::string& local, const std::string& out) {
  AssetFactory factory;
  auto asset = factory.create(
      "<asset><asset_type>ZIP</asset_type><asset_rel_path>p.zip</asset_rel_path>"
      "<validation_data_rel_url>v.xml</validation_data_rel_url><sequence_no>1</sequence_no>"
      "<asset_size>10</asset_size><actions><action><name>extract</name>"
      "<sequence_no>1</sequence_no></action></actions></asset>",
      "https://cdn.example/");
  if (asset) asset->setAssetRequiredPaths(local, out);
  return asset;
}

TEST(ZIPAssetTest, ExtractActionUnpacksIntoTheOperationLocation) {
  TempDir dir;
  testing::ZipBuilder builder;
  builder.folder("lib/", 0755).file("lib/libx.so", "elf", 0755).file("readme", "hi", 0600);
  std::string archive = builder.writeTo(dir.Path("p.zip"));
  auto asset = MakeZipAsset(archive, dir.Path("out"));
  ASSERT_TRUE(asset);
  EXPECT_EQ(kAssetTypeZip, asset->getAssetType());
  ActionType type = kActionTypeNone;
  long exitCode = -1;
  ASSERT_EQ(0, asset->executeActions(type, exitCode));
  EXPECT_EQ(kActionTypeExtract, type);
  EXPECT_EQ("elf", ReadFile(dir.Path("out/lib/libx.so")));
  EXPECT_EQ("hi", ReadFile(dir.Path("out/readme")));
  // The content alone would not show that the entry's own mode 0755 was applied; the execute
  // permission does.
  EXPECT_EQ(0, access(dir.Path("out/lib/libx.so").c_str(), X_OK));
}

// Global because the callback is a plain function; the test sets it to 0 before use.
int g_entriesBegun = 0;
// Every attempt fails at the start of its only entry.
ZLibCallbackAction StopAtFirstEntry(ZLibCBData* data) {
  // Other actions pass uncounted, so the count rises once for each entry begun.
  if (data->action != kZLibEntryBegins) return kZLibContinue;
  ++g_entriesBegun;
  return kZLibStop;
}

// Checks the number of attempts with a callback that stops each one, then the whole action with a
// damaged archive.
TEST(ZIPAssetTest, AFailingArchiveIsTriedExactlyThreeTimes) {
  TempDir dir;
  testing::ZipBuilder one;
  // With a single entry in the archive, the number of entries begun equals the number of attempts.
  one.file("a.txt", "a");
  std::string single = one.writeTo(dir.Path("one.zip"));
  ZIPAsset asset;
  UnzipHandler handler(nullptr);
  g_entriesBegun = 0;
  handler.setCallback(&StopAtFirstEntry, nullptr);
  VORERaruz::testing::UtilLogRecorder log;
  EXPECT_FALSE(asset.unZipWithRetry(handler, single, dir.Path("out"), ZIPAsset::kAttempts));
  EXPECT_EQ(3, g_entriesBegun);
  EXPECT_TRUE(log.Contains(
      "50|ZIPAsset|Error in unZip even after 3 attempts. Source Package to unzip was: " +
      single));

  testing::ZipEntrySpec bad;
  bad.name = "b.bin";
  bad.data = std::string(10'000, 'b');
  // A stored checksum that does not belong to the data, so this entry fails although its content
  // can be read.
  bad.crc = 7u;
  testing::ZipBuilder builder;
  builder.file("a.txt", "a").add(bad);
  std::string archive = builder.writeTo(dir.Path("bad.zip"));
  auto failing = MakeZipAsset(archive, dir.Path("out2"));
  ASSERT_TRUE(failing);
  ActionType type = kActionTypeNone;
  long exitCode = 0;
  // Drops the messages of the first half, so that the check below sees only those of the second
  // run.
  log.Clear();
  EXPECT_EQ(2, failing->executeActions(type, exitCode));
  EXPECT_TRUE(log.Contains("50|ZIPAsset|Error in creating the process for extraction."));
  // The damaged entry must not be left in the output folder.
  EXPECT_EQ(-1, access(dir.Path("out2/b.bin").c_str(), F_OK));
}

}  // namespace
}  // namespace velna::PackageDownloadManager
