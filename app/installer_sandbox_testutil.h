#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "startup/testsupport/installer_media_testutil.h"
#include "testing/child_process.h"
#include "testing/http/closed_port.h"
#include "testing/sandbox.h"

namespace velna::app::testing {

// A sandbox root holding an installer's media folder with the real
// executable in its bundle layout: <root>/media/Install.app/Contents/MacOS/
// Install, plus whatever files a test puts beside it. Children inherit
// VELNA_SANDBOX_ROOT, so every folder of the run lies below the root.
class InstallerSandbox {
 public:
  InstallerSandbox();

  const std::string& root() const { return sandbox_.root(); }
  std::string Path(const std::string& relative) const { return sandbox_.Path(relative); }
  // The media folder (row 19 of the folder table for the copy).
  const std::string& media() const { return layout_.media(); }
  std::string bundle() const { return layout_.bundle(); }
  const std::string& executable() const { return layout_.executable(); }

  // Writes a file below the media folder.
  void AddFile(const std::string& relative, const std::string& content);
  // Points every web service of the run at `host` ("name:port") through the
  // installer's configuration file in the sandbox. The sandbox starts with
  // all of them at a closed loopback port: no run reaches past loopback.
  // The hosts a package description may name stay the built-in ones.
  // `extraLines` are appended to the file.
  void SetServiceHost(const std::string& host, const std::string& extraLines = "");
  // "127.0.0.1:<port>" of a loopback port of this sandbox's own at which
  // nobody listens (every service starts there).
  std::string ClosedHost() const { return closed_.HostPort(); }
  // The files of a product install (mode 0): products/<driverName>,
  // packages/ApplicationInfo.xml and resources/VelnaRUV.dylib (the stand-in
  // library, signed by Sign()).
  void AddProductMedia(const std::string& driverName = "driver.xml");
  // Signs the bundle (and the product library when present) with the test
  // signer and trusts the test root.
  void Sign();
  // Signs one more file or folder with the same test signer.
  void SignPath(const std::string& path) const;

  // Runs the executable with `args`, waits for it.
  velna::testing::ChildResult Run(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {},
                                  int timeoutMillis = 120'000);

  // The run log's lines (empty when there is none).
  std::vector<std::string> LogLines() const;
  std::string LogText() const;
  // True when the run got past its start-up and handed its configuration
  // to the workflow, which then ran to its end (whatever the exit code).
  bool ReachedTheWorkflow() const;
  // Waits until the run log holds `count` lines containing `text`.
  bool WaitForLogCount(const std::string& text, int count, int timeoutMillis = 60'000) const;

 private:
  velna::testing::ClosedLoopbackPort closed_;
  velna::testing::ScopedSandboxRoot sandbox_;
  velna::startup_testing::InstallerMedia layout_;
};

// Creates the install database below the sandbox root `root` (as the
// installer does) and runs the SQL `inserts` on it.
void MakeInstallDatabase(const std::string& root, const std::string& inserts);

// A test fixture file of app/testdata.
std::string TestData(const std::string& name);

// Signs `content` as the signer of the signed configuration file does, with
// the test key: Base64 of an RSA-PSSR (SHA-1) signature recovering the MD5
// of the bytes' sampled content (the whole text below 1 MiB).
std::string SignD3Adizar(const std::string& content);

}  // namespace velna::app::testing
