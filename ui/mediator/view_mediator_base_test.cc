/*
 * Checks on real files below a sandbox root how the mediator base fills the page's resources,
 * keeps and carries over the product icon folder, and posts messages. The fixture lays out an
 * installer's media and a list of one product; a test then builds a bare mediator for a mode,
 * calls its copy methods and compares folders, permissions, resource map and log lines. The shared
 * resources directory belongs to the process and not to a mediator, so loops whose passes must
 * start empty delete it themselves, and TearDown removes what is left. The icon folder outlives a
 * mediator too, so those loops also clear the Installer folder.
 */
#include "ui/mediator/view_mediator_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/extract/zip_builder_testutil.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/testsupport/product_list_testutil.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"
#include "workflows/gateway/message_gateway.h"

namespace {

using velna::startup_testing::FillProductList;
using velna::startup_testing::TestProduct;
using velna::testing::FolderEntries;
using velna::testing::ReadFile;

// A mediator with nothing of its own, for the shared parts.
class BareMediator : public ViewMediatorBase {
 public:
  using ViewMediatorBase::getProductIconFolderPath;
  using ViewMediatorBase::ViewMediatorBase;
  void run() override {}
  void handleMessageFromGateway(const std::string&, const std::string&) override {}
  void cancelForSignal(int) override {}
};

// Guards g_posted. The router locks it for each message, so a test must not hold it while sending:
// the mutex is not recursive and the send returns only after the message has been handled.
std::mutex g_postedMutex;
std::vector<std::string> g_posted;  // "<channel>|<envelope>"

// A plain function and not a capturing lambda, because setCallback is given its address; that is
// why the record lives in globals and has to be cleared by the test that uses it.
void RecordingRouter(int channel, const std::string& envelope) {
  std::lock_guard<std::mutex> lock(g_postedMutex);
  g_posted.push_back(std::to_string(channel) + "|" + envelope);
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the set-id
// and sticky bits, so 01777 does not pass for 0777. A path that cannot be read gives 0, which
// fails every comparison made here.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool Exists(const std::string& path) { return VORERaruz::FileUtils::PathExists(path); }

// An installer's media in the sandbox: the bundle with its resources and
// the "resources" folder beside it, and the product list of one product.
class ViewMediatorBaseTest : public ::testing::Test {
 protected:
  // The text of each file tells its origin when a copy is read back: "icon" can only be the
  // media's normal icon, "icon2x" the high-resolution one. Tests that need other media add or
  // remove files afterwards.
  void SetUp() override {
    media_ = sandbox_.Path("media");
    bundle_ = media_ + "/Install.app";
    sandbox_.dir().WriteFile("media/Install.app/Contents/Resources/main.html", "<html/>");
    sandbox_.dir().WriteFile("media/Install.app/Contents/Resources/images/qvIcon.png", "qv");
    sandbox_.dir().WriteFile("media/resources/content/images/appIcon.png", "icon");
    sandbox_.dir().WriteFile("media/resources/content/images/appIcon2x.png", "icon2x");
    sandbox_.dir().WriteFile("media/resources/config.xml", "<Config/>");
    sandbox_.dir().WriteFile("media/resources/carousel/index.html", "<carousel/>");
    sandbox_.dir().WriteFile("media/resources/carousel/slide.js", "js");
    // The machine-wide shared folder, which here lies below the sandbox root; the tests rely on
    // that when they cut the root off its path to write into it.
    ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(23, shared_));
    icons_ = shared_ + "/Installer/Icons";
    ASSERT_TRUE(FillProductList(list_, {TestProduct("VLNA", "1.0")}));
  }
  // Runs before the members are destroyed, so the directory goes while the sandbox still stands.
  // Without it the next test in this process would get the same path with the old content. The
  // result is also true when no directory was made.
  void TearDown() override { EXPECT_TRUE(ViewMediatorBase::deleteResourcesDirectoryInTemp()); }

  // Sets the application folders before handing the mediator out; otherwise it would read the
  // resources of the running test program. The mediator keeps plain pointers to the fixture's
  // members and must not outlive them. No analytics manager is given.
  std::unique_ptr<BareMediator> Make(int mode) {
    auto mediator = std::make_unique<BareMediator>(&gateway_, &config_, mode, nullptr, &list_);
    mediator->setApplicationFolders(bundle_, media_);
    return mediator;
  }
  // A fixed name for the product of SetUp. It does not follow list_, so after an update to 2.0 it
  // still names the folder of version 1.0, which the carry-over test makes use of.
  std::string Folder() const { return icons_ + "/VLNA_1.0_linux64"; }

  // Declared first, so it is built before the other members and destroyed after them.
  velna::testing::ScopedSandboxRoot sandbox_;
  VORERaruz::testing::UtilLogRecorder log_;
  MessageGateway gateway_;
  ConfigXml config_;
  // Takes the address of config_, which therefore has to be declared above it.
  ESDMetaData list_{&config_};
  std::string media_, bundle_, shared_, icons_;
};

// Runs in a process of its own, started by name through RunChild. The path is printed without a
// newline so that the parent can use the output as the bare path, and the directory is removed
// before the child returns.
VELNA_TEST_CHILD(PrintResourcesDirectory) {
  std::string path = ViewMediatorBase::getResourcesDirectoryInTemp();
  std::printf("%s", path.c_str());
  (void)ViewMediatorBase::deleteResourcesDirectoryInTemp();
  return 0;
}

TEST_F(ViewMediatorBaseTest, OnePrivateResourcesDirectoryPerProcess) {
  std::string first = ViewMediatorBase::getResourcesDirectoryInTemp();
  EXPECT_EQ(first, ViewMediatorBase::getResourcesDirectoryInTemp());
  // rfind with start position 0 can match only at the beginning, so 0 means "starts with" and a
  // path elsewhere gives npos.
  EXPECT_EQ(0, first.rfind(sandbox_.Path("tmp/"), 0)) << first;
  EXPECT_EQ(0700u, ModeOf(first));

  // The parent's directory still exists while the child runs, so differing paths show that the
  // directory is per process and not found again by name.
  velna::testing::ChildResult child = velna::testing::RunChild("PrintResourcesDirectory");
  ASSERT_EQ(0, child.exitCode) << child.err;
  EXPECT_NE(first, child.out);
  EXPECT_EQ(0, child.out.rfind(sandbox_.Path("tmp/"), 0)) << child.out;

  ASSERT_TRUE(ViewMediatorBase::deleteResourcesDirectoryInTemp());
  EXPECT_FALSE(Exists(first));
  std::string second = ViewMediatorBase::getResourcesDirectoryInTemp();
  // After the deletion the remembered path is dropped: the next call makes a new directory instead
  // of returning one that no longer exists.
  EXPECT_NE(first, second);
  EXPECT_TRUE(Exists(second));
}

// What each mode leaves in the shared resources directory (R) and in the
// product icon folder (F), and whether the page gets a carousel.
TEST_F(ViewMediatorBaseTest, WhatEachModeCopies) {
  struct Case {
    int mode;
    std::vector<std::string> inResources;
    std::vector<std::string> notInResources;
    std::vector<std::string> inIconFolder;
    bool carousel;
  };
  // In mode 0 the normal icon reaches the page under two names, productIcon.png and appIcon.png,
  // and the icon folder as well. In mode 6 the two expected files come from the bundle through
  // copyApplicationResources, while the icons and carousel that copySharedResources would bring
  // must be absent.
  const Case cases[] = {
      {0,
       {"main.html", "images/qvIcon.png", "images/productIcon.png", "images/productIcon2x.png",
        "images/appIcon.png", "images/appIcon2x.png", "carousel/index.html",
        "carousel/slide.js"},
       {"preserve"},
       {"appIcon.png", "appIcon2x.png", "config.xml", "carousel/index.html"},
       true},
      {6, {"main.html", "images/qvIcon.png"}, {"images/appIcon.png", "carousel"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears what the previous pass kept; the folder left by mode 0 would otherwise fail the check
    // of mode 6 that no icon folder exists.
    velna::testing::RemoveTree(shared_ + "/Installer");
    auto mediator = Make(c.mode);
    mediator->copyApplicationResources();
    mediator->copySharedResources();
    std::string resources = ViewMediatorBase::getResourcesDirectoryInTemp();
    for (const std::string& file : c.inResources)
      EXPECT_TRUE(Exists(resources + "/" + file)) << file;
    for (const std::string& file : c.notInResources)
      EXPECT_FALSE(Exists(resources + "/" + file)) << file;
    for (const std::string& file : c.inIconFolder)
      EXPECT_TRUE(Exists(Folder() + "/" + file)) << file;
    // An empty list demands more than no files: the folder itself must not have been made.
    if (c.inIconFolder.empty()) {
      EXPECT_FALSE(Exists(Folder()));
    }
    EXPECT_EQ(c.carousel, mediator->resourcePathMap().isMember("carouselHtml"));
    if (c.carousel) {
      // The page shows the copy below the resources folder, where the main
      // view may go; the media's folder lies outside it.
      EXPECT_EQ(resources + "/carousel/index.html",
                mediator->resourcePathMap()["carouselHtml"].asString());
      EXPECT_EQ("<carousel/>", ReadFile(resources + "/carousel/index.html"));
    }
    // Gives the next mode an empty directory. With the carousel of mode 0 still in it, mode 6
    // would fail its check for absence.
    ASSERT_TRUE(ViewMediatorBase::deleteResourcesDirectoryInTemp());
  }
}

TEST_F(ViewMediatorBaseTest, ProductInstallKeepsAnExistingConfigurationFile) {
  // WriteFile takes a path relative to the sandbox root, so the root and the slash after it are
  // cut off: with a root of 6 characters, substr(7) turns "/tmp/s/a" into "a".
  sandbox_.dir().WriteFile(Folder().substr(sandbox_.root().size() + 1) + "/config.xml", "old");
  auto mediator = Make(0);
  mediator->copySharedResources();
  // The media holds "<Config/>", so "old" shows that the kept file was not overwritten. The icon
  // check below shows that the copying itself did run.
  EXPECT_EQ("old", ReadFile(Folder() + "/config.xml"));
  EXPECT_EQ("icon", ReadFile(ViewMediatorBase::getResourcesDirectoryInTemp() +
                             "/images/productIcon.png"));
}

// The media's icons, configuration file and carousel are optional: a run
// without them logs no warning or error; a copy of one that is there and
// fails still does.
TEST_F(ViewMediatorBaseTest, AbsentOptionalResourcesAreNoErrors) {
  // Each recorded line starts with its level and a bar, so the prefixes "40|" and "50|" pick out
  // the warnings and errors. The lines are returned and not counted, so a failing comparison
  // prints them.
  auto warningsAndErrors = [this] {
    std::vector<std::string> found;
    for (const std::string& line : log_.LevelTextLines()) {
      if (line.rfind("40|", 0) == 0 || line.rfind("50|", 0) == 0) found.push_back(line);
    }
    return found;
  };
  velna::testing::RemoveTree(media_ + "/resources");
  for (int mode : {0, 1, 2, 4}) {
    SCOPED_TRACE(mode);
    velna::testing::RemoveTree(shared_ + "/Installer");
    log_.Clear();
    auto mediator = Make(mode);
    mediator->copyApplicationResources();
    mediator->copySharedResources();
    EXPECT_EQ(std::vector<std::string>{}, warningsAndErrors());
    // At least two absences must be logged in modes 0, 1 and 2, which shows that the missing files
    // were looked for and not just passed over. Mode 4 has to stay free of warnings, but no count
    // is asked of it.
    if (mode != 4) {
      EXPECT_LE(2, log_.Count("the optional resource is absent"));
    }
    ASSERT_TRUE(ViewMediatorBase::deleteResourcesDirectoryInTemp());
  }

  // Only the normal icon comes back; the other media files stay absent. The loop has deleted the
  // last resources directory, so the call below makes a new one, and copySharedResources then
  // meets the obstacle in that same directory.
  sandbox_.dir().WriteFile("media/resources/content/images/appIcon.png", "icon");
  // A folder with content stands where the page's product icon goes.
  sandbox_.dir().WriteFile(
      ViewMediatorBase::getResourcesDirectoryInTemp().substr(sandbox_.root().size() + 1) +
          "/images/productIcon.png/in-the-way",
      "x");
  log_.Clear();
  Make(0)->copySharedResources();
  // The prefix names the source and ends before the destination. Exactly one match means that a
  // single copy of this icon was reported as failed, the obstacle being a folder that a file
  // cannot replace.
  EXPECT_EQ(
      1, log_.Count("Failed to copy " + media_ + "/resources/content/images/appIcon.png to "));
  EXPECT_FALSE(warningsAndErrors().empty());
}

TEST_F(ViewMediatorBaseTest, UninstallAndUpdateReadTheKeptIconFolder) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    velna::testing::RemoveTree(shared_ + "/Installer");
    // Left by an older installer under the name without the platform, and
    // without a high-resolution icon.
    sandbox_.dir().WriteFile(
        icons_.substr(sandbox_.root().size() + 1) + "/VLNA_1.0/appIcon.png", "kept");
    sandbox_.dir().WriteFile(
        icons_.substr(sandbox_.root().size() + 1) + "/VLNA_1.0/carousel/index.html", "c");
    auto mediator = Make(mode);
    mediator->copySharedResources();
    std::string images = ViewMediatorBase::getResourcesDirectoryInTemp() + "/images";
    // The folder without the platform is taken over under the full name: VLNA_1.0 is gone and its
    // icon is found in VLNA_1.0_linux64.
    EXPECT_FALSE(Exists(icons_ + "/VLNA_1.0"));
    EXPECT_EQ("kept", ReadFile(Folder() + "/appIcon.png"));
    EXPECT_EQ("kept", ReadFile(images + "/appIcon.png"));
    // No high-resolution icon was kept, so the normal one stands in for it and the page finds both
    // names.
    EXPECT_EQ("kept", ReadFile(images + "/appIcon2x.png"));
    EXPECT_EQ(ViewMediatorBase::getResourcesDirectoryInTemp() + "/carousel/index.html",
              mediator->resourcePathMap()["carouselHtml"].asString());
    EXPECT_EQ("c", ReadFile(ViewMediatorBase::getResourcesDirectoryInTemp() +
                            "/carousel/index.html"));
    ASSERT_TRUE(ViewMediatorBase::deleteResourcesDirectoryInTemp());
  }
}

TEST_F(ViewMediatorBaseTest, TheOlderIconFolderStaysWhenItCannotBeCopied) {
  sandbox_.dir().WriteFile(icons_.substr(sandbox_.root().size() + 1) + "/VLNA_1.0/appIcon.png",
                           "kept");
  // Something that is not a folder stands where the copy must go.
  sandbox_.dir().WriteFile(Folder().substr(sandbox_.root().size() + 1), "in the way");
  // The destination path is taken by a plain file, so the copy cannot succeed. The older folder
  // may be removed only after a complete copy, or the product's only kept icons would be lost.
  Make(1)->copySharedResources();
  EXPECT_EQ("kept", ReadFile(icons_ + "/VLNA_1.0/appIcon.png"));
}

TEST_F(ViewMediatorBaseTest, ProductDataThatIsNoPlainNameMakesNoFolder) {
  // Each case spoils one name part and leaves the other two valid, so every part is shown to be
  // checked by itself. An empty part is refused like one with a separator or "..".
  const std::vector<std::pair<std::string, std::string>> cases = {{"sapCode", "../../etc"},
                                                                  {"codexVersion", "1/../../x"},
                                                                  {"platform", "a\\b"},
                                                                  {"sapCode", ""}};
  for (const auto& [field, value] : cases) {
    SCOPED_TRACE(field + "=" + value);
    ESDProductInfo& product = *list_.currentProduct;
    // All three parts are reset in each pass, because the product belongs to the fixture and still
    // holds the bad value of the pass before.
    product.sapCode = "VLNA";
    product.codexVersion = "1.0";
    product.platform = "linux64";
    if (field == "sapCode") product.sapCode = value;
    if (field == "codexVersion") product.codexVersion = value;
    if (field == "platform") product.platform = value;
    auto mediator = Make(0);
    EXPECT_EQ("", mediator->getProductIconFolderPath());
    mediator->copySharedResources();
    EXPECT_TRUE(FolderEntries(icons_).empty());
    EXPECT_TRUE(FolderEntries(sandbox_.Path("etc")).empty());
    // The page still gets its images.
    EXPECT_TRUE(
        Exists(ViewMediatorBase::getResourcesDirectoryInTemp() + "/images/appIcon.png"));
  }
}

TEST_F(ViewMediatorBaseTest, SuiteIconsKeepTheirRelativePaths) {
  ESDMetaData suite(&config_);
  ASSERT_TRUE(FillProductList(suite, {TestProduct("VLNA"), TestProduct("QRTZ")}));
  // The suite's own 88x84 and 176x168 icons become the page's appIcon.png and appIcon2x.png; a
  // product's icons of these sizes go to that product's icon folder. Other sizes, such as 20x19,
  // keep their relative path below the resources directory.
  suite.icons = {{"Size88x84", "icons/suite88.png"}, {"Size176x168", "icons/suite176.png"}};
  auto product = suite.productsBegin();
  (*product)->icons = {{"Size20x19", "icons/vlna20.png"},
                       {"Size88x84", "icons/vlna88.png"},
                       {"Size176x168", "icons/vlna176.png"}};
  (*++product)->icons = {{"Size88x84", "../outside.png"}, {"Size32x32", "/etc/passwd"}};
  for (const char* file :
       {"suite88.png", "suite176.png", "vlna20.png", "vlna88.png", "vlna176.png"}) {
    // Each file holds its own name, so reading a copy back tells which source it was made from.
    sandbox_.dir().WriteFile(std::string("media/icons/") + file, file);
  }
  // This is where "../outside.png" leads from the media folder. Since the file exists, its absence
  // from the resources comes from the refusal and not from a missing source.
  sandbox_.dir().WriteFile("outside.png", "outside");

  // Built directly because Make always passes the fixture's one-product list.
  BareMediator mediator(&gateway_, &config_, 4, nullptr, &suite);
  mediator.setApplicationFolders(bundle_, media_);
  mediator.copySharedResources();
  std::string resources = ViewMediatorBase::getResourcesDirectoryInTemp();
  EXPECT_EQ("suite88.png", ReadFile(resources + "/images/appIcon.png"));
  EXPECT_EQ("suite176.png", ReadFile(resources + "/images/appIcon2x.png"));
  EXPECT_EQ("vlna20.png", ReadFile(resources + "/icons/vlna20.png"));
  EXPECT_EQ("vlna88.png", ReadFile(icons_ + "/VLNA_1.0_linux64/appIcon.png"));
  EXPECT_EQ("vlna176.png", ReadFile(icons_ + "/VLNA_1.0_linux64/appIcon2x.png"));
  EXPECT_FALSE(Exists(icons_ + "/QRTZ_1.0_linux64/appIcon.png"));
  EXPECT_FALSE(Exists(resources + "/outside.png"));
  EXPECT_EQ(1, log_.Count("Refused icon path ../outside.png"));
  EXPECT_EQ(1, log_.Count("Refused icon path /etc/passwd"));
  EXPECT_TRUE(mediator.resourcePathMap().isMember("carouselHtml"));
}

TEST_F(ViewMediatorBaseTest, VADInstallKeepsIconsConfigurationAndCarousel) {
  velna::PackageDownloadManager::testing::ZipBuilder zip;
  // The bundle's carousel comes as an archive here, while the fixture's media has an unpacked one
  // without a slides folder. Finding slides/one.js in the icon folder thus proves that the
  // archive's content was kept, subfolder included.
  zip.file("index.html", "<vad/>").file("slides/one.js", "one");
  zip.writeTo(bundle_ + "/Contents/Resources/carousel.zip");
  sandbox_.dir().WriteFile("media/Install.app/Contents/Resources/images/appIcon.png", "vad");
  sandbox_.dir().WriteFile("media/Install.app/Contents/Resources/images/appIcon2x.png",
                           "vad2x");
  sandbox_.dir().WriteFile("media/Install.app/Contents/Resources/Config.xml", "<Config/>");

  auto mediator = Make(5);
  mediator->copyApplicationResources();
  mediator->copySharedResources();
  std::string resources = ViewMediatorBase::getResourcesDirectoryInTemp();
  EXPECT_EQ(resources + "/carousel/index.html",
            mediator->resourcePathMap()["carouselHtml"].asString());
  // "vad" is the text of the bundle's icon; the media's icon beside the bundle would read "icon".
  EXPECT_EQ("vad", ReadFile(Folder() + "/appIcon.png"));
  EXPECT_EQ("vad2x", ReadFile(Folder() + "/appIcon2x.png"));
  EXPECT_EQ("<Config/>", ReadFile(Folder() + "/Config.xml"));
  EXPECT_EQ("one", ReadFile(Folder() + "/carousel/slides/one.js"));
}

TEST_F(ViewMediatorBaseTest, OnlyTheUninstallDeletesTheIconFolder) {
  for (int mode : {2, 1}) {
    SCOPED_TRACE(mode);
    // Written anew in each pass, so the uninstall of mode 1 has a folder to delete whatever the
    // pass before left.
    sandbox_.dir().WriteFile(Folder().substr(sandbox_.root().size() + 1) + "/appIcon.png", "i");
    Make(mode)->deleteSharedResourcesDirectory();
    EXPECT_EQ(mode == 2, Exists(Folder()));
  }
}

TEST_F(ViewMediatorBaseTest, UpdateCarriesTheIconFolderOverAndLocksItDown) {
  std::string relative = Folder().substr(sandbox_.root().size() + 1);
  // File and folder start out writable by everyone, so the 0644 and 0755 found at the end must
  // have been set by the update.
  std::string icon = sandbox_.dir().WriteFile(relative + "/appIcon.png", "old", 0666);
  ASSERT_EQ(0, chmod(Folder().c_str(), 0777));
  std::string outside = sandbox_.dir().WriteFile("outside.txt", "x", 0666);
  ASSERT_EQ(0, symlink(outside.c_str(), (Folder() + "/link").c_str()));

  auto mediator = Make(2);
  // Updates without a usable version change nothing.
  for (const char* update : {"<DriverInfo/>", "not xml",
                             "<DriverInfo><ProductInfo><CodexVersion>../2</CodexVersion>"
                             "</ProductInfo></DriverInfo>"}) {
    EXPECT_FALSE(mediator->takeUpdateCodexVersion(update)) << update;
  }
  EXPECT_EQ("1.0", list_.currentProduct->codexVersion);
  // No update has been accepted yet, so there is no previous version and the call only logs that
  // nothing is to be carried over.
  mediator->updateProductIconFolder();
  EXPECT_EQ(1, log_.Count("No earlier product icon folder to carry over."));

  // Moves 1.0 to the previous version and makes 2.0 the current one, so the next call copies
  // VLNA_1.0_linux64 to VLNA_2.0_linux64. Without this step there would be no source folder to
  // name.
  ASSERT_TRUE(mediator->takeUpdateCodexVersion(
      "<DriverInfo><ProductInfo><CodexVersion>2.0</CodexVersion></ProductInfo></DriverInfo>"));
  EXPECT_EQ("1.0", mediator->previousCodexVersion());
  EXPECT_EQ("2.0", list_.currentProduct->codexVersion);
  mediator->updateProductIconFolder();
  std::string updated = icons_ + "/VLNA_2.0_linux64";
  EXPECT_EQ("old", ReadFile(updated + "/appIcon.png"));
  EXPECT_TRUE(Exists(icon)) << "the old folder stays";
  // Both versions' folders and their parents up to the shared folder are tightened, not just the
  // new copy.
  for (const std::string& folder : {shared_, shared_ + "/Installer", Folder(), updated}) {
    EXPECT_EQ(0755u, ModeOf(folder)) << folder;
  }
  EXPECT_EQ(0644u, ModeOf(icon));
  EXPECT_EQ(0644u, ModeOf(updated + "/appIcon.png"));
  EXPECT_EQ(0666u, ModeOf(outside)) << "a link is never followed";
}

TEST_F(ViewMediatorBaseTest, MessagesGoToTheGatewayAsMessageData) {
  {
    // Held only for this block; it must be free again before the first send, whose router call
    // locks it.
    std::lock_guard<std::mutex> lock(g_postedMutex);
    g_posted.clear();
  }
  ASSERT_TRUE(gateway_.setCallback("", &RecordingRouter));
  auto mediator = Make(0);
  mediator->sendMessageToGateway(1, "UILoaded", "");
  mediator->sendMessageToGateway(1, "signInComplete", "deviceToken", "");
  std::lock_guard<std::mutex> lock(g_postedMutex);
  ASSERT_EQ(2u, g_posted.size());
  EXPECT_EQ("1|" + MessageGateway::BuildEnvelope("UILoaded", ""), g_posted[0]);
  VORERaruz::XMLParser envelope;
  // substr(2) drops the channel and the bar, "1|", and leaves the envelope alone.
  ASSERT_TRUE(envelope.initWithXMLString(g_posted[1].substr(2)));
  std::string data;
  // The message data is an XML document carried as text inside the envelope, so it takes a second
  // parser to look into it.
  ASSERT_TRUE(envelope.stringValueForXQuery("/BootStrapMsg/MsgData", data));
  VORERaruz::XMLParser messageData;
  ASSERT_TRUE(messageData.initWithXMLString(data));
  // An empty value still yields its element, so the receiver can tell an empty token from one that
  // was not sent.
  EXPECT_NE(nullptr, messageData.getNodeForXQuery("/messageData/deviceToken"));
  EXPECT_EQ(1, log_.Count("Send message to message gateway. Message: 'signInComplete'"));
}

}  // namespace
