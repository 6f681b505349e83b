/*
 * Checks how asset descriptions are turned into objects and how their actions are run. The tests
 * build XML from a valid default description and change single fields, so a refusal can be traced
 * to one cause. Some go through the factory, others initialize an asset directly to inspect what a
 * failed parse leaves behind. Action runs use a subclass with scripted extraction results, which
 * makes the cursor's position visible through a call count.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "package_manager/assets/asset_factory.h"
#include "package_manager/assets/binary_asset.h"
#include "package_manager/assets/compressed_asset_base.h"
#include "package_manager/assets/dmg_asset.h"
#include "package_manager/assets/secure_host_rules.h"
#include "testing/util_log_recorder.h"

namespace velna::PackageDownloadManager {
namespace {

using AssetLogCapture = VORERaruz::testing::UtilLogRecorder;

// Ends in a slash because relative paths are appended to it unchanged.
const char kCdn[] = "https://cdn.example/pkg/";

// The defaults describe a valid binary asset with relative URLs and no actions, so a test states
// only what it changes.
struct AssetXml {
  std::string type = "BINARY";
  std::string validationRel = "v.xml";
  std::string validationAbs;
  std::string assetRel = "a.bin";
  std::string assetAbs;
  std::string sequence = "1";
  std::string size = "100";
  std::vector<std::string> actions;

  std::string Build() const {
    std::string xml = "<asset>";
    // An empty value drops the whole element instead of writing an empty one, so setting a field
    // to "" means the element is missing.
    auto add = [&xml](const char* name, const std::string& value) {
      if (!value.empty()) xml += std::string("<") + name + ">" + value + "</" + name + ">";
    };
    add("asset_type", type);
    add("validation_data_rel_url", validationRel);
    add("validation_data", validationAbs);
    add("asset_rel_path", assetRel);
    add("asset_path", assetAbs);
    add("sequence_no", sequence);
    add("asset_size", size);
    if (!actions.empty()) {
      xml += "<actions>";
      for (const std::string& action : actions) xml += action;
      xml += "</actions>";
    }
    return xml + "</asset>";
  }
};

// Applies a change to a fresh default description and returns it, which lets a table row state its
// difference inline.
template <typename Change>
AssetXml With(Change change) {
  AssetXml xml;
  change(xml);
  return xml;
}

std::string ExtractAt(int sequence) {
  return "<action><name>extract</name><sequence_no>" + std::to_string(sequence) +
         "</sequence_no></action>";
}

TEST(SecureHostRulesTest, RewritesSchemeAndExactHostOnly) {
  SecureHostRules rules;  // dl.velna.com, files-stage.velna.com
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://dl.velna.com/p/a.zip", "https://dls.velna.com/p/a.zip"},
      {"HTTP://DL.Velna.com:8080/a?x=1#f", "https://DLs.Velna.com:8080/a?x=1#f"},
      {"http://user:pw@dl.velna.com/a", "https://user:pw@dls.velna.com/a"},
      {"http://dl.velna.com", "https://dls.velna.com"},
      {"https://dl.velna.com/a", "https://dl.velna.com/a"},
      {"http://dl.velna.com/https/a.zip", "https://dls.velna.com/https/a.zip"},
      {"http://files-stage.velna.com/a/http.zip", "https://files-stage.velna.com/a/http.zip"},
      {"https://files-stage.velna.com/a", "https://files-stage.velna.com/a"},
      // Look-alikes are not the maker's hosts.
      {"http://dl.velna.com.evil.example/a", "http://dl.velna.com.evil.example/a"},
      {"http://evil.example/dl.velna.com/a", "http://evil.example/dl.velna.com/a"},
      {"http://dl.velna.com@evil.example/a", "http://dl.velna.com@evil.example/a"},
      {"http://xdl.velna.com/a", "http://xdl.velna.com/a"},
      {"http://evil.example/?u=http://dl.velna.com/",
       "http://evil.example/?u=http://dl.velna.com/"},
      {"ftp://dl.velna.com/a", "ftp://dl.velna.com/a"},
      {"dl.velna.com/a", "dl.velna.com/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, ApplySecureHostRules(c.in, rules)) << c.in;

  // With both host names empty no host matches, so even the default download host is left alone.
  SecureHostRules none{"", ""};
  EXPECT_EQ("http://dl.velna.com/a", ApplySecureHostRules("http://dl.velna.com/a", none));
}

TEST(AssetFactoryTest, PicksTheKindByExactType) {
  AssetFactory factory;
  AssetXml xml;
  auto binary = factory.create(xml.Build(), kCdn);
  ASSERT_TRUE(binary);
  EXPECT_EQ(kAssetTypeBinary, binary->getAssetType());
  EXPECT_NE(nullptr, dynamic_cast<BinaryAsset*>(binary.get()));
  xml.type = "DMG";
  auto image = factory.create(xml.Build(), kCdn);
  ASSERT_TRUE(image);
  EXPECT_EQ(kAssetTypeDiskImage, image->getAssetType());
  EXPECT_NE(nullptr, dynamic_cast<DMGAsset*>(image.get()));

  // Each spelling differs from a known type only by case or a leading space, or is unknown
  // altogether, and the log line has to repeat it exactly.
  for (const char* type : {"binary", "Dmg", "zip", "TAR", " BINARY"}) {
    AssetLogCapture log;
    xml.type = type;
    EXPECT_FALSE(factory.create(xml.Build(), kCdn)) << type;
    EXPECT_TRUE(log.Contains(std::string("50|AssetFactory|The type ") + type +
                             " does not correspond to any asset type"))
        << type;
  }
  // An empty type leaves the element out, so the query finds nothing; the unclosed "<asset>" on
  // the next line fails earlier, at parsing.
  xml.type = "";
  EXPECT_FALSE(factory.create(xml.Build(), kCdn));
  EXPECT_FALSE(factory.create("<asset>", kCdn));

  AssetLogCapture log;
  xml.type = "BINARY";
  // The type is valid here, so the size of 0 is refused inside initialize and the factory adds its
  // own line.
  xml.size = "0";
  EXPECT_FALSE(factory.create(xml.Build(), kCdn));
  EXPECT_TRUE(log.Contains("50|AssetFactory|The asset initialization failed"));
}

TEST(AssetTest, ResolvesURLsAndReadsValues) {
  AssetFactory factory;
  // Replaces the default hosts, which shows that the factory hands its rules to the assets it
  // makes.
  factory.setSecureHostRules(SecureHostRules{"dl.example", "stage.example"});
  struct Case {
    const char* what;
    AssetXml xml;
    std::string assetURL;
    std::string validationURL;
  } cases[] = {
      {"relative", {}, "https://cdn.example/pkg/a.bin", "https://cdn.example/pkg/v.xml"},
      {"both given: the relative wins and is never rewritten", With([](AssetXml& x) {
         x.validationAbs = "http://dl.example/v.xml";
         x.assetRel = "x/http.bin";
         x.assetAbs = "http://dl.example/a.bin";
       }),
       "https://cdn.example/pkg/x/http.bin", "https://cdn.example/pkg/v.xml"},
      {"absolute on the download host", With([](AssetXml& x) {
         x.validationRel = "";
         x.validationAbs = "http://dl.example/v.xml";
         x.assetRel = "";
         x.assetAbs = "http://dl.example/a.bin";
       }),
       "https://dls.example/a.bin", "http://dl.example/v.xml"},
      {"absolute on the staging host", With([](AssetXml& x) {
         x.assetRel = "";
         x.assetAbs = "http://stage.example/a.bin";
       }),
       "https://stage.example/a.bin", "https://cdn.example/pkg/v.xml"},
      {"empty relative element counts as missing", With([](AssetXml& x) {
         x.validationRel = "";
         x.validationAbs = "https://o.example/v.xml";
         x.assetRel = "";
         x.assetAbs = "https://o.example/a.bin";
       }),
       "https://o.example/a.bin", "https://o.example/v.xml"},
  };
  for (const Case& c : cases) {
    std::string text = c.xml.Build();
    // Build leaves empty values out, so the empty elements have to be inserted by hand. The test
    // is for a leading "empty" in the case name, which only the last row has; both the
    // open-and-close and the self-closing form are covered.
    if (std::string(c.what).rfind("empty", 0) == 0) {
      text.insert(text.find("<asset_type>"),
                  "<asset_rel_path></asset_rel_path><validation_data_rel_url/>");
    }
    auto asset = factory.create(text, kCdn);
    ASSERT_TRUE(asset) << c.what;
    EXPECT_EQ(c.assetURL, asset->getAssetPath()) << c.what;
    EXPECT_EQ(c.validationURL, asset->getValidationDataPath()) << c.what;
  }

  AssetXml values;
  // The leading space and the trailing "x" are both ignored, leaving 42.
  values.sequence = " 42x";
  // This is 5 * 2^30, too large for 32 bits, so it shows that the size is kept in 64.
  values.size = "5368709120";
  auto asset = factory.create(values.Build(), kCdn);
  ASSERT_TRUE(asset);
  EXPECT_EQ(42, asset->getSequenceNumber());
  EXPECT_EQ(5368709120, asset->getAssetSize());
  EXPECT_EQ("", asset->getAssetLocalPath());
  asset->setAssetRequiredPaths("/tmp/x/a.bin", "/tmp/out");
  EXPECT_EQ("/tmp/x/a.bin", asset->getAssetLocalPath());
  EXPECT_EQ("/tmp/out", asset->getOperationLocation());
}

// Each row breaks one value of the valid default, and the checks run in a fixed order, so the
// named line must come from that value. The sequence number 4294967297 is 2^32 + 1: cut to 32 bits
// it would pass as 1, so it must be refused as out of range.
TEST(AssetTest, RequiredValuesFailWithTheirLines) {
  struct Case {
    const char* what;
    AssetXml xml;
    const char* line;
  } cases[] = {
      {"no validation URL", With([](AssetXml& x) { x.validationRel = ""; }),
       "Neither relative nor absolute Validation data not found for asset."},
      {"no asset URL", With([](AssetXml& x) { x.assetRel = ""; }),
       "Neither relative nor absolute Asset path not found for asset."},
      {"no sequence number", With([](AssetXml& x) { x.sequence = ""; }),
       "Sequence number is not found or is invalid"},
      {"sequence number 0", With([](AssetXml& x) { x.sequence = "0"; }),
       "Sequence number (0) is invalid"},
      {"sequence number text", With([](AssetXml& x) { x.sequence = "one"; }),
       "Sequence number (one) is invalid"},
      {"sequence number past 32 bits", With([](AssetXml& x) { x.sequence = "4294967297"; }),
       "Sequence number (4294967297) is invalid"},
      {"no size", With([](AssetXml& x) { x.size = ""; }), "Asset size not specified for asset"},
      {"size 0", With([](AssetXml& x) { x.size = "0"; }),
       "Specified asset size (0) is invalid"},
      {"negative size", With([](AssetXml& x) { x.size = "-5"; }),
       "Specified asset size (-5) is invalid"},
      {"size past 64 bits", With([](AssetXml& x) { x.size = "99999999999999999999"; }),
       "Specified asset size (99999999999999999999) is invalid"},
      {"a bad action", With([](AssetXml& x) {
         x.actions = {ExtractAt(1), "<action><name>run</name></action>"};
       }),
       "Actions specified for asset are invalid"},
  };
  for (const Case& c : cases) {
    AssetLogCapture log;
    // A new asset for each row keeps values and actions of earlier rows from hiding a failure.
    BinaryAsset asset;
    asset.setCdnPath(kCdn);
    EXPECT_FALSE(asset.initialize(c.xml.Build())) << c.what;
    EXPECT_TRUE(log.Contains(std::string("50|Asset|") + c.line)) << c.what;
    // This matters most for the bad action row: its first action is already stored when the second
    // is refused, so the map has to be emptied again.
    EXPECT_EQ(0u, asset.getActionCount()) << c.what;
  }
  AssetLogCapture log;
  BinaryAsset asset;
  EXPECT_FALSE(asset.initialize("not xml"));
  EXPECT_TRUE(log.Contains("50|Asset|Could not initialize the asset xml."));
}

// A compressed asset whose extraction answers from a script.
class ScriptedAsset : public CompressedAssetBase {
 public:
  // The constructor fixes the kind; initialize never reads asset_type, so the default description
  // saying "BINARY" works here too.
  ScriptedAsset() : CompressedAssetBase(kAssetTypeZip) {}
  int extract() override {
    ++calls;
    // Once the script has run out, extraction succeeds with 0, so tests that care only about the
    // call count need no script.
    if (results.empty()) return 0;
    int result = results.front();
    results.pop_front();
    return result;
  }
  std::deque<int> results;
  int calls = 0;
};

// The actions are listed as 5, 2, 9 but run as 2, 5, 9. The call count grows by one for each
// extraction, so it tells which action a run reached and whether a later run resumed or started
// over.
TEST(AssetTest, ExecuteActionsKeepsItsCursor) {
  ScriptedAsset asset;
  AssetXml xml;
  xml.actions = {ExtractAt(5), ExtractAt(2), ExtractAt(9)};
  ASSERT_TRUE(asset.initialize(xml.Build()));
  ASSERT_EQ(3u, asset.getActionCount());

  ActionType type = kActionTypeNone;
  // No action here reports -7, so a later 0 proves that the exit code was written.
  long exitCode = -7;
  // The second action asks to be run again: the next call starts with it.
  asset.results = {0, 1};
  // Action 2 succeeds and sets the exit code to 0, then action 5 answers 1 and the run stops after
  // two calls.
  EXPECT_EQ(1, asset.executeActions(type, exitCode));
  EXPECT_EQ(2, asset.calls);
  EXPECT_EQ(kActionTypeExtract, type);
  EXPECT_EQ(0, exitCode);
  exitCode = -7;
  asset.results = {0, 0};
  // Resumes at action 5 and goes on to 9, which brings the count to 4; starting over would have
  // made it 5.
  EXPECT_EQ(0, asset.executeActions(type, exitCode));
  EXPECT_EQ(4, asset.calls);
  EXPECT_EQ(0, exitCode);
  // Done: nothing runs any more.
  EXPECT_EQ(0, asset.executeActions(type, exitCode));
  EXPECT_EQ(4, asset.calls);

  // A failure starts the next run from the first action; any other result
  // counts as done without an exit code.
  ScriptedAsset failing;
  ASSERT_TRUE(failing.initialize(xml.Build()));
  // Action 2 succeeds and action 5 fails, so action 9 is not reached and the count stays at 2.
  failing.results = {0, 2};
  exitCode = -7;
  EXPECT_EQ(2, failing.executeActions(type, exitCode));
  EXPECT_EQ(0, exitCode);
  EXPECT_EQ(2, failing.calls);
  // The run begins again at action 2, whose 7 is none of the known results and so does not stop
  // it; actions 5 and 9 follow, and the count goes from 2 to 5.
  failing.results = {7, 0, 0};
  EXPECT_EQ(0, failing.executeActions(type, exitCode));
  EXPECT_EQ(5, failing.calls);
}

TEST(AssetTest, DuplicateActionNumbersKeepTheLaterAndNoActionsRunsNothing) {
  ScriptedAsset asset;
  AssetXml xml;
  // Both actions share the key 3 in the map, so one entry remains and extraction runs once.
  xml.actions = {ExtractAt(3), ExtractAt(3)};
  ASSERT_TRUE(asset.initialize(xml.Build()));
  EXPECT_EQ(1u, asset.getActionCount());
  ActionType type = kActionTypeNone;
  long exitCode = 0;
  EXPECT_EQ(0, asset.executeActions(type, exitCode));
  EXPECT_EQ(1, asset.calls);

  ScriptedAsset none;
  // The default description has no actions element, which is valid: the run ends at once with 0.
  ASSERT_TRUE(none.initialize(AssetXml().Build()));
  EXPECT_EQ(0, none.executeActions(type, exitCode));
  EXPECT_EQ(0, none.calls);

  // A binary asset's extract action fails without touching anything.
  AssetFactory factory;
  // The description still has its default type, so the factory makes a BinaryAsset; its extraction
  // is not scripted and the action reports failure, yet its type is still handed back.
  xml.actions = {ExtractAt(1)};
  auto binary = factory.create(xml.Build(), kCdn);
  ASSERT_TRUE(binary);
  EXPECT_EQ(2, binary->executeActions(type, exitCode));
  EXPECT_EQ(kActionTypeExtract, type);
}

}  // namespace
}  // namespace velna::PackageDownloadManager
