/*
 * Runs the installer's elevated copy as a child process and talks to it from the test through a
 * message gateway. SetUp builds signed media with one product package and an install-manager
 * library, then hooks the gateway and the reply recorder into the routing that the whole process
 * shares. StartCopy must come before Send or Quit, because it opens the channel and creates the
 * child both of them work with. TearDown undoes this in reverse, so that the shared routing no
 * longer points at a fixture that is going away.
 */
#include "app/testsupport/elevated_copy_testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/testsupport/installer_flow_testutil.h"
#include "testing/sandbox.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace velna::app::testing {

using helper_testing::DriverXml;
using helper_testing::MessageData;

void ElevatedCopyTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root";
  user_name_ = velna::testing::TestUserName();
  media_.AddProductMedia();
  media_.Sign();
  payload_ = media_.media() + "/products/payload";
  // The product's launcher reports who it runs as.
  reports_ = std::make_unique<velna::testing::TempDir>();
  // The launcher writes uid and gid to ids.new and then renames it, so a test that waits for "ids"
  // finds both lines complete.
  helper_testing::MakeProductPackage(payload_, "VDRW",
                                     "#!/bin/sh\nid -u > \"" + reports_->Path("ids.new") +
                                         "\"\nid -g >> \"" + reports_->Path("ids.new") +
                                         "\"\nmv \"" + reports_->Path("ids.new") + "\" \"" +
                                         reports_->Path("ids") + "\"\n");
  helper_testing::InstallNXIM(media_.root(), VELNA_NXIM_LIBRARY,
                              [this](const std::string& path) { media_.SignPath(path); });
  Script("");
  (void)RouteUserSide(&user_, &replies_);
  user_.setPeerTimeoutMillis(60'000);
}

void ElevatedCopyTest::TearDown() {
  // Runs after a skipped SetUp too, when helper_ is still null and reset does nothing.
  helper_.reset();
  user_.close();
  (void)RouteUserSide(nullptr, nullptr);
}

void ElevatedCopyTest::Script(const std::string& body) {
  helper_testing::WriteNXIMScript(
      media_.root(),
      "<NXIMScript journal=\"" + media_.Path("journal") + "\">" + body + "</NXIMScript>");
}

void ElevatedCopyTest::StartCopy(const std::map<std::string, std::string>& env) {
  // The pipe name goes on the child's command line, so the channel has to exist before the child
  // starts.
  ASSERT_TRUE(user_.prepareChannel());
  velna::testing::ChildOptions options;
  options.env = env;
  helper_ = std::make_unique<velna::testing::ChildProcess>(
      media_.executable(),
      std::vector<std::string>{"--pipename=" + user_.getPipeName(), "--silent=1"}, options);
  ASSERT_TRUE(user_.init(true));
}

void ElevatedCopyTest::Send(const std::string& name, const std::string& data) {
  user_.postMessage(MessageGateway::kChannelOtherProcess, name, data);
}

int ElevatedCopyTest::Quit() {
  Send("quit", "");
  velna::testing::ChildResult result = helper_->Wait(120'000);
  return result.exitCode;
}

std::string ElevatedCopyTest::InstallData() const {
  return MessageData({{"driverXMLData", DriverXml("VDRW", "24.1.0", payload_)},
                      {"installLocation", media_.Path("apps")},
                      {"installLanguage", "en_US"}});
}

int ElevatedCopyTest::InstallStatus() {
  NXRUVDBHelper database(0, true);
  return static_cast<int>(database.getProductInstallStatus("VDRW", "24.1.0", "linux-64", true));
}

std::string ElevatedCopyTest::InstallHelperTool() {
  const std::string tools = media_.Path("usr/libexec/velna");
  velna::testing::MakeDirs(tools);
  const std::string tool = tools + "/com.velna.zep.installer.v2";
  // copy_file throws when the target exists, so a test can call this once per sandbox.
  std::filesystem::copy_file(VELNA_HELPER_TOOL, tool);
  EXPECT_EQ(0, chmod(tool.c_str(), 0755));
  return tool;
}

}  // namespace velna::app::testing
