/*
 * Checks the helpers that prepare what the installer's page is given and judge what it names in
 * return: resource paths, dictionaries, titles, content addresses, log masking, file and web
 * address checks, the quit question and the page journal. The tests share no state. Most feed
 * literal inputs to one function, with accepted and refused inputs in separate loops that print
 * the failing one. Those that need files build them in their own temporary directory, and the
 * journal test replays one growing record, so its steps depend on their order.
 */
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
  // Both maps start as null values, so this also covers AddPageResources turning a null value into
  // an object.
  Json::Value normal;
  Json::Value high;
  AddPageResources("/tmp/res", false, normal);
  AddPageResources("/tmp/res", true, high);
  // The size counts distinct keys: two rows with the same key would overwrite each other and give
  // 15. A row added to the table changes this number and the 17 below, and the 9 too if its two
  // files differ.
  ASSERT_EQ(16u, normal.size());
  EXPECT_EQ("/tmp/res/main.html", normal["mainhtml"].asString());
  // A row with an empty folder must not leave a double slash, and a page has the same file at both
  // resolutions.
  EXPECT_EQ("/tmp/res/content.html", high["contenthtml"].asString());
  EXPECT_EQ("/tmp/res/images/folder-open.svg", high["folderopen"].asString());
  EXPECT_EQ("/tmp/res/images/appIcon.png", normal["appIcon"].asString());
  EXPECT_EQ("/tmp/res/images/appIcon2x.png", high["appIcon"].asString());
  EXPECT_EQ("/tmp/res/images/spinner2x.gif", high["spinner"].asString());
  EXPECT_EQ("/tmp/res/images/transparent.gif", high["transparent"].asString());
  // Nine image rows change with the resolution; "transparent" stays.
  int changed = 0;
  for (const auto& key : normal.getMemberNames()) {
    // Indexing `high` with a key it lacks yields null, which differs from the path in `normal`, so
    // a row left out at high resolution would also raise the count.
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
      // An empty folder gives two slashes in a row here, which a POSIX path treats as one.
      std::string path = std::string(VELNA_WEB_SOURCE_DIR) + "/" + row.folder + "/" + file;
      EXPECT_TRUE(VORERaruz::FileUtils::PathExists(path)) << path;
    }
  }
}

TEST(ViewPageDataTest, LocaleNames) {
  for (const char* good : {"en_US", "fr_FR", "de", "zh_Hant_TW", "pt-BR", "fil_PH"}) {
    EXPECT_TRUE(IsValidLocaleName(good)) << good;
  }
  // The refused names cover path characters, empty parts, a trailing newline, a one-letter and a
  // four-letter language, four parts after the language, and a last name of 3 + 31 = 34
  // characters, over the limit of 32.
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
  // The member "N" has a number as its message, so the lookup below must give an empty string
  // instead of converting 3 to text.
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
  // The copy is taken before the three failing loads: valid JSON that is an array, JSON cut short,
  // and a file that does not exist. Comparing with it afterwards shows that a failure leaves the
  // loaded dictionary whole, not cleared or half replaced.
  Json::Value kept = dictionary;
  EXPECT_FALSE(LoadDictionaryFile(list, dictionary));
  EXPECT_FALSE(LoadDictionaryFile(broken, dictionary));
  EXPECT_FALSE(LoadDictionaryFile(dir.Path("none.json"), dictionary));
  EXPECT_EQ(kept, dictionary);
  // A null dictionary, as before any load, is looked up like an empty one.
  EXPECT_EQ("", LocalizedString(Json::Value(), "WindowTitle"));
}

TEST(ViewPageDataTest, WindowTitles) {
  EXPECT_EQ("Install Alpha", FormatWindowTitle("Install {0}", "Alpha"));
  EXPECT_EQ("Alpha", FormatWindowTitle("", "Alpha"));
  EXPECT_EQ("Alpha and Alpha", FormatWindowTitle("{0} and {0}", "Alpha"));
  EXPECT_EQ("Installer", FormatWindowTitle("Installer", "Alpha"));
}

TEST(ViewPageDataTest, ContentAddressEncodesValues) {
  // The product name holds the characters that would break the query if left raw: "&" would start
  // another parameter, "#" would end the query, and "=" and the spaces are encoded too. The pairs
  // keep the order in which they are given.
  EXPECT_EQ(
      "/r/content.html?sapCode=VLNA&locale=en_US&productName=Velna%20Draw%20%26%20Co%3Dx%23"
      "&productVersion=1.0",
      BuildContentURL("/r/content.html", {{"sapCode", "VLNA"},
                                          {"locale", "en_US"},
                                          {"productName", "Velna Draw & Co=x#"},
                                          {"productVersion", "1.0"}}));
  // The length 5 is given because a string built from the literal alone would stop at the zero
  // byte. Encoding works byte by byte, so the two-byte letter becomes %C3%A9 and the zero byte
  // %00.
  EXPECT_EQ("a?x=%C3%A9%2F%3F%00",
            BuildContentURL("a", {{"x", std::string("\xC3\xA9/?\0", 5)}}));
  // Without pairs not even the "?" is added.
  EXPECT_EQ("a", BuildContentURL("a", {}));
  EXPECT_EQ("AZaz09-._~", PercentEncode("AZaz09-._~"));
}

TEST(ViewPageDataTest, SecretsMasked) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The mask is four asterisks whatever the length of the secret. It replaces the value only: the
  // closing tag, the quote, "&state=1" and "#frag" stay, so the log line keeps its structure. The
  // spellings deviceToken, device_token and DeviceToken all count, and a sign-in token is masked
  // across its dots up to the space. Text without secrets comes back unchanged.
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
  // The folder "downloads" does not exist yet, so this call has to create it along with "sub".
  ASSERT_TRUE(VORERaruz::FileUtils::CreateDirectoryAtPath(downloads + "/sub", false));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateDirectoryAtPath(other, false));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(downloads + "/pkg.zip", "x"));
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(other + "/evil.sh", "x"));
  // The link lies inside the folder but its target does not. Only a check on the real location,
  // not on the name, refuses it.
  ASSERT_EQ(0, symlink((other + "/evil.sh").c_str(), (downloads + "/link.zip").c_str()));
  // This name begins with the folder's whole path, so a plain prefix comparison without a
  // separator would wrongly take it as lying inside.
  ASSERT_TRUE(VORERaruz::FileUtils::CreateFileWithContentAtPath(dir.Path("downloads2"), "x"));
  std::string resolved;
  EXPECT_TRUE(ResolveFileInsideFolder(downloads + "/pkg.zip", downloads, resolved));
  // `resolved` is the real path, so this equality relies on the temporary directory's own path
  // containing no symbolic links.
  EXPECT_EQ(downloads + "/pkg.zip", resolved);
  // A ".." that stays inside the folder is accepted, and so is a trailing slash on the folder.
  EXPECT_TRUE(
      ResolveFileInsideFolder(downloads + "/sub/../pkg.zip", downloads + "/", resolved));
  for (const std::string& path :
       {other + "/evil.sh", downloads + "/../other/evil.sh", downloads + "/link.zip",
        downloads + "/sub", downloads + "/missing.zip", dir.Path("downloads2"),
        std::string()}) {
    EXPECT_FALSE(ResolveFileInsideFolder(path, downloads, resolved)) << path;
  }
  // An empty folder contains nothing, not even a file that exists.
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

TEST(ViewPageDataTest, WebOrigins) {
  // Origins are meant to be compared as whole strings, so an address with the default port written
  // out must equal one without it: both give ":443". User information before "@" is dropped, and a
  // host that merely starts with another host's name keeps its full name and so differs.
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Identity.velna.test/zul/authorize/v1/?a=1", "https://identity.velna.test:443"},
      {"https://identity.velna.test:443/x", "https://identity.velna.test:443"},
      {"https://127.0.0.1:40123/zul", "https://127.0.0.1:40123"},
      {"HTTP://velna.test", "http://velna.test:80"},
      {"https://user@identity.velna.test/", "https://identity.velna.test:443"},
      {"https://identity.velna.test.evil.test/", "https://identity.velna.test.evil.test:443"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"https:///x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WebOrigin(c.url), c.origin) << c.url;
}

// What the quit question says, by the run and by how far its work has come.
TEST(ViewPageDataTest, QuitQuestionTextByWhatQuittingLeaves) {
  // The media flag matters only once work has begun: mode 2 gives the same key for both values
  // before that. Mode 1 gives one key whether or not work has begun.
  struct Case {
    int mode;
    bool begun;
    bool fromMedia;
    const char* key;
  } cases[] = {
      {0, false, false, "QuitConfirmationTextBeforeInstall"},  // privacy, sign-in, options
      {0, false, true, "QuitConfirmationTextBeforeInstall"},
      {0, true, false, "QuitConfirmationText"},      // the download is kept
      {0, true, true, "QuitConfirmationTextMedia"},  // nothing is kept
      {4, false, false, "QuitConfirmationTextBeforeInstall"},
      {4, true, true, "QuitConfirmationTextMedia"},
      {5, true, false, "QuitConfirmationText"},
      {2, false, false, "QuitConfirmationTextBeforeUpdate"},  // offered, no network at start
      {2, false, true, "QuitConfirmationTextBeforeUpdate"},
      {2, true, false, "QuitConfirmationText"},
      {2, true, true, "QuitConfirmationTextMedia"},
      {6, false, false, "QuitConfirmationTextBeforeDownload"},  // the package's options
      {6, true, false, "QuitConfirmationTextDownload"},
      {1, false, false, "QuitConfirmationTextUninstall"},
      {1, true, false, "QuitConfirmationTextUninstall"},
  };
  for (const Case& c : cases) {
    // The function returns a C string, so the text is compared, not the pointer.
    EXPECT_STREQ(c.key, QuitQuestionTextKey(c.mode, c.begun, c.fromMedia))
        << c.mode << " " << c.begun << " " << c.fromMedia;
  }
}

TEST(ViewPageDataTest, AFolderHoldsAPackageWhenAZipFileLiesInIt) {
  velna::testing::TempDir dir;
  const std::string media = dir.Path("media");
  ASSERT_EQ(0, mkdir(media.c_str(), 0755));
  EXPECT_FALSE(HoldsProductPackage(media));
  EXPECT_FALSE(HoldsProductPackage(""));
  EXPECT_FALSE(HoldsProductPackage(dir.Path("missing")));
  // A folder or a link named like a package is none.
  ASSERT_EQ(0, mkdir((media + "/VLNA.zip").c_str(), 0755));
  dir.WriteFile("elsewhere.zip", "zip");
  // The link's target is a real .zip file, so it is refused for being a link and not because it
  // leads nowhere.
  ASSERT_EQ(0, symlink(dir.Path("elsewhere.zip").c_str(), (media + "/link.zip").c_str()));
  dir.WriteFile("media/notes.txt", "text");
  // The decoys must be checked before Kit.zip is written, because one real package makes the
  // answer true whatever else lies in the folder.
  EXPECT_FALSE(HoldsProductPackage(media));
  dir.WriteFile("media/Kit.zip", "zip");
  EXPECT_TRUE(HoldsProductPackage(media));
}

// A page loaded again is brought back to its screen: the lasting values, the
// last screen, the latest update of each kind on it; no question, warning or
// "initialize".
TEST(ViewPageDataTest, TheJournalBringsAFreshPageBackToItsScreen) {
  PageJournal journal;
  EXPECT_TRUE(journal.replay().empty());
  journal.record("initialize", "{}");
  journal.record("showMainScreen", "{\"a\":\"1\"}");
  journal.record("updateProgress", "{\"progress\":\"5\"}");
  journal.record("updateCodexVersion", "{\"v\":\"2.0\"}");
  journal.record("showUpdateAvailableScreen", "{\"n\":\"notes\"}");
  // The second screen has replaced the first and dropped its progress of 5. The version, recorded
  // before that screen, survives and is replayed ahead of it.
  EXPECT_EQ(
      (std::vector<PageJournal::Message>{{"updateCodexVersion", "{\"v\":\"2.0\"}"},
                                         {"showUpdateAvailableScreen", "{\"n\":\"notes\"}"}}),
      journal.replay());
  journal.record("showMainScreen", "{}");
  journal.record("updateProgress", "{\"progress\":\"10\"}");
  journal.record("showQuitConfirmation", "{}");
  journal.record("showWarningAlert", "{}");
  journal.record("updateProgress", "{\"progress\":\"40\"}");
  journal.record("updateCodexVersion", "{\"v\":\"2.1\"}");
  // Progress 40 has replaced 10 and version 2.1 has replaced 2.0, so each name appears once. The
  // question and the warning recorded in between left no trace.
  EXPECT_EQ((std::vector<PageJournal::Message>{{"updateCodexVersion", "{\"v\":\"2.1\"}"},
                                               {"showMainScreen", "{}"},
                                               {"updateProgress", "{\"progress\":\"40\"}"}}),
            journal.replay());
  // An error page over the progress: the progress is gone from the screen.
  journal.record("showErrorAlert", "{\"errorCode\":\"113\"}");
  journal.record("showInstallOptionScreen", "{}");
  journal.record("pathSelectedInFileBrowser", "{\"selectedPath\":\"/opt\"}");
  journal.record("showErrorAlertForPath", "{\"errorCode\":\"7\"}");
  EXPECT_EQ((std::vector<PageJournal::Message>{
                {"updateCodexVersion", "{\"v\":\"2.1\"}"},
                {"showInstallOptionScreen", "{}"},
                {"pathSelectedInFileBrowser", "{\"selectedPath\":\"/opt\"}"},
                {"showErrorAlertForPath", "{\"errorCode\":\"7\"}"}}),
            journal.replay());
  // The folder the options are told just before they show (the download
  // folder), and the one chosen on a screen, stay with the next screens:
  // the page keeps its folder for the run.
  journal.record("pathSelectedInFileBrowser", "{\"selectedPath\":\"/srv/downloads\"}");
  // The folder was recorded before this screen but is replayed after it, with "/srv/downloads" in
  // place of "/opt". The path error belonged to the earlier screen and is gone. Empty data is kept
  // as it is.
  journal.record("showDownloadOptionScreen", "");
  EXPECT_EQ((std::vector<PageJournal::Message>{
                {"updateCodexVersion", "{\"v\":\"2.1\"}"},
                {"showDownloadOptionScreen", ""},
                {"pathSelectedInFileBrowser", "{\"selectedPath\":\"/srv/downloads\"}"}}),
            journal.replay());
  journal.record("showMainScreen", "{}");
  journal.record("updateProgress", "{\"progress\":\"3\"}");
  // The folder outlives another screen change and comes before the progress, which was recorded
  // later.
  EXPECT_EQ((std::vector<PageJournal::Message>{
                {"updateCodexVersion", "{\"v\":\"2.1\"}"},
                {"showMainScreen", "{}"},
                {"pathSelectedInFileBrowser", "{\"selectedPath\":\"/srv/downloads\"}"},
                {"updateProgress", "{\"progress\":\"3\"}"}}),
            journal.replay());
}

}  // namespace
}  // namespace velna::ui
