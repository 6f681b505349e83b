#include "ui/mediator/view_page_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/files/file_utils.h"
#include "testing/temp_dir.h"

namespace velna::ui {
namespace {

TEST(ViewPageDataTest, ResourceTableByResolution) {
  Json::Value normal;
  Json::Value high;
  AddPageResources("/tmp/res", false, normal);
  AddPageResources("/tmp/res", true, high);
  ASSERT_EQ(16u, normal.size());
  EXPECT_EQ("/tmp/res/main.html", normal["mainhtml"].asString());
  EXPECT_EQ("/tmp/res/content.html", high["contenthtml"].asString());
  EXPECT_EQ("/tmp/res/images/folder-open.svg", high["folderopen"].asString());
  EXPECT_EQ("/tmp/res/images/appIcon.png", normal["appIcon"].asString());
  EXPECT_EQ("/tmp/res/images/appIcon2x.png", high["appIcon"].asString());
  EXPECT_EQ("/tmp/res/images/spinner2x.gif", high["spinner"].asString());
  EXPECT_EQ("/tmp/res/images/transparent.gif", high["transparent"].asString());
  // Nine image rows change with the resolution; "transparent" stays.
  int changed = 0;
  for (const auto& key : normal.getMemberNames()) {
    if (normal[key] != high[key]) ++changed;
  }
  EXPECT_EQ(9, changed);
  // Entries already in the map (the carousel) stay.
  Json::Value map(Json::objectValue);
  map["carouselHtml"] = "/x/index.html";
  AddPageResources("/r", false, map);
  EXPECT_EQ("/x/index.html", map["carouselHtml"].asString());
  EXPECT_EQ(17u, map.size());
}

// Every file of the table ships with the pages.
TEST(ViewPageDataTest, ResourceFilesShip) {
  for (const PageResourceRow& row : PageResourceRows()) {
    for (const char* file : {row.file, row.file2x}) {
      std::string path = std::string(VELNA_WEB_SOURCE_DIR) + "/" + row.folder + "/" + file;
      EXPECT_TRUE(VORERaruz::FileUtils::PathExists(path)) << path;
    }
  }
}

TEST(ViewPageDataTest, LocaleNames) {
  for (const char* good : {"en_US", "fr_FR", "de", "zh_Hant_TW", "pt-BR", "fil_PH"}) {
    EXPECT_TRUE(IsValidLocaleName(good)) << good;
  }
  for (const char* bad :
       {"", "e", "../en_US", "en_US/../../x", "en_US.json", "en__US", "en_", "/etc/passwd",
        "en_US\n", "abcd_EF", "en_A_B_C_D", "en_ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"}) {
    EXPECT_FALSE(IsValidLocaleName(bad)) << bad;
  }
}

TEST(ViewPageDataTest, DictionaryFiles) {
  velna::testing::TempDir dir;
  const std::string good = dir.Path("good.json");
  const std::string list = dir.Path("list.json");
  const std::string broken = dir.Path("broken.json");
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(
      good,
      "{\"WindowTitle\":{\"message\":\"Installer f\xC3\xBCr {0}\"},\"N\":{\"message\":3}}"));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(list, "[1,2]"));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(broken, "{\"a\":"));
  Json::Value dictionary;
  ASSERT_TRUE(LoadDictionaryFile(good, dictionary));
  EXPECT_EQ("Installer f\xC3\xBCr {0}", LocalizedString(dictionary, "WindowTitle"));
  EXPECT_EQ("", LocalizedString(dictionary, "N"));
  EXPECT_EQ("", LocalizedString(dictionary, "Missing"));
  Json::Value kept = dictionary;
  EXPECT_FALSE(LoadDictionaryFile(list, dictionary));
  EXPECT_FALSE(LoadDictionaryFile(broken, dictionary));
  EXPECT_FALSE(LoadDictionaryFile(dir.Path("none.json"), dictionary));
  EXPECT_EQ(kept, dictionary);
  EXPECT_EQ("", LocalizedString(Json::Value(), "WindowTitle"));
}

TEST(ViewPageDataTest, WindowTitles) {
  EXPECT_EQ("Install Alpha", FormatWindowTitle("Install {0}", "Alpha"));
  EXPECT_EQ("Alpha", FormatWindowTitle("", "Alpha"));
  EXPECT_EQ("Alpha and Alpha", FormatWindowTitle("{0} and {0}", "Alpha"));
  EXPECT_EQ("Installer", FormatWindowTitle("Installer", "Alpha"));
}

TEST(ViewPageDataTest, ContentAddressEncodesValues) {
  EXPECT_EQ(
      "/r/content.html?sapCode=VLNA&locale=en_US&productName=Velna%20Draw%20%26%20Co%3Dx%23"
      "&productVersion=1.0",
      BuildContentURL("/r/content.html", {{"sapCode", "VLNA"},
                                          {"locale", "en_US"},
                                          {"productName", "Velna Draw & Co=x#"},
                                          {"productVersion", "1.0"}}));
  EXPECT_EQ("a?x=%C3%A9%2F%3F%00",
            BuildContentURL("a", {{"x", std::string("\xC3\xA9/?\0", 5)}}));
  EXPECT_EQ("a", BuildContentURL("a", {}));
  EXPECT_EQ("AZaz09-._~", PercentEncode("AZaz09-._~"));
}

TEST(ViewPageDataTest, SecretsMasked) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"{\"userName\":\"bob\",\"password\":\"s3cr3t\",\"rememberMe\":\"true\"}\n",
       "{\"userName\":\"****\",\"password\":\"****\",\"rememberMe\":\"true\"}\n"},
      {"<messageData><password>s3cr3t</password><proxyPassword>p</proxyPassword></messageData>",
       "<messageData><password>****</password><proxyPassword>****</proxyPassword></"
       "messageData>"},
      {"<messageData><deviceToken>dt-1</deviceToken></messageData>",
       "<messageData><deviceToken>****</deviceToken></messageData>"},
      {"https://identity.velna.test/cb?device_token=abc.def&state=1#frag",
       "https://identity.velna.test/cb?device_token=****&state=1#frag"},
      {"<zulURL>https://identity.velna.test/cb?x=1&amp;DeviceToken=abc</zulURL>",
       "<zulURL>https://identity.velna.test/cb?x=1&amp;DeviceToken=****</zulURL>"},
      {"token eyJhbGciOi.eyJzdWIi.c2ln here", "token **** here"},
      {"{\"progress\":\"42\"}", "{\"progress\":\"42\"}"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, MaskSecretsForLog(c.in)) << c.in;
}

TEST(ViewPageDataTest, FilesOnlyInsideTheFolder) {
  velna::testing::TempDir dir;
  const std::string downloads = dir.Path("downloads");
  const std::string other = dir.Path("other");
  ASSERT_TRUE(VORERaruz::FileUtils::CreateDirectoryAtPath(downloads + "/sub", false));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateDirectoryAtPath(other, false));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(downloads + "/pkg.zip", "x"));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(other + "/evil.sh", "x"));
  ASSERT_EQ(0, symlink((other + "/evil.sh").c_str(), (downloads + "/link.zip").c_str()));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(dir.Path("downloads2"), "x"));
  std::string resolved;
  EXPECT_TRUE(ResolveFileInsideFolder(downloads + "/pkg.zip", downloads, resolved));
  EXPECT_EQ(downloads + "/pkg.zip", resolved);
  EXPECT_TRUE(
      ResolveFileInsideFolder(downloads + "/sub/../pkg.zip", downloads + "/", resolved));
  for (const std::string& path :
       {other + "/evil.sh", downloads + "/../other/evil.sh", downloads + "/link.zip",
        downloads + "/sub", downloads + "/missing.zip", dir.Path("downloads2"),
        std::string()}) {
    EXPECT_FALSE(ResolveFileInsideFolder(path, downloads, resolved)) << path;
  }
  EXPECT_FALSE(ResolveFileInsideFolder(downloads + "/pkg.zip", "", resolved));
}

TEST(ViewPageDataTest, WebAddresses) {
  for (const char* good : {"https://velna.test/a?b=1", "HTTP://velna.test", "http://h:8080/"}) {
    EXPECT_TRUE(IsWebAddress(good)) << good;
  }
  for (const char* bad :
       {"", "file:///etc/passwd", "javascript:alert(1)", "https://", "https:///x",
        "https://a b", "ftp://velna.test", "https://a\n", "/messageData/url", "velna.test"}) {
    EXPECT_FALSE(IsWebAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace velna::ui
