/*
 * Checks the applications parser against answers assembled from small string helpers, which keeps
 * each case down to the part that differs. The helpers nest: package text goes into an
 * application, applications go into an answer, and an optional cdn element is placed in front.
 * Besides the result, the tests look at the summed size, because it is built up during the parse
 * and therefore shows how far a failing parse got.
 */
#include "startup/config/zep_application.h"

#include <gtest/gtest.h>

#include "foundation/xml/xml_parser.h"
#include "startup/testsupport/util_log_recorder_testutil.h"

namespace {

using velna::startup_testing::UtilLogRecorder;

std::string Package(const std::string& inner) { return "<package>" + inner + "</package>"; }

std::string Application(const std::string& name, const std::string& packages,
                        const std::string& extra = "") {
  // An empty name leaves out the name element altogether, which is how the missing-name case is
  // made. The extra text lands directly under the application, next to the name and outside the
  // packages.
  return "<application>" + (name.empty() ? "" : "<name>" + name + "</name>") + extra +
         "<packageSets><packageSet><packages>" + packages +
         "</packages></packageSet></packageSets></application>";
}

// Passing an empty string for the cdn produces an answer without that element.
std::string Answer(const std::string& applications,
                   const std::string& cdn = "<cdn><secure>https://cdn.example</secure></cdn>") {
  return "<?xml version=\"1.0\"?><applications>" + cdn + applications + "</applications>";
}

// Two packages of 100 and 200 make 300 in total. The second has a different version and no
// manifest address, so the expected "6.2.0" shows that the first package's version is taken.
const std::string kVidor = Application(
    "VIDOR", Package("<version>6.2.0</version><manifestUrl>/vidor/manifest.xml</manifestUrl>"
                     "<assetSize>100</assetSize>") +
                 Package("<version>other</version><assetSize>200</assetSize>"));
const std::string kVorella =
    Application("Vorella", Package("<assetSize>50</assetSize>"), "<version>5.1.0</version>");

TEST(ZepApplicationTest, ParsesBothApplications) {
  UtilLogRecorder log;
  ZepApplicationsInfo info;
  // A leftover value from the caller must not enter the sum: the result is 100 + 200 + 50 = 350,
  // not 1349.
  info.totalPackageSize = 999;
  ASSERT_TRUE(ZepApplication::parseApplicationsXml(info, Answer(kVidor + kVorella)));
  EXPECT_EQ("6.2.0", info.lbsVersion);
  EXPECT_EQ("https://cdn.example/vidor/manifest.xml", info.lbsManifestUrl);
  EXPECT_EQ("5.1.0", info.familyApplicationVersion);
  EXPECT_EQ(350, info.totalPackageSize);
  VORERaruz::XMLParser family;
  ASSERT_TRUE(family.initWithXMLString(info.familyApplicationXml));
  std::string value;
  ASSERT_TRUE(family.stringValueForXQuery("/application/cdn/secure", value));
  EXPECT_EQ("https://cdn.example", value);
  // This query only matches if the cdn element was inserted as the last child, after the package
  // sets.
  ASSERT_TRUE(
      family.stringValueForXQuery("/application/*[last()]/secure", value));  // last child
  EXPECT_EQ(1, log.Count("10|ZepApplication|Parsing applications xml recieved from server"));
  EXPECT_EQ(1, log.Count("10|ZepApplication|Parsing of applications xml recieved from server "
                         "successful"));
}

// The accepted cases are one absolute https address, which ignores the CDN address, and one path
// joined to it. The refused ones cover http in either place, a path with no CDN address, a user
// name in the address, and a relative name without a slash.
TEST(ZepApplicationTest, ManifestAddresses) {
  struct Case {
    std::string manifest;
    std::string cdn;
    bool ok;
    std::string url;
  } cases[] = {
      {"https://other.example/m.xml", "<cdn><secure>https://cdn.example</secure></cdn>", true,
       "https://other.example/m.xml"},
      {"/m.xml", "<cdn><secure>https://cdn.example/base</secure></cdn>", true,
       "https://cdn.example/base/m.xml"},
      {"http://other.example/m.xml", "<cdn><secure>https://cdn.example</secure></cdn>", false,
       ""},
      {"/m.xml", "<cdn><secure>http://cdn.example</secure></cdn>", false, ""},
      {"/m.xml", "", false, ""},
      {"https://user@evil.example/m.xml", "", false, ""},
      {"m.xml", "<cdn><secure>https://cdn.example</secure></cdn>", false, ""},
  };
  for (const Case& c : cases) {
    const std::string vidor =
        Application("VIDOR", Package("<version>1</version><manifestUrl>" + c.manifest +
                                     "</manifestUrl><assetSize>1</assetSize>"));
    ZepApplicationsInfo info;
    EXPECT_EQ(c.ok, ZepApplication::parseApplicationsXml(info, Answer(vidor + kVorella, c.cdn)))
        << c.manifest << " " << c.cdn;
    // A refused address must not be stored either, so the field is expected to stay empty in the
    // failing cases.
    EXPECT_EQ(c.url, info.lbsManifestUrl) << c.manifest;
  }
}

TEST(ZepApplicationTest, Failures) {
  struct Case {
    std::string xml;
    const char* message;
    // The total left behind by the failed parse. The first three cases stop before any size is
    // added. A bad size in the second application leaves the 300 of the first. A missing name is
    // noticed only after its package was counted, giving 305, and two unknown applications still
    // add 7 + 8 = 15.
    int64_t total;
  } cases[] = {
      {"<applications>", "Invalid/corrupt application info xml recieved from server", 0},
      {Answer(kVidor), "Invalid number of application nodes in application info xml: 1", 0},
      {Answer(kVidor + kVorella + kVorella),
       "Invalid number of application nodes in application info xml: 3", 0},
      {Answer(kVidor + Application("Vorella", Package("<version>1</version>"))),
       "package size tag not found in application xml", 300},
      {Answer(kVidor + Application("", Package("<assetSize>5</assetSize>"))),
       "Application name tag not found in application xml", 305},
      {Answer(Application("Other", Package("<assetSize>7</assetSize>")) +
              Application("Another", Package("<assetSize>8</assetSize>"))),
       "VIDOR or Vorella application info not present", 15},
      {Answer(kVidor + Application("Vorella", Package("<assetSize>-5</assetSize>"))),
       "Invalid package size in application xml: -5", 300},
      {Answer(kVidor + Application("vorella", Package("<assetSize>1</assetSize>"))),
       "VIDOR or Vorella application info not present", 301},
  };
  for (const Case& c : cases) {
    UtilLogRecorder log;
    // Each case needs a fresh structure, since the parser fills it even on failure and old strings
    // could satisfy its final check.
    ZepApplicationsInfo info;
    EXPECT_FALSE(ZepApplication::parseApplicationsXml(info, c.xml)) << c.message;
    EXPECT_EQ(1, log.Count(std::string("50|ZepApplication|") + c.message)) << log.Text();
    EXPECT_EQ(c.total, info.totalPackageSize) << c.message;
  }
}

TEST(ZepApplicationTest, EmptyFamilyVersionAndNoCdn) {
  ZepApplicationsInfo info;
  const std::string vorella = Application("Vorella", Package("<assetSize>9</assetSize>"));
  const std::string vidor = Application(
      "VIDOR", Package("<version>2</version><manifestUrl>https://m.example/x</manifestUrl>"
                       "<assetSize>1</assetSize>"));
  // The applications come in the opposite order here, with Vorella first, and the parse must not
  // depend on that. Neither the missing version nor the missing cdn element is an error.
  ASSERT_TRUE(ZepApplication::parseApplicationsXml(info, Answer(vorella + vidor, "")));
  EXPECT_EQ("", info.familyApplicationVersion);
  EXPECT_EQ(10, info.totalPackageSize);
  EXPECT_EQ(std::string::npos, info.familyApplicationXml.find("<cdn"));

  // Sizes that would overflow saturate instead.
  const std::string huge = Application(
      "VIDOR", Package("<version>2</version><manifestUrl>https://m.example/x</manifestUrl>"
                       "<assetSize>9223372036854775807</assetSize>") +
                   Package("<assetSize>9223372036854775807</assetSize>"));
  ASSERT_TRUE(ZepApplication::parseApplicationsXml(info, Answer(huge + vorella)));
  EXPECT_EQ(INT64_MAX, info.totalPackageSize);
}

}  // namespace
