/*
 * Runs the start-up helpers against real folders, links and files made in per-test temporary
 * places, and the text helpers against tables of inputs. Rows of a table share one temporary place
 * and run in order, so a later row sees what an earlier one wrote or deleted. Where a failing call
 * must leave its output alone, the output starts with a recognisable value that has to survive the
 * call. The machine name test takes its expected fallback from the running machine, so it holds on
 * hosts of different names.
 */
#include "startup/platform/startup_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

TEST(StartupPlatformTest, DeleteSelfFromTempDeletesOnlyAFolderDirectlyInTheTemporaryFolder) {
  velna::testing::ScopedSandboxRoot sandbox;
  const std::string temp = sandbox.Path("tmp");
  velna::testing::MakeDirs(temp + "/ABC/Install.app/Contents");
  velna::testing::MakeDirs(temp + "/work/deep/Install.app");
  velna::testing::MakeDirs(sandbox.Path("elsewhere/Install.app"));
  // The link sits directly in the temporary folder, so its place is allowed and its being a link
  // is what must make the call refuse it.
  symlink((temp + "/work").c_str(), (temp + "/link").c_str());
  struct Case {
    std::string folder;
    int result;
    // State after the call, not an effect of it: the missing folder is gone with result 0, because
    // it was never there.
    bool gone;
  } cases[] = {
      {temp + "/ABC", 1, true},
      {temp, 0, false},
      {temp + "/work/deep", 0, false},
      {sandbox.Path("elsewhere"), 0, false},
      {temp + "/link", 0, false},
      {temp + "/missing", 0, true},
      {"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(NXBSUtilsMac::deleteSelfFromTemp(c.folder), c.result);
    if (!c.folder.empty()) {
      // symlink_status does not follow links, so the link row asks about the link itself and not
      // about the folder it points to.
      EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(c.folder)), c.gone);
    }
  }
  // A deletion that went through the link would empty its target, so the folder behind the link
  // must still have its content.
  EXPECT_TRUE(std::filesystem::exists(temp + "/work/deep/Install.app"));
}

TEST(StartupPlatformTest, FreeSpaceComparesWithTheRequiredBytes) {
  velna::testing::TempDir dir;
  uint64_t freeBytes = 0;
  EXPECT_TRUE(NXBSUtilsMac::hasFreeDiskSpace(dir.path(), 0, freeBytes));
  EXPECT_GT(freeBytes, 0u);
  uint64_t unchanged = 7;
  // Zero bytes would be met by any volume, so false here can come only from the path that cannot
  // be asked.
  EXPECT_FALSE(NXBSUtilsMac::hasFreeDiskSpace(dir.Path("missing/x"), 0, unchanged));
  EXPECT_EQ(unchanged, 7u);
  // The path can be asked this time; the comparison fails because no volume has 2^64 - 1 bytes
  // free.
  EXPECT_FALSE(NXBSUtilsMac::hasFreeDiskSpace(dir.path(), UINT64_MAX, freeBytes));
}

// Writes the lower-case name first, then the capitalised one beside it. With both present the
// capitalised name has to win. This needs a file system that tells letter case apart.
TEST(StartupPlatformTest, DriverXmlIsFoundUnderEitherName) {
  velna::testing::TempDir dir;
  EXPECT_EQ(NXBSUtilsMac::findDriverXml(dir.path()), "");
  dir.WriteFile("products/driver.xml", "<x/>");
  EXPECT_EQ(NXBSUtilsMac::findDriverXml(dir.path()), dir.Path("products/driver.xml"));
  dir.WriteFile("products/Driver.xml", "<x/>");
  EXPECT_EQ(NXBSUtilsMac::findDriverXml(dir.path()), dir.Path("products/Driver.xml"));
}

TEST(StartupPlatformTest, Guids) {
  EXPECT_TRUE(NXBSUtilsMac::isGuidString("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_TRUE(NXBSUtilsMac::isGuidString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // The near misses each break one rule: a last group of 11 digits, a 37th character, an X where
  // the first dash belongs, and a G among the hexadecimal digits.
  for (const char* bad :
       {"", "abc", "../../tmp/x", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F",
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0/", "0F1E2D3CX4B5A-6978-8796-A5B4C3D2E1F0",
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1G0"}) {
    EXPECT_FALSE(NXBSUtilsMac::isGuidString(bad)) << bad;
  }
  std::string guid;
  EXPECT_TRUE(utilCreateGUIDString(guid));
  EXPECT_TRUE(NXBSUtilsMac::isGuidString(guid));
}

TEST(StartupPlatformTest, StartsWithAny) {
  // An empty entry matches even an empty text, and the entry before it that does not match must
  // not end the search.
  EXPECT_TRUE(startsWithAny("", {"x", ""}));
  EXPECT_TRUE(startsWithAny("https://a/b", {"http://", "https://a/"}));
  EXPECT_FALSE(startsWithAny("https://a/b", {}));
  // The comparison is byte by byte, so letter case counts.
  EXPECT_FALSE(startsWithAny("HTTPS://a", {"https://"}));
}

// The machine's friendly name where its owner set one, else its host name.
TEST(StartupPlatformTest, MachineNameIsThePrettyHostNameElseTheHostName) {
  // The call is given one byte less than the zero-filled buffer has, so the name ends in a NUL
  // even when it is cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The fallback rows expect this name; without one they would prove nothing, so the test stops
  // here.
  ASSERT_NE(host[0], '\0');
  velna::testing::TempDir dir;
  // In the escapes row the backslashes before the quotes go and the tab is dropped without a blank
  // in its place, which gives Say "hi"now. Empty and blank-only names count as not set.
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::string name;
  } cases[] = {
      {"a pretty name", "PRETTY_HOSTNAME=\"Ana's Laptop\"\n", "Ana's Laptop"},
      {"among other keys",
       "# set by hostnamectl\nCHASSIS=laptop\nPRETTY_HOSTNAME='B\xC3\xBCro PC'\nLOCATION=Lab\n",
       "B\xC3\xBCro PC"},
      {"escapes and control characters", "PRETTY_HOSTNAME=\"Say \\\"hi\\\"\tnow\"\n",
       "Say \"hi\"now"},
      {"the last assignment", "PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"an empty pretty name", "PRETTY_HOSTNAME=\"\"\n", host},
      {"blanks only", "PRETTY_HOSTNAME=\"   \"\n", host},
      {"a commented one", "#PRETTY_HOSTNAME=\"Old\"\nCHASSIS=desktop\n", host},
      {"an empty file", "", host},
      {"no file", nullptr, host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows have left a machine-info file in the folder, so the row without a file has to
    // name a different path.
    const std::string file =
        c.content != nullptr ? dir.WriteFile("machine-info", c.content) : dir.Path("missing");
    std::string name;
    EXPECT_EQ(utilGetMachineName(name, file), 0);
    EXPECT_EQ(c.name, name);
  }
  // The machine's own file, whatever it holds, gives a name.
  std::string name;
  EXPECT_EQ(utilGetMachineName(name), 0);
  EXPECT_FALSE(name.empty());
  EXPECT_NE("unknown-machine", name);
}

}  // namespace

namespace {

// The row with another key first expects y, the text after the wanted key, so the search must
// start at that key and not at the first string of the list. An empty string counts as no data.
TEST(StartupPlatformTest, PackageDataIsTheBase64StringAfterItsKey) {
  struct Case {
    const char* what;
    std::string properties;
    bool found;
    std::string data;
  } cases[] = {
      {"key and string", "<dict>\n\t<key>PackageData</key>\n\t<string>eyJhIjoxfQ==</string>\n",
       true, "{\"a\":1}"},
      {"string of another key first",
       "<key>Other</key><string>eA==</string><key>PackageData</key><string>eQ==</string>", true,
       "y"},
      {"empty string", "<key>PackageData</key><string></string>", false, ""},
      {"no key", "<dict><key>Other</key><string>eA==</string></dict>", false, ""},
      {"key without string", "<dict><key>PackageData</key><data>eA==</data></dict>", false, ""},
      {"string never closed", "<key>PackageData</key><string>eA==", false, ""},
      {"not Base64", "<key>PackageData</key><string>&lt;x&gt;</string>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = "unchanged";
    EXPECT_EQ(NXBSUtilsMac::packageDataFromProperties(c.properties, data), c.found);
    // Rows that find nothing must leave the starting value in place, not an empty text.
    EXPECT_EQ(data, c.found ? c.data : "unchanged");
  }
}

TEST(StartupPlatformTest, NoEmbeddedPackageDataOutsideADiskImage) {
  // This test binary does not run from an attached image.
  std::string data = "unchanged";
  EXPECT_FALSE(NXBSUtilsMac::getEmbeddedPackageData("/nonexistent/Install.app", data));
  EXPECT_EQ(data, "unchanged");
}

TEST(StartupPlatformTest, FilePackagesAreFoldersWithABundleExtension) {
  velna::testing::TempDir dir;
  // The folder named .app has nothing before the extension, and Contents lies inside a package
  // without being one; neither may count.
  for (const char* folder : {"Install.app", "Tool.APP", "Kit.framework", "Setup.pkg", "plain",
                             "dotted.folder", ".app", "Install.app/Contents"}) {
    velna::testing::MakeDirs(dir.Path(folder));
  }
  dir.WriteFile("file.app", "not a folder");
  // The two links are opposites: shortcut has no extension but leads to a package, link.app has
  // one but leads to a plain folder. The expected results show that the name of the target
  // decides, not that of the link.
  ASSERT_EQ(0, symlink(dir.Path("Install.app").c_str(), dir.Path("shortcut").c_str()));
  ASSERT_EQ(0, symlink(dir.Path("plain").c_str(), dir.Path("link.app").c_str()));
  struct Case {
    std::string path;
    bool package;
  } cases[] = {
      {dir.Path("Install.app"), true}, {dir.Path("Install.app/"), true},
      {dir.Path("Tool.APP"), true},    {dir.Path("Kit.framework"), true},
      {dir.Path("Setup.pkg"), true},   {dir.Path("shortcut"), true},
      {dir.Path("plain"), false},      {dir.Path("dotted.folder"), false},
      {dir.Path(".app"), false},       {dir.Path("Install.app/Contents"), false},
      {dir.Path("file.app"), false},   {dir.Path("missing.app"), false},
      {dir.Path("link.app"), false},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.package, utilIsFilePackage(c.path)) << c.path;
}

}  // namespace
