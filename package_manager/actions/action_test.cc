/*
 * Checks the factory and the extract action with small XML texts put together by Action().
 * Accepted texts are checked through the getters of the action they yield, refused ones by the
 * null result and by the log lines that tell at which stage they failed. The last test calls
 * execute directly, without the factory, on assets that cannot be extracted.
 */
#include <gtest/gtest.h>

#include <string>

#include "package_manager/actions/action_factory.h"
#include "package_manager/actions/extract_action.h"
#include "package_manager/assets/binary_asset.h"
#include "testing/util_log_recorder.h"

namespace velna::PackageDownloadManager {
namespace {

using AssetLogCapture = VORERaruz::testing::UtilLogRecorder;

// An empty argument leaves its element out altogether, which is how a case tests a missing name or
// number. Nothing is escaped, so `data` can carry ready-made elements.
std::string Action(const std::string& name, const std::string& sequence,
                   const std::string& data = "") {
  std::string xml = "<action>";
  if (!name.empty()) xml += "<name>" + name + "</name>";
  // A type that matches no action, present in each text built here, shows that only the name picks
  // the action.
  xml += "<type>whatever</type>";
  if (!sequence.empty()) xml += "<sequence_no>" + sequence + "</sequence_no>";
  if (!data.empty()) xml += "<action_data>" + data + "</action_data>";
  return xml + "</action>";
}

TEST(ActionFactoryTest, MakesExtractActionsOnly) {
  ActionFactory factory;
  std::unique_ptr<ActionBase> action = factory.create(Action("extract", "7"));
  ASSERT_TRUE(action);
  EXPECT_EQ(kActionTypeExtract, action->getActionType());
  EXPECT_EQ(7, action->getSequenceNumber());
  EXPECT_EQ(0, action->getExitCode());
  EXPECT_TRUE(action->getActionData().empty());
  EXPECT_NE(nullptr, dynamic_cast<ExtractAction*>(action.get()));

  struct Case {
    const char* what;
    std::string xml;
    std::string logLine;  // "" = no line of the factory or the action
  } cases[] = {
      {"name in other case", Action("Extract", "1"),
       "50||The action name Extract does not correspond to any action type"},
      {"unknown name", Action("copy", "1"),
       "50||The action name copy does not correspond to any action type"},
      {"no name", Action("", "1"), ""},
      {"not XML", "<action><name>extract</name>", ""},
      {"no sequence number", Action("extract", ""),
       "50|Action|Sequence number could not be determined for action"},
      {"sequence number 0", Action("extract", "0"),
       "50|Action|Invalid sequence number specified for action"},
      {"sequence number not a number", Action("extract", "x1"),
       "50|Action|Invalid sequence number specified for action"},
      {"sequence number past 32 bits", Action("extract", "99999999999"),
       "50|Action|Invalid sequence number specified for action"},
  };
  for (const Case& c : cases) {
    // Made inside the loop, so a case has a recorder of its own.
    AssetLogCapture log;
    EXPECT_FALSE(factory.create(c.xml)) << c.what;
    std::vector<std::string> lines = log.Lines();
    // Other log lines are tolerated here; only those of the action and the factory must be absent.
    if (std::string(c.logLine).empty()) {
      for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("|Action|")) << c.what << ": " << line;
        EXPECT_EQ(std::string::npos, line.find("50||")) << c.what << ": " << line;
      }
    } else {
      EXPECT_TRUE(log.Contains(c.logLine)) << c.what;
      // A failure inside initialize leaves two lines, the action's reason and then the factory's.
      // An unknown name stops earlier and leaves the factory's line alone.
      if (std::string(c.logLine).find("|Action|") != std::string::npos) {
        EXPECT_TRUE(log.Contains("50||The action initialization failed")) << c.what;
      }
    }
  }
}

// The leading blank is skipped and reading stops at the first letter, so " 12abc" gives 12.
// Negative numbers pass because only 0 is refused.
TEST(ActionFactoryTest, ReadsLeadingDigitsLikeAtoi) {
  ActionFactory factory;
  auto action = factory.create(Action("extract", " 12abc"));
  ASSERT_TRUE(action);
  EXPECT_EQ(12, action->getSequenceNumber());
  action = factory.create(Action("extract", "-3"));
  ASSERT_TRUE(action);
  EXPECT_EQ(-3, action->getSequenceNumber());
}

TEST(ActionFactoryTest, KeepsEveryDataPair) {
  ActionFactory factory;
  auto action = factory.create(Action("extract", "1",
                                      "<data><key>dest</key><value>a</value></data>"
                                      "<data><key>dest</key><value>b</value></data>"
                                      "<data><value>no key</value></data>"
                                      "<data key=\"attr\" value=\"ignored\"/>"
                                      "<data><key>flag</key></data>"));
  ASSERT_TRUE(action);
  const auto& data = action->getActionData();
  // Five entries give three pairs: two for dest and one for flag. The entry without a key is
  // dropped, and so is the one with attributes only, since child elements are what counts.
  ASSERT_EQ(3u, data.size());
  // A multimap keeps equal keys in the order of insertion, so "a" must come before "b".
  auto range = data.equal_range("dest");
  ASSERT_EQ(2, std::distance(range.first, range.second));
  EXPECT_EQ("a", range.first->second);
  EXPECT_EQ("b", std::next(range.first)->second);
  ASSERT_EQ(1u, data.count("flag"));
  EXPECT_EQ("", data.find("flag")->second);
  EXPECT_EQ(0u, data.count("attr"));
}

// A null asset and an uncompressed one fail in the same branch, as dynamic_cast gives null for
// both.
TEST(ExtractActionTest, RefusesWhatCannotBeExtracted) {
  ExtractAction action;
  EXPECT_EQ(kActionFailed, action.execute(nullptr));
  BinaryAsset binary;
  EXPECT_EQ(kActionFailed, action.execute(&binary));
}

}  // namespace
}  // namespace velna::PackageDownloadManager
