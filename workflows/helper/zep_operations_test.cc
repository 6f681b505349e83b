// The desktop-application actions of the helper workflow in this process,
// against the real stand-in product-install-manager library, signed and
// placed below a sandbox root; the applications answer comes from a
// loopback HTTPS server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/config_xml.h"
#include "testing/child_process.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_code_signer.h"
#include "testing/util_log_recorder.h"
#include "testing/web_services_process.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/helper/work_flow_helper.h"

namespace {

using helper_testing::MessageData;
namespace fs = std::filesystem;

// Trailing slashes are cut so that callers can append "/ZEP" or "/Core" without doubling them; a
// path that is only "/" is kept. A failed lookup marks the test as failed but does not stop it, so
// the returned path may then be empty.
std::string Row(int type) {
  std::string path;
  EXPECT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(type, path));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Returns the property values in the order the query lists them, and the tests compare that order
// too. A record that does not parse and a record without properties both give an empty vector, so
// an empty result alone does not prove that an install record exists.
std::vector<std::string> RecordProperties(const std::string& record) {
  VORERaruz::XMLParser parser;
  std::vector<std::string> properties;
  if (!parser.initWithXMLString(record)) return properties;
  int count = 0;
  void* list = parser.getNodeListForXQuery("/VorellaInstall/properties/property", &count);
  for (int i = 0; i < count; ++i) {
    std::string value;
    if (parser.getNodeValueAtIndexFromNodeList(list, i, value)) properties.push_back(value);
  }
  return properties;
}

// An unparsable record and a failing query both come back as "", so only a comparison with a
// non-empty value proves that the node is there.
std::string RecordValue(const std::string& record, const char* path) {
  VORERaruz::XMLParser parser;
  std::string value;
  if (!parser.initWithXMLString(record) || !parser.stringValueForXQuery(path, value)) return "";
  return value;
}

// Only the VIDOR package's version varies; it is the one the helper weighs against the installed
// library. The secure CDN address is a loopback placeholder, so a test that expects a manifest
// request must put its own server's address there first.
std::string ApplicationsAnswer(const std::string& libraryVersion) {
  return "<?xml version=\"1.0\"?><applications>"
         "<cdn><secure>https://127.0.0.1:1</secure></cdn>"
         "<application><name>VIDOR</name><packageSets><packageSet><packages><package>"
         "<version>" +
         libraryVersion +
         "</version><manifestUrl>/vidor/manifest.xml</manifestUrl><assetSize>100</assetSize>"
         "</package></packages></packageSet></packageSets></application>"
         "<application><name>Vorella</name><version>5.2.0</version><packageSets><packageSet>"
         "<packages><package><assetSize>50</assetSize></package></packages></packageSet>"
         "</packageSets></application></applications>";
}

// Holds a sandboxed machine with a signed library on the media, and a gateway whose messages end
// in recorder_. Members are destroyed in reverse order, so helper_ goes first, before the config_
// and gateway_ it was given pointers to; keep it declared after them. No helper exists until a
// test calls Helper(), which leaves room to change the configuration or the library beforehand.
class ZepActionsTest : public ::testing::Test {
 protected:
  ZepActionsTest() {
    media_ = sandbox_.Path("media");
    velna::testing::MakeDirs(media_ + "/resources");
    config_.setValue(ConfigXml::kEsdSourcePath, media_);
    (void)gateway_.setCallback("", &helper_testing::MessageRecorder::Router);
    // The default is a signed library on the media and none in the Core folder. Tests that need
    // another starting state overwrite or remove this one.
    PlaceLibrary(VELNA_RUV_LIBRARY, media_ + "/resources/VelnaRUV.dylib", true);
  }

  // Puts a library at target, creating its folder, with or without a signature file beside it. The
  // GetParentDirectory call shortens folder in place, which is why it starts as a copy of target.
  void PlaceLibrary(const std::string& library, const std::string& target, bool sign) {
    std::string folder = target;
    (void)VORERaruz::FileUtils::GetParentDirectory(folder);
    velna::testing::MakeDirs(folder);
    fs::copy_file(library, target, fs::copy_options::overwrite_existing);
    // An earlier signature has to go even when a new one follows: otherwise a call with sign set
    // to false would leave the old .p7s next to the new copy, and the library would not count as
    // unsigned.
    fs::remove(target + ".p7s");
    if (sign) signer_.Sign(target);
  }

  // Each call replaces the helper, so references from earlier calls dangle. The new helper is
  // built before the assignment destroys the old one, and both exist for a moment; a test that
  // needs the old one gone first resets helper_ itself.
  WorkFlowHelper& Helper() {
    helper_ = std::make_unique<WorkFlowHelper>(&config_, 3, &gateway_);
    return *helper_;
  }

  std::string Program() const { return Row(36) + "/ZEP/Vorella.app/Contents/MacOS/Vorella"; }
  // The folder where the library keeps itself after an install, next to the install record. Tests
  // also place a library here to act as the already installed one.
  std::string Core() const { return Row(33) + "/Core"; }
  std::string InstallRecord() const {
    return velna::testing::ReadFile(Core() + "/VorellaInstall.xml");
  }
  std::string ErrorCode(const std::string& name) const {
    return recorder_.value(name, "/messageData/errorData/errorCode");
  }

  // Installs from the media and waits for the answer.
  void InstallFromMedia(const std::string& data = MessageData({{"IsRQMRequired", "true"}})) {
    // Helper() must have been called, as helper_ is null before that. The wait is for the first
    // reply recorded in the whole test, so a second request needs its own wait with a higher
    // count. A failed ASSERT here leaves only this method, not the calling test.
    helper_->handleMessage("installZEP", data);
    ASSERT_TRUE(recorder_.waitForReplies(1));
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TestCodeSigner signer_{sandbox_.root()};
  VORERaruz::testing::UtilLogRecorder log_;
  ConfigXml config_;
  helper_testing::MessageRecorder recorder_{MessageGateway::kChannelOtherProcess};
  MessageGateway gateway_;
  std::string media_;
  std::unique_ptr<WorkFlowHelper> helper_;
};

TEST_F(ZepActionsTest, InstallsTheDesktopApplicationFromTheMedia) {
  WorkFlowHelper& helper = Helper();
  // The exact word "false" is what adds the skipTVH property checked below; with "true" or another
  // spelling the record carries no such property.
  InstallFromMedia(MessageData({{"IsRQMRequired", "false"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallComplete"}, recorder_.replies());
  struct stat info {};
  ASSERT_EQ(stat(Program().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: everyone may read
  // and run the program, only its owner may write it.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_NE(velna::testing::ReadFile(Program()).find("Velna Vorella"), std::string::npos);
  const std::string record = InstallRecord();
  EXPECT_EQ(RecordValue(record, "/VorellaInstall/installedFrom"), "media");
  EXPECT_EQ(RecordValue(record, "/VorellaInstall/sourcePath"), media_);
  EXPECT_EQ(RecordProperties(record), std::vector<std::string>{"skipTVH"});
  // The library stays on the machine, signed, for updates and the removal.
  EXPECT_TRUE(fs::exists(Core() + "/VelnaRUV.dylib"));
  EXPECT_TRUE(fs::exists(Core() + "/VelnaRUV.dylib.p7s"));
  // Progress rises to 100; the library is unloaded and its private copy gone.
  EXPECT_GE(recorder_.count("zepInstallProgress"), 3);
  // The percentage is compared as a number, so its textual form, such as "100" or "100.0", does
  // not matter.
  EXPECT_EQ(std::stof(recorder_.value("zepInstallProgress", "/messageData/progressPercentage")),
            100.0f);
  EXPECT_FALSE(helper.isRUVLoaded());
  // The library is loaded from a private copy in the temporary folder; a name with this prefix
  // still present would mean that the copy outlived the install.
  for (const std::string& name : velna::testing::FolderEntries(sandbox_.Path("tmp")))
    EXPECT_EQ(std::string::npos, name.find("VelnaVerified-")) << name;
}

// The library is told the media folder in XML: a folder whose name is not
// UTF-8 (a Latin-1 byte) is refused with 179 before the library is asked,
// never given as another folder; a UTF-8 name that is not ASCII reaches it
// as it is.
TEST_F(ZepActionsTest, AMediaFolderIsGivenToTheLibraryByteForByteOrRefused) {
  // A Latin-1 byte: refused.
  std::string media = sandbox_.Path("m\xE9-dia");
  // The library is present and signed in this folder, so the name is the only thing left that can
  // cause the refusal.
  PlaceLibrary(VELNA_RUV_LIBRARY, media + "/resources/VelnaRUV.dylib", true);
  config_.setValue(ConfigXml::kEsdSourcePath, media);
  Helper();
  InstallFromMedia();
  EXPECT_EQ(std::vector<std::string>{"zepInstallError"}, recorder_.replies());
  EXPECT_EQ("179", ErrorCode("zepInstallError"));
  EXPECT_FALSE(fs::exists(Program()));
  // The log line shows the bad byte as the four characters \xE9, not as the raw byte, hence the
  // doubled backslash in the expected text.
  EXPECT_EQ(1, log_.Count("The installer's media folder " + sandbox_.Path("m\\xE9-dia") +
                          " is not valid UTF-8: it is refused"));
  // UTF-8 that is not ASCII: given as it is.
  media = sandbox_.Path("m\xC3\xA9-dia");
  PlaceLibrary(VELNA_RUV_LIBRARY, media + "/resources/VelnaRUV.dylib", true);
  config_.setValue(ConfigXml::kEsdSourcePath, media);
  // A fresh helper is built after the source path has changed, so nothing held by the refused
  // attempt can take part in this one.
  Helper();
  helper_->handleMessage("installZEP", MessageData({{"IsRQMRequired", "true"}}));
  // The recorder still holds the error from the first half. Waiting for one reply would return at
  // once, so this waits for two and does not go through InstallFromMedia.
  ASSERT_TRUE(recorder_.waitForReplies(2));
  EXPECT_EQ((std::vector<std::string>{"zepInstallError", "zepInstallComplete"}),
            recorder_.replies());
  EXPECT_EQ(RecordValue(InstallRecord(), "/VorellaInstall/sourcePath"), media);
}

// The comparison is case-sensitive: "FALSE" does not count as false, and the property is left out.
TEST_F(ZepActionsTest, TheSkipPropertyNeedsTheExactWordFalse) {
  Helper();
  InstallFromMedia(MessageData({{"IsRQMRequired", "FALSE"}}));
  // This has to hold before the properties are read, because a missing record would also give an
  // empty list.
  ASSERT_EQ(std::vector<std::string>{"zepInstallComplete"}, recorder_.replies());
  EXPECT_TRUE(RecordProperties(InstallRecord()).empty());
  // Shows that the data did reach the library, so the empty property list comes from the value and
  // not from a skipped call.
  EXPECT_EQ(log_.Count("Passing dataXML to RUV"), 1);
}

TEST_F(ZepActionsTest, AnUnsignedLibraryIsNeverLoadedAndAMissingOrUncopiedOneIsALoadFailure) {
  // The program's own folder has no library here: the media's is the one.
  const std::string library = media_ + "/resources/VelnaRUV.dylib";
  enum class Kind { kUnsigned, kMissing, kUncopyable };
  // Inside this test the local type hides the Row function, so folder paths must come from the
  // fixture's own methods, such as Program().
  struct Row {
    const char* name;
    Kind kind;
    const char* code;
    std::string line;
  } rows[] = {
      {"unsigned", Kind::kUnsigned, "72", "Sign-check failed for RUV at path: " + library},
      {"at neither place", Kind::kMissing, "1", "Failed while loading RUV at path: " + library},
      // No private copy can be made of it (as with a full temporary
      // folder): nothing was checked, so it is a load failure.
      {"not copied", Kind::kUncopyable, "1", "Failed while loading RUV at path: " + library},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the unsigned row leaves a regular file at the library's path. It is therefore the only
    // one that gets as far as the signature check and code 72; the other two fail earlier with
    // code 1.
    const bool present = row.kind == Kind::kUnsigned;
    // Clears whatever the previous row left, and unlike a plain remove it would also take a
    // directory that has content.
    fs::remove_all(library);
    PlaceLibrary(VELNA_RUV_LIBRARY, library, row.kind == Kind::kUncopyable);
    if (row.kind != Kind::kUnsigned) fs::remove(library);
    // A directory in the library's place exists but cannot be copied as a file. The signature made
    // for the removed file still lies beside it, so the missing signature cannot be the reason for
    // this failure.
    if (row.kind == Kind::kUncopyable) fs::create_directory(library);
    WorkFlowHelper& helper = Helper();
    // Cleared after the helper is built, so the counts below cover only the lines of this row's
    // request.
    log_.Clear();
    // A recorder for this row alone starts empty, so one reply is enough to wait for and the code
    // read below cannot stem from an earlier row.
    helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
    helper.handleMessage("installZEP", MessageData({{"IsRQMRequired", "true"}}));
    ASSERT_TRUE(recorder.waitForReplies(1));
    EXPECT_EQ(std::vector<std::string>{"zepInstallError"}, recorder.replies());
    EXPECT_EQ(row.code, recorder.value("zepInstallError", "/messageData/errorData/errorCode"));
    EXPECT_EQ(1, log_.Count(row.line)) << log_.Text();
    // Exactly one of the two messages may appear: a load failure must not also be logged as a
    // signature failure, nor the other way round.
    EXPECT_EQ(present ? 0 : 1, log_.Count("Failed while loading RUV")) << log_.Text();
    EXPECT_EQ(present ? 1 : 0, log_.Count("Sign-check failed")) << log_.Text();
    EXPECT_FALSE(fs::exists(Program()));
    EXPECT_FALSE(helper.isRUVLoaded());
  }
}

TEST_F(ZepActionsTest, ALibraryErrorIsReportedAndTheLibraryStaysLoaded) {
  velna::testing::ScopedEnv fault("VELNA_RUV_STANDIN_FAIL", std::string("9300"));
  WorkFlowHelper& helper = Helper();
  // Sent directly because this failure gives two replies, while InstallFromMedia would wait for
  // only one.
  helper.handleMessage("installZEP", MessageData({{"IsRQMRequired", "true"}}));
  ASSERT_TRUE(recorder_.waitForReplies(2));
  // The callback's report, then the procedure's answer with the result.
  EXPECT_EQ((std::vector<std::string>{"zepInstallError", "zepInstallError"}),
            recorder_.replies());
  EXPECT_EQ(ErrorCode("zepInstallError"), "9300");
  EXPECT_FALSE(fs::exists(Program()));
  // Differs from a successful install, after which the library is unloaded.
  EXPECT_TRUE(helper.isRUVLoaded());
}

TEST_F(ZepActionsTest, TheRemovalTakesTheApplicationAndTheLibraryAway) {
  Helper();
  // The install also places the library in the Core folder, which gives the removal something to
  // work with and something to delete.
  InstallFromMedia();
  ASSERT_TRUE(fs::exists(Program()));
  helper_->handleMessage("uninstallZEP", "");
  // Waits by name, since the install's reply is already recorded and a count of one would be met
  // before the removal has answered.
  ASSERT_TRUE(recorder_.waitFor("zepUninstallComplete"));
  // The whole ZEP folder has to be gone, not just the program inside it.
  EXPECT_FALSE(fs::exists(Row(36) + "/ZEP"));
  EXPECT_FALSE(fs::exists(Core()));
  EXPECT_EQ(log_.Count("Completed ZEP uninstall workflow"), 1);
  EXPECT_FALSE(helper_->isRUVLoaded());
}

TEST_F(ZepActionsTest, ARemovalWithNothingInstalledStillAnswersComplete) {
  Helper();
  helper_->handleMessage("uninstallZEP", "");
  ASSERT_TRUE(recorder_.waitFor("zepUninstallComplete"));
  // The reply carries no error data. The failure shows only in the log line checked next, so the
  // receiver sees an ordinary completion.
  EXPECT_EQ(recorder_.value("zepUninstallComplete", "/messageData"), "");
  EXPECT_EQ(log_.Count("Error 1 occurred in ZEP uninstall"), 1);
}

TEST_F(ZepActionsTest, ProgressIsReportedOncePerWholePercent) {
  // The callback is static and is handed no helper, so one is built first even though the test
  // does not use it directly.
  WorkFlowHelper& helper = Helper();
  (void)helper;
  RUVProgressInfo info{};
  // 10.2 is reported as the first value; 10.9 is still in whole percent 10 and is dropped; 11.0
  // reaches the next one and is reported; 9.0 goes backwards and is dropped. All four calls return
  // 0, and two messages result.
  for (float percent : {10.2f, 10.9f, 11.0f, 9.0f}) {
    info.progress = percent;
    EXPECT_EQ(WorkFlowHelper::ruvProgressCallbackProc(&info), 0);
  }
  const auto messages = recorder_.messages();
  // An ASSERT rather than an EXPECT, because the next lines index into the list.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].data.find("<progressPercentage>10.2"), std::string::npos);
  EXPECT_NE(messages[1].data.find("<progressPercentage>11"), std::string::npos);
  EXPECT_EQ(WorkFlowHelper::ruvProgressCallbackProc(nullptr), -1);
  // With an error code set, the same callback returns 4 in place of 0 and sends an error message
  // with that code; the progress value still in info does not matter.
  info.errorCode = 7;
  EXPECT_EQ(WorkFlowHelper::ruvProgressCallbackProc(&info), 4);
  EXPECT_EQ(ErrorCode("zepInstallError"), "7");
}

TEST(ZepDownloadErrorTest, MapsDownloadErrorsToInstallerCodes) {
  // Each pair is the download error and the installer code it must become. The mapping is not one
  // to one: -210 and -1 both give 201.
  const std::pair<int32_t, int> rows[] = {{-60, 205},  {-50, 206},  {-45, 207}, {-30, 208},
                                          {-20, 209},  {-15, 210},  {-10, 211}, {-8, 212},
                                          {-4, 213},   {-3, 214},   {-230, 46}, {-220, 203},
                                          {-190, 204}, {-210, 201}, {-1, 201}};
  for (const auto& [pdm, installer] : rows) EXPECT_EQ(PDMErrorToInstallerError(pdm), installer);
}

// The newest desktop application: the applications answer comes from the
// service of this side's configuration.
class ZepLatestTest : public ZepActionsTest {
 protected:
  // The initialisers depend on declaration order: the certificate authority and its folder must
  // exist before caFile_ writes the certificate, and before server_ takes its TLS identity from
  // the same authority.
  ZepLatestTest()
      : caFile_("VELNA_CA_FILE", ca_.WriteCertificate(certDir_.Path("ca.pem"))),
        server_(velna::testing::MakeTlsStreamFactory(ca_.ValidServer())) {
    velna::config::ServiceHosts hosts = config_.getServiceHosts();
    // Every product CDN host is redirected, so whichever entry the helper picks leads to the
    // loopback server. This happens before any test calls Helper().
    for (std::string& host : hosts.productCdn) host = server_.HostPort();
    config_.setServiceHosts(hosts);
    server_.SetRouteHandler("/core/v1/applications",
                            [this](const velna::testing::HttpRequestRecord&) {
                              // The answer is read at request time, so a test can change answer_
                              // after construction and still have it served.
                              return velna::testing::HttpResponse::Text(200, answer_);
                            });
  }

  // Needs a helper from Helper() first. Like InstallFromMedia it waits only for the first reply of
  // the test; a test that calls it repeatedly must wait for the later ones itself.
  void Run(const std::string& data) {
    helper_->handleMessage("downloadAndInstallZEP", data);
    ASSERT_TRUE(recorder_.waitForReplies(1));
  }

  // Serves the library's package as the stand-in CDN would, written by the
  // package tool, with an applications answer naming a newer version than
  // the installed one.
  // `layout` holds the tool's options that place the library and its
  // marker files in the package.
  void ServeNewerLibrary(bool sign, const std::vector<std::string>& layout = {}) {
    const std::string staging = certDir_.Path("staging");
    const std::string site = certDir_.Path("site");
    PlaceLibrary(VELNA_RUV_LIBRARY, staging + "/VelnaRUV.dylib", sign);
    // The layout options come first, then the four fixed arguments: library, output folder, base
    // address of the server and version.
    std::vector<std::string> arguments = layout;
    for (const std::string& argument :
         {staging + "/VelnaRUV.dylib", site, server_.Url(""), std::string("9.0.0.0")})
      arguments.push_back(argument);
    const velna::testing::ChildResult tool =
        velna::testing::RunProgram(VELNA_RUV_PACKAGE_TOOL, arguments);
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    for (const char* file :
         {"/vidor/VelnaRUV.zip", "/vidor/VelnaRUV.xml", "/vidor/manifest.xml"}) {
      velna::testing::HttpResponse answer;
      answer.body = velna::testing::ReadFile(site + file);
      // The quotes are part of the value, as an HTTP entity tag is a quoted string.
      answer.etag = "\"v1\"";
      server_.SetRoute(file, answer);
    }
    // Replaces the default answer with the one the tool wrote, which belongs to the package served
    // above. From here on the applications route returns it.
    answer_ = velna::testing::ReadFile(site + "/core/v1/applications");
  }

  // The order of these members matters: ca_ and certDir_ are used to build caFile_, and ca_ to
  // build server_. Moving either below its users would use it before it is constructed.
  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::TempDir certDir_;
  velna::testing::TestCertificateAuthority ca_;
  velna::testing::ScopedEnv caFile_;
  velna::testing::TestHttpServer server_;
  std::string answer_ = ApplicationsAnswer("5.2.0.0");
};

TEST_F(ZepLatestTest, AnInstalledLibraryAsNewAsTheAnswerIsUsedWithoutADownload) {
  PlaceLibrary(VELNA_RUV_LIBRARY, Core() + "/VelnaRUV.dylib", true);
  WorkFlowHelper& helper = Helper();
  // The message's service address is not the one the root side fetches.
  Run(MessageData({{"packageServiceURL", "https://127.0.0.2:9/elsewhere"},
                   {"IsNonQVProduct", "true"},
                   {"IsRQMRequired", "false"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallComplete"}, recorder_.replies());
  // One request here shows that the configured host was asked, although the message named another
  // address; no manifest request shows that nothing was downloaded.
  EXPECT_EQ(server_.RequestCount("/core/v1/applications"), 1);
  EXPECT_EQ(server_.RequestCount("/vidor/manifest.xml"), 0);
  EXPECT_EQ(log_.Count("RUV dll is latest on machine"), 1);
  const std::string record = InstallRecord();
  EXPECT_EQ(RecordValue(record, "/VorellaInstall/installedFrom"), "latest");
  EXPECT_EQ(RecordProperties(record), (std::vector<std::string>{"skipPLX", "skipTVH"}));
  EXPECT_NE(RecordValue(record, "/VorellaInstall/applicationsXml").find("Vorella"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Program()));
  EXPECT_FALSE(helper.isRUVLoaded());
  for (const std::string& name : velna::testing::FolderEntries(sandbox_.Path("tmp"))) {
    EXPECT_EQ(std::string::npos, name.find("VelnaZEP-")) << name;
    EXPECT_EQ(std::string::npos, name.find("VelnaVerified-")) << name;
  }
}

TEST_F(ZepLatestTest, WithoutTheDataFunctionTheFlagsCarrySkipPLX) {
  PlaceLibrary(VELNA_RUV_FLAGS_LIBRARY, Core() + "/VelnaRUV.dylib", true);
  Helper();
  // Both properties are asked for, as in the test before, but a library without the data function
  // receives only skipPLX; skipTVH does not reach its record.
  Run(MessageData({{"IsNonQVProduct", "true"}, {"IsRQMRequired", "false"}}));
  ASSERT_EQ(std::vector<std::string>{"zepInstallComplete"}, recorder_.replies());
  EXPECT_EQ(RecordProperties(InstallRecord()), std::vector<std::string>{"skipPLX"});
}

TEST_F(ZepLatestTest, ANewerLibraryIsDownloadedAndAFailedDownloadIsAnError) {
  PlaceLibrary(VELNA_RUV_LIBRARY, Core() + "/VelnaRUV.dylib", true);
  // The answer names a newer library than the installed one; its manifest
  // is missing.
  answer_ = ApplicationsAnswer("9.0.0.0");
  // Points the answer's CDN at this server, so the manifest request arrives here and gets a
  // definite 404 instead of a refused connection.
  size_t cdn = answer_.find("https://127.0.0.1:1");
  answer_.replace(cdn, std::string("https://127.0.0.1:1").size(), server_.Url(""));
  server_.SetRoute("/vidor/manifest.xml", velna::testing::HttpResponse::Text(404, "gone"));
  Helper();
  Run(MessageData({{"IsRQMRequired", "true"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallError"}, recorder_.replies());
  EXPECT_GE(server_.RequestCount("/vidor/manifest.xml"), 1);
  const std::string code = ErrorCode("zepInstallError");
  // The codes are compared as text, which orders three-digit numbers correctly. 201 and 203 to 214
  // pass; 202 and the load failure code 1 do not.
  EXPECT_TRUE(code == "201" || (code >= "203" && code <= "214")) << code;
}

TEST_F(ZepLatestTest, ANewerLibraryComesFromItsPackageVerifiedAndInstallsTheApplication) {
  ServeNewerLibrary(true);
  Helper();
  Run(MessageData({{"IsRQMRequired", "true"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallComplete"}, recorder_.replies())
      << ErrorCode("zepInstallError");
  EXPECT_EQ(server_.RequestCount("/vidor/manifest.xml"), 1);
  // No library lies in the Core folder in this test, so reading the installed version fails once.
  // That is not an error of the request: the download goes ahead.
  EXPECT_EQ(log_.Count("Failed to get the RUV version from location"), 1);
  EXPECT_TRUE(fs::exists(Program()));
  // The downloaded library keeps itself on the machine.
  EXPECT_TRUE(fs::exists(Core() + "/VelnaRUV.dylib.p7s"));
  for (const std::string& name : velna::testing::FolderEntries(sandbox_.Path("tmp")))
    EXPECT_EQ(std::string::npos, name.find("VelnaZEP-")) << name;
}

// The private folders of elevated copies that ended without removing
// them (killed, or ended by a bound) go when the next copy makes its own;
// those of a live copy, and folders that are no run folders, stay.
TEST_F(ZepLatestTest, PrivateFoldersOfCopiesThatEndedGoWithTheNextOnes) {
  const std::string tmp = sandbox_.Path("tmp");
  // Keeps the descriptors of the live folders open. It must last until after Run, because an open
  // descriptor is all that sets a live folder apart from a dead one here.
  std::vector<velna::ScopedFd> live;
  for (const char* name : {"VelnaZEP-dead01", "VelnaVerified-dead01", "VelnaZEP-live01",
                           "VelnaVerified-live01", "VelnaZEP-other1"}) {
    const std::string folder = tmp + "/" + name;
    velna::testing::MakeDirs(folder + "/sub");
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    // Left without a mark: the matching prefix alone must not be enough for a folder to be
    // deleted.
    if (std::string(name).find("-other") != std::string::npos) continue;
    velna::ScopedFd use(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(use && VORERaruz::MarkRunFolder(use.get()));
    // For a dead folder the descriptor is not moved and closes at the end of this pass, as it
    // would when its process ends; the mark was made but nobody holds it any more.
    if (std::string(name).find("-live") != std::string::npos) live.push_back(std::move(use));
  }
  ServeNewerLibrary(true);
  Helper();
  Run(MessageData({{"IsRQMRequired", "true"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallComplete"}, recorder_.replies())
      << ErrorCode("zepInstallError");
  std::vector<std::string> left;
  for (const std::string& name : velna::testing::FolderEntries(tmp)) {
    if (name.rfind("VelnaZEP-", 0) == 0 || name.rfind("VelnaVerified-", 0) == 0) {
      left.push_back(name);
    }
  }
  // The comparison also covers order, so the names stand sorted. It would fail as well if this run
  // had left a private folder of its own behind.
  EXPECT_EQ(left, (std::vector<std::string>{"VelnaVerified-live01", "VelnaZEP-live01",
                                            "VelnaZEP-other1"}));
}

// One marker file names the library's folder; with two markers, or none,
// the library is taken from the top of the package, and a package without
// one there installs nothing.
TEST_F(ZepLatestTest, APackageWithoutOneMarkerLoadsTheLibraryFromItsTop) {
  const struct Case {
    const char* what;
    std::vector<std::string> layout;
    bool installs;
  } cases[] = {
      {"two markers, the libraries beside them",
       {"--library-in=Core", "--library-in=Legacy", "--marker-in=Core", "--marker-in=Legacy"},
       false},
      {"two markers and a library at the top",
       {"--library-in=", "--library-in=Core", "--marker-in=Core", "--marker-in=Legacy"},
       true},
      {"no marker, the library at the top", {"--library-in=", "--no-marker"}, true},
      {"no marker, the library in its folder", {"--no-marker"}, false},
  };
  // Counts replies over all cases, because recorder_ is shared by them and is not emptied in
  // between.
  size_t replies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Each case must start with nothing installed: a program left by an earlier case would hide a
    // failed install, and a library left in the Core folder could be used in place of the packaged
    // one.
    fs::remove_all(Row(36) + "/ZEP", ignored);
    fs::remove_all(Core(), ignored);
    ServeNewerLibrary(true, c.layout);
    // Destroys the old helper before Helper() builds the next, so the two never exist side by
    // side.
    helper_.reset();
    Helper();
    Run(MessageData({{"IsRQMRequired", "true"}}));
    // From the second case on, the wait inside Run is met by an old reply. This one waits for the
    // reply of the current case, and the checks below therefore look at the last entry.
    ASSERT_TRUE(recorder_.waitForReplies(++replies));
    if (c.installs) {
      EXPECT_EQ("zepInstallComplete", recorder_.replies().back());
      EXPECT_TRUE(fs::exists(Program()));
    } else {
      // Nothing to load: a load failure, not a signature failure.
      EXPECT_EQ("zepInstallError", recorder_.replies().back());
      EXPECT_EQ("1", ErrorCode("zepInstallError"));
      EXPECT_FALSE(fs::exists(Program()));
    }
    EXPECT_FALSE(helper_->isRUVLoaded());
  }
  // Two of the four cases have two markers and two have none, so each message appears twice,
  // whether or not the library was then found at the top.
  EXPECT_EQ(log_.Count("holds 2 ruvx files; loading RUV from its top folder"), 2);
  EXPECT_EQ(log_.Count("holds 0 ruvx files; loading RUV from its top folder"), 2);
  for (const std::string& name : velna::testing::FolderEntries(sandbox_.Path("tmp")))
    EXPECT_EQ(std::string::npos, name.find("VelnaZEP-")) << name;
}

TEST_F(ZepLatestTest, ADownloadedLibraryThatDoesNotVerifyIsNeverLoaded) {
  // Packaged without a signature file. The download itself succeeds, and the result is code 72,
  // the same as for an unsigned library on the media.
  ServeNewerLibrary(false);
  Helper();
  Run(MessageData({{"IsRQMRequired", "true"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallError"}, recorder_.replies());
  EXPECT_EQ(ErrorCode("zepInstallError"), "72");
  EXPECT_FALSE(fs::exists(Program()));
  EXPECT_FALSE(helper_->isRUVLoaded());
}

TEST_F(ZepLatestTest, AnUnreachableServiceIsADownloadError) {
  server_.SetRouteHandler("/core/v1/applications",
                          [](const velna::testing::HttpRequestRecord&) {
                            return velna::testing::HttpResponse::Text(404, "missing");
                          });
  Helper();
  Run(MessageData({{"IsRQMRequired", "true"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallError"}, recorder_.replies());
  // Code 1 stands for a library that could not be loaded; a failed fetch must be told apart from
  // that.
  EXPECT_NE(ErrorCode("zepInstallError"), "1");
  EXPECT_FALSE(fs::exists(Program()));
}

TEST_F(ZepLatestTest, AnAnswerWithoutEndIsADownloadError) {
  server_.SetRouteHandler("/core/v1/applications",
                          [this](const velna::testing::HttpRequestRecord&) {
                            auto answer = velna::testing::HttpResponse::Text(200, answer_);
                            // The body begins with the complete, well-formed answer but carries no
                            // length, so the client cannot accept it just because the useful part
                            // has arrived.
                            answer.faults.noContentLength = true;
                            answer.faults.extraBytes = -1;
                            return answer;
                          });
  Helper();
  Run(MessageData({{"IsRQMRequired", "true"}}));
  EXPECT_EQ(std::vector<std::string>{"zepInstallError"}, recorder_.replies());
  EXPECT_NE(ErrorCode("zepInstallError"), "1");
  EXPECT_FALSE(fs::exists(Program()));
  // The request is made once and not repeated after the failure.
  EXPECT_EQ(server_.RequestCount("/core/v1/applications"), 1);
}

// The stand-in web services program as the CDN: the library's package and
// the applications answer lie in its site folder as velna-ruv-package wrote
// them.
TEST_F(ZepActionsTest, TheStandInCDNServesTheNewestLibrary) {
  // Declared before the services process, so the folder is removed only after the process object
  // that uses it has been destroyed.
  velna::testing::TempDir work;
  const std::string fixtures = work.Path("fixtures");
  velna::testing::MakeDirs(fixtures + "/site");
  velna::testing::MakeDirs(work.Path("run"));
  velna::testing::WebServicesProcessOptions options;
  options.program = VELNA_WEB_SERVICES_PROGRAM;
  options.root = fixtures;
  options.workDir = work.Path("run");
  velna::testing::WebServicesProcess services(options);
  // A port of 0 means the program did not come up, and every address built from it below would be
  // useless.
  ASSERT_NE(services.port(), 0);
  velna::testing::ScopedNoProxyEnvironment noProxy;
  velna::testing::ScopedEnv ca("VELNA_CA_FILE", services.caFile());
  const std::string staging = work.Path("staging/VelnaRUV.dylib");
  PlaceLibrary(VELNA_RUV_LIBRARY, staging, true);
  // Run after the services have started, because the package has to name their address and the
  // port is known only then. The files land in the site folder that is already being served.
  const velna::testing::ChildResult tool = velna::testing::RunProgram(
      VELNA_RUV_PACKAGE_TOOL, {staging, fixtures + "/site", services.Url("")});
  ASSERT_EQ(tool.exitCode, 0) << tool.err;
  velna::config::ServiceHosts hosts = config_.getServiceHosts();
  for (std::string& host : hosts.productCdn) host = services.HostPort();
  config_.setServiceHosts(hosts);

  Helper();
  helper_->handleMessage("downloadAndInstallZEP", MessageData({{"IsRQMRequired", "true"}}));
  ASSERT_TRUE(recorder_.waitForReplies(1));
  EXPECT_EQ(std::vector<std::string>{"zepInstallComplete"}, recorder_.replies())
      << ErrorCode("zepInstallError");
  EXPECT_TRUE(fs::exists(Program()));
  EXPECT_EQ(RecordValue(InstallRecord(), "/VorellaInstall/installedFrom"), "latest");
}

}  // namespace
