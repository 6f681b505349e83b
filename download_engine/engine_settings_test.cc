#include "download_engine/engine_settings.h"

#include <gtest/gtest.h>

#include "download_engine/url_parts.h"

namespace {

struct ClampCase {
  uint8_t adaptive;
  uint64_t segmentIn;
  uint64_t threadsIn;
  uint64_t segmentOut;
  uint64_t threadsOut;
};

TEST(EngineSettingsTest, PreferenceClampsAndLimits) {
  const ClampCase cases[] = {
      {0, 1000, 0, 65536, 12},        // below the minimum; thread count 0 keeps 12
      {0, 65535, 5, 65536, 5},
      {0, 65536, 15, 65536, 15},
      {0, 8 * 1024 * 1024, 20, 4194304, 12},  // above the maximum; 20 keeps the current
      {0, 4194304, 16, 4194304, 12},
      {0, 2097152, 1, 2097152, 1},
      {1, 2097152, 20, 2097152, 20},  // adaptive takes 1..50
      {1, 2097152, 50, 2097152, 50},
      {1, 2097152, 0, 2097152, 40},   // else 40
      {1, 2097152, 51, 2097152, 40},
  };
  for (const ClampCase& c : cases) {
    DLEEngineSettings settings;
    DLEPrefStruct prefs;
    prefs.adaptive = c.adaptive;
    prefs.segmentSize = c.segmentIn;
    prefs.threadCount = c.threadsIn;
    settings.copyPreferences(prefs);
    EXPECT_EQ(settings.segmentSize, c.segmentOut) << c.segmentIn;
    EXPECT_EQ(settings.threadCount, c.threadsOut) << c.threadsIn << " adaptive " << +c.adaptive;
  }
}

TEST(EngineSettingsTest, ThreadCountOutOfRangeKeepsThePreviousOne) {
  DLEEngineSettings settings;
  DLEPrefStruct prefs;
  prefs.threadCount = 7;
  settings.copyPreferences(prefs);
  prefs.threadCount = 20;
  settings.copyPreferences(prefs);
  EXPECT_EQ(settings.threadCount, 7u);
}

TEST(EngineSettingsTest, EmptyCredentialsKeepStoredOnesAndFlagsAreCopied) {
  DLEEngineSettings settings;
  DLEPrefStruct prefs;
  prefs.proxyUserName = "DOMAIN\\user";
  prefs.proxyPassword = "secret";
  prefs.serverUserName = "server";
  prefs.serverPassword = "pw";
  prefs.compression = 0;
  prefs.noRetrial = 1;
  prefs.maxRetryAfter = 120;
  prefs.rawUrl = 1;
  prefs.filePartStart = 10;
  prefs.filePartLength = 20;
  settings.copyPreferences(prefs);
  settings.copyPreferences(DLEPrefStruct());
  EXPECT_EQ(settings.proxyUserName, "DOMAIN\\user");
  EXPECT_EQ(settings.proxyPassword, "secret");
  EXPECT_EQ(settings.serverUserName, "server");
  EXPECT_EQ(settings.serverPassword, "pw");
  EXPECT_EQ(settings.compression, 1);  // never copied
  EXPECT_EQ(settings.rawUrl, 0);
  settings.copyPreferences(prefs);
  EXPECT_EQ(settings.noRetrialPreference, 1);
  EXPECT_EQ(settings.maxRetryAfterPreference, 120u);
  EXPECT_EQ(settings.filePartStart, 10u);
  EXPECT_EQ(settings.filePartLength, 20u);
  EXPECT_EQ(settings.rawUrl, 1);
}

TEST(EngineSettingsTest, ExtraHeadersMergeOrReplace) {
  DLEEngineSettings settings;
  DLEPrefStruct prefs;
  prefs.extraHeaders = {{"X-B", "1"}, {"X-A", "2"}};
  settings.copyPreferences(prefs);
  EXPECT_EQ(settings.extraHeaders, (std::vector<HTTPHeader>{{"X-A", "2"}, {"X-B", "1"}}));

  prefs.extraHeaders = {{"X-B", "3"}, {"X-C", "4"}};
  settings.copyPreferences(prefs);
  EXPECT_EQ(settings.extraHeaders,
            (std::vector<HTTPHeader>{{"X-A", "2"}, {"X-B", "3"}, {"X-C", "4"}}));

  prefs.replaceHeaders = 1;
  prefs.extraHeaders = {{"X-D", "5"}};
  settings.copyPreferences(prefs);
  EXPECT_EQ(settings.extraHeaders, (std::vector<HTTPHeader>{{"X-D", "5"}}));

  prefs.extraHeaders.clear();
  settings.copyPreferences(prefs);
  EXPECT_TRUE(settings.extraHeaders.empty());
}

struct UrlCase {
  const char* url;
  bool ok;
  bool https;
  const char* host;
  uint32_t port;
  const char* path;
  const char* last;
};

TEST(UrlSplitTest, Table) {
  const UrlCase cases[] = {
      {"https://cdn.example.test:8443/dir/file.zip", true, true, "cdn.example.test", 8443,
       "dir/file.zip", "file.zip"},
      {"http://cdn.example.test/a/b.bin", true, false, "cdn.example.test", 80, "a/b.bin",
       "b.bin"},
      {"https://cdn.example.test/a.bin", true, true, "cdn.example.test", 443, "a.bin",
       "a.bin"},
      {"HTTPS://CDN.example.test/x.zip", true, true, "CDN.example.test", 443, "x.zip",
       "x.zip"},
      {"http://[::1]:8080/pkg/p.zip", true, false, "[::1]", 8080, "pkg/p.zip", "p.zip"},
      {"https://[2001:db8::5]/p.zip", true, true, "[2001:db8::5]", 443, "p.zip", "p.zip"},
      {"https://user:pass@host.test:9000/d/f.zip", true, true, "host.test", 9000, "d/f.zip",
       "f.zip"},
      {"http://host.test/dir/", true, false, "host.test", 80, "dir/", ""},
      {"http://host.test", true, false, "host.test", 80, "", ""},
      {"http://host.test/f.zip?sig=a%20b&x=1", true, false, "host.test", 80,
       "f.zip?sig=a%20b&x=1", "f.zip"},
      {"host.test:81/f.zip", true, false, "host.test", 81, "f.zip", "f.zip"},
      {"http://host.test/my file.zip", true, false, "host.test", 80, "my file.zip",
       "my file.zip"},
      {"http://", false, false, "", 0, "", ""},
      {"https://host.test:99999/f", false, false, "", 0, "", ""},
  };
  for (const UrlCase& c : cases) {
    dle::UrlParts parts;
    ASSERT_EQ(dle::SplitUrl(c.url, parts), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(parts.https, c.https) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.lastComponent, c.last) << c.url;
  }
}

TEST(EngineSettingsTest, InitFromInputDerivesNamesAndDefaults) {
  DLEEngineSettings settings;
  DLEInputStruct input;
  input.serverfullpath = "https://cdn.example.test:8443/dir/file.zip";
  input.serverfullpathForHeadCall = "https://other.test/head/path.zip";
  input.targetFolder = "/tmp/downloads";
  ASSERT_TRUE(settings.initFromInput(input));
  EXPECT_EQ(settings.port, 8443u);
  EXPECT_EQ(settings.https, 1);
  EXPECT_EQ(settings.host, "cdn.example.test");
  EXPECT_EQ(settings.path, "dir/file.zip");
  EXPECT_EQ(settings.headPath, "head/path.zip");
  EXPECT_EQ(settings.targetFileName, "file.zip");
  EXPECT_EQ(settings.tempFileName, "file.zip.rqmdownload");
  EXPECT_EQ(settings.targetFolder, "/tmp/downloads/");
  EXPECT_EQ(settings.resumeFilePath(), "/tmp/downloads/file.zip.rqmdownload.rqmd");
  EXPECT_EQ(settings.userAgent, "Vorella");
  EXPECT_EQ(settings.referer, "Velna.referer");
  EXPECT_EQ(settings.threadCount, 12u);

  input.targetFileName = "named.bin";
  input.targetFolder.clear();
  input.userAgent = "Agent/1";
  ASSERT_TRUE(settings.initFromInput(input));
  EXPECT_EQ(settings.targetFileName, "named.bin");
  EXPECT_EQ(settings.targetFolder, "");
  EXPECT_EQ(settings.userAgent, "Agent/1");
}

TEST(EngineSettingsTest, InitRefusals) {
  const char* refusedUrls[] = {"", "http://host.test/dir/", "http://host.test",
                               "http://host.test/..", "http://"};
  for (const char* url : refusedUrls) {
    DLEEngineSettings settings;
    DLEInputStruct input;
    input.serverfullpath = url;
    EXPECT_FALSE(settings.initFromInput(input)) << url;
    EXPECT_TRUE(settings.host.empty());
  }
  const char* refusedNames[] = {"..", ".", "a/b", "../x"};
  for (const char* name : refusedNames) {
    DLEEngineSettings settings;
    DLEInputStruct input;
    input.serverfullpath = "http://host.test/f.zip";
    input.targetFileName = name;
    EXPECT_FALSE(settings.initFromInput(input)) << name;
  }
}

}  // namespace
