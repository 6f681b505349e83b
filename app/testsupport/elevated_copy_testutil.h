#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/installer_sandbox_testutil.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"

namespace velna::app::testing {

// The installer's elevated copy as a real process (run as root) with the
// stand-in install-manager library in signed media, driven over the real
// named pipes by the user's side of the channel in this test: the product
// VDRW 24.1.0 whose launcher reports who runs it.
class ElevatedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The install-manager library's script: `body` inside <NXIMScript>.
  void Script(const std::string& body);
  // Starts the elevated copy directly and connects, as the user's side
  // does: the channel is prepared first.
  void StartCopy(const std::map<std::string, std::string>& env = {});
  void Send(const std::string& name, const std::string& data);
  // Sends "quit" and returns the copy's exit code.
  int Quit();
  // The data of "installNXProduct" for VDRW into <root>/apps.
  std::string InstallData() const;
  static int InstallStatus();
  // The helper tool installed as the package installs it (root's, 0755) in
  // the sandbox's tool folder; returns its path.
  std::string InstallHelperTool();

  InstallerSandbox media_;
  std::string user_name_;
  std::string payload_;
  std::unique_ptr<velna::testing::TempDir> reports_;
  helper_testing::MessageRecorder replies_{MessageGateway::kChannelWorkflow};
  MessageGateway user_;
  std::unique_ptr<velna::testing::ChildProcess> helper_;
};

}  // namespace velna::app::testing
