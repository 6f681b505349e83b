#include "package_manager/workflow/asset_global_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_manager/http_user_agent.h"
#include "package_manager/workflow/asset_urls.h"
#include "package_manager/workflow/pdm_workflow_generator.h"

namespace velna::PackageDownloadManager {
namespace {

// Keeps the reported values in call order, so a test can compare the whole sequence of
// notifications and not just the last one.
class RecordingIntercept : public IPDMIntercept {
 public:
  int execute(const PDMInterceptType& kind, const void* data, unsigned int size) override {
    // The size is compared before the cast, so a record of another size is left out and shows up
    // as a missing entry.
    if (kind == kPdmInterceptProgress && size == sizeof(PDMProgressStruct)) {
      percents.push_back(static_cast<const PDMProgressStruct*>(data)->percent);
    } else if (kind == kPdmInterceptError && size == sizeof(PDMErrorStruct)) {
      errors.push_back(static_cast<const PDMErrorStruct*>(data)->errorCode);
    }
    return 0;
  }
  std::vector<int> percents;
  std::vector<int> errors;
};

// Sets the four fields that the validation of these tests turns on; the other fields keep their
// defaults.
PDMInputStruct Input(uint32_t type, std::string url, std::string location,
                     std::string data = "") {
  PDMInputStruct input;
  input.assetInfo.workflowType = type;
  input.assetInfo.initiatorURL = std::move(url);
  input.assetInfo.operationLocation = std::move(location);
  input.assetInfo.initiatorData = std::move(data);
  return input;
}

// The lists depend on the workflow type alone. Type 7 is unknown, yet generating succeeds with an
// empty list; a null data pointer is what makes it fail.
TEST(PDMWorkflowGeneratorTest, StateListsByType) {
  const std::vector<std::pair<uint32_t, std::vector<int32_t>>> cases = {
      {0, {0, 1, 2, 3, 6, 9, 10}},       {1, {6, 8, 10}}, {2, {1, 2, 3, 4, 6, 9, 10}},
      {3, {1, 2, 3, 4, 5, 6, 7, 9, 10}}, {7, {}},
  };
  for (const auto& [type, states] : cases) {
    AssetGlobalData data;
    // Passing both a URL and manifest text satisfies the checks of every type in the table, so one
    // call serves them all. Validation does not reject type 7 either.
    ASSERT_EQ(data.initialize(Input(type, "https://h/x", "/tmp", "<m/>")), 0);
    PDMWorkflowGenerator generator;
    ASSERT_TRUE(generator.generateWorkflow(&data));
    EXPECT_EQ(generator.getStateMachineForExecution(), states) << type;
  }
  PDMWorkflowGenerator generator;
  EXPECT_FALSE(generator.generateWorkflow(nullptr));
}

// Each refused case lacks one required item: the URL for types 0 and 1, the manifest text for type
// 2, or the operation location.
TEST(AssetGlobalDataTest, InitializeChecks) {
  struct Case {
    PDMInputStruct input;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {Input(0, "https://h/m.xml", "/tmp/x"), 0},
      {Input(1, "https://h/f", "/tmp/x"), 0},
      {Input(0, "", "/tmp/x"), -10},
      {Input(1, "", "/tmp/x"), -10},
      {Input(1, "https://h/f", ""), -10},
      {Input(2, "", "/tmp/x", "<manifest/>"), 0},
      {Input(3, "", "/tmp/x", "<manifest/>"), 0},
      {Input(2, "", "/tmp/x", ""), -10},
      {Input(2, "", "", "<manifest/>"), -10},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    AssetGlobalData data;
    EXPECT_EQ(data.initialize(cases[i].input), cases[i].result) << i;
    EXPECT_EQ(data.IsDataInitialized(), cases[i].result == 0) << i;
  }
  // A refused input leaves the stored one unchanged.
  AssetGlobalData data;
  ASSERT_EQ(data.initialize(Input(2, "", "/tmp/x", "<manifest/>")), 0);
  EXPECT_EQ(data.initialize(Input(2, "", "/tmp/x", "")), -10);
  EXPECT_EQ(data.input().assetInfo.initiatorData, "<manifest/>");
}

// Reports steps to a fresh object per case and checks both the stored percentage and the
// notifications, which must come on rises only.
TEST(AssetGlobalDataTest, WeightedProgress) {
  struct Step {
    int state;
    int percent;
    bool complete;
    int expected;
  };
  struct Case {
    uint32_t type;
    std::vector<Step> steps;
    std::vector<int> reported;
  };
  // Type 0 shows rounding and accumulation: 5 * 50 / 100 gives 2, completion gives 5, the next
  // state makes 10, then 10 + 70 * 50 / 100 is 45. The later 30 % would be 31, so 45 stays and no
  // notification is sent. In type 1, state 8 has no weight and leaves 37 as it is.
  const std::vector<Case> cases = {
      {0,
       {{0, 50, false, 2},
        {0, 0, true, 5},
        {2, 0, true, 10},
        {6, 50, false, 45},
        {6, 30, false, 45},
        {6, 0, true, 80},
        {9, 0, true, 100}},
       {2, 5, 10, 45, 80, 100}},
      {1,
       {{6, 0, false, 0}, {6, 37, false, 37}, {8, 0, true, 37}, {6, 0, true, 100}},
       {0, 37, 100}},
      {2, {{2, 0, true, 5}, {6, 0, true, 100}}, {5, 100}},
  };
  for (const Case& c : cases) {
    RecordingIntercept intercept;
    PDMInputStruct input = Input(c.type, "https://h/x", "/tmp", "<m/>");
    input.assetInfo.clientIntercept = &intercept;
    AssetGlobalData data;
    ASSERT_EQ(data.initialize(input), 0);
    // The record starts at -1, below any real percentage, so a first report of 0 already counts as
    // a rise and reaches the client.
    EXPECT_EQ(data.copyProgress().percent, -1);
    for (const Step& step : c.steps) {
      data.updateProgressForState(step.state, step.percent, step.complete);
      EXPECT_EQ(data.copyProgress().percent, step.expected) << c.type << " " << step.state;
    }
    EXPECT_EQ(intercept.percents, c.reported) << c.type;
  }
}

// Goes through the flag and the verifier in turn: flag off, check forced, flag on without a
// verifier, then with one that refuses and one that accepts.
TEST(AssetGlobalDataTest, SignatureCheck) {
  class Verifier : public AssetSignatureVerifier {
   public:
    explicit Verifier(bool result) : result_(result) {}
    bool verifyFile(const std::string&) override { return result_; }

   private:
    bool result_;
  };
  AssetGlobalData data;
  PDMInputStruct input = Input(1, "https://h/f", "/tmp");
  input.assetInfo.validateSignature = 0;
  ASSERT_EQ(data.initialize(input), 0);
  EXPECT_TRUE(data.validateAssetSignature(true));
  EXPECT_FALSE(data.validateAssetSignature(false));  // asked for, no verifier
  input.assetInfo.validateSignature = 1;
  // Initialising again swaps the input on the same object, so the flag changes while there is
  // still no verifier.
  ASSERT_EQ(data.initialize(input), 0);
  EXPECT_FALSE(data.validateAssetSignature(true));
  data.setSignatureVerifier(std::make_shared<Verifier>(false));
  EXPECT_FALSE(data.validateAssetSignature(true));
  data.setSignatureVerifier(std::make_shared<Verifier>(true));
  EXPECT_TRUE(data.validateAssetSignature(true));
}

// The helpers work on text alone, so each expectation is a plain input and output pair.
TEST(AssetURLsTest, Table) {
  EXPECT_TRUE(IsHttpsURL("https://h/x"));
  EXPECT_TRUE(IsHttpsURL("HTTPS://127.0.0.1:8443/x"));
  EXPECT_FALSE(IsHttpsURL("http://h/x"));
  EXPECT_FALSE(IsHttpsURL("https://"));
  EXPECT_FALSE(IsHttpsURL("https:///x"));
  EXPECT_FALSE(IsHttpsURL("ftp://h/x"));
  EXPECT_FALSE(IsHttpsURL("/pkg/a.zip"));

  EXPECT_EQ(FolderOfURL("https://host/dir/file.zip"), "https://host/dir");
  // The slash inside the query must not be taken for the end of the folder.
  EXPECT_EQ(FolderOfURL("https://host/dir/file.zip?a=b/c"), "https://host/dir");
  EXPECT_EQ(FolderOfURL("https://host"), "https://host");
  EXPECT_EQ(FolderOfURL("noslash"), "noslash");

  // Surplus slashes on either side shrink to one. An absolute path is returned untouched even when
  // it is http, since refusing it is the job of IsHttpsURL.
  const std::vector<std::tuple<std::string, std::string, std::string>> resolve = {
      {"https://h/x", "/pkg/a.zip", "https://h/x/pkg/a.zip"},
      {"https://h/x", "pkg/a.zip", "https://h/x/pkg/a.zip"},
      {"https://h/x/", "//pkg/a.zip", "https://h/x/pkg/a.zip"},
      {"https://h/x", "https://other/a.zip", "https://other/a.zip"},
      {"https://h/x", "http://other/a.zip", "http://other/a.zip"},
  };
  for (const auto& [folder, path, url] : resolve) {
    EXPECT_EQ(ResolveAgainstFolder(folder, path), url) << folder << " " << path;
  }

  // Slashes in a query or fragment do not count, and neither do those of "://", so a bare host
  // yields no name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"https://h/dir/file.zip", "file.zip"},
      {"https://h/dir/file.zip?x=1/2#frag", "file.zip"},
      {"https://h/dir/file.zip#a/b", "file.zip"},
      {"plain.txt", "plain.txt"},
      {"https://h/dir/", ""},
      {"https://h/dir/.", ""},
      {"https://h/dir/..", ""},
      {"https://h", ""},
      {"https://h?q=a/b", ""},
  };
  for (const auto& [url, expected] : names) {
    // The preset value shows that a failed call leaves the output argument alone.
    std::string name = "unchanged";
    EXPECT_EQ(FileNameFromURL(url, name), !expected.empty()) << url;
    EXPECT_EQ(name, expected.empty() ? "unchanged" : expected) << url;
  }
}

// Major and minor version appear in the text and the third number is dropped: 4, 19, 3 becomes
// 4.19.
TEST(HTTPUserAgentTest, LinuxForm) {
  EXPECT_EQ(velna::Vorella::HTTPUserAgent::getHTTPUserAgentForVersion({6, 1, 0}),
            "Vorella/5.1.0.24/Linux-6.1");
  EXPECT_EQ(velna::Vorella::HTTPUserAgent::getHTTPUserAgentForVersion({4, 19, 3}),
            "Vorella/5.1.0.24/Linux-4.19");
  const std::string current = velna::Vorella::HTTPUserAgent::getHTTPUserAgentForFFC();
  // Compares the prefix only, so the result does not depend on the version that follows it.
  EXPECT_EQ(current.rfind("Vorella/5.1.0.24/Linux-", 0), 0u) << current;
}

}  // namespace
}  // namespace velna::PackageDownloadManager
